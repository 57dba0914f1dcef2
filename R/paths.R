# A path made absolute, with links in its directory resolved, also for a file that
# does not exist yet: a later change of the working directory changes nothing, and
# two names of one file compare equal.
absolute_path <- function(path) {
  # Bytes that are no text of the session's encoding cannot be translated for
  # the file system calls (R's own error would be unclassed).
  if (!all(validEnc(path)))
    abort_input("A path holds bytes that are not valid text in the session's encoding.")
  path <- path.expand(path)
  file.path(normalizePath(dirname(path), mustWork = FALSE), basename(path))
}
