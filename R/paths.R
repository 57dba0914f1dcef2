# A path made absolute, with links in its directory resolved, also for a file that
# does not exist yet: a later change of the working directory changes nothing, and
# two names of one file compare equal.
absolute_path <- function(path) {
  path <- path.expand(path)
  file.path(normalizePath(dirname(path), mustWork = FALSE), basename(path))
}
