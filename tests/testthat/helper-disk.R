# A directory on a tmpfs of `kb` kilobytes (read-only if asked), for tests of a
# full disk or a file system that refuses new files; unmounted
# and removed when the calling test ends. Mounting needs root, which the test
# machines have: a failure to mount is an error, not a skip.
small_disk <- function(kb, read_only = FALSE, env = parent.frame()) {
  dir <- tempfile("disk_")
  dir.create(dir)
  status <- system2("mount", c("-t", "tmpfs", "-o", sprintf("size=%dk%s", kb, if (read_only) ",ro" else ""), "tmpfs", dir),
                    stdout = FALSE, stderr = FALSE)
  if (status != 0L) stop("Cannot mount a small tmpfs on ", dir, "; the full-disk tests need it.")
  withr::defer({
    # Files of writers a failing test left unclosed go with gc(); a mount that is
    # still busy is detached lazily, so no test leaves a mount behind.
    gc()
    if (system2("umount", dir, stderr = FALSE) != 0L) {
      Sys.sleep(0.2)
      gc()
      if (system2("umount", dir, stderr = FALSE) != 0L) system2("umount", c("-l", dir))
    }
    unlink(dir, recursive = TRUE)
  }, envir = env)
  dir
}

# Fills the disk of `dir` but for about `kb_left` kilobytes.
fill_disk <- function(dir, kb_left) {
  free <- as.numeric(system2("df", c("--output=avail", "-k", dir), stdout = TRUE)[2L])
  filler <- file.path(dir, "filler")
  con <- file(filler, "wb")
  on.exit(close(con))
  if (free > kb_left) writeBin(raw(1024 * (free - kb_left)), con)
  invisible(filler)
}
