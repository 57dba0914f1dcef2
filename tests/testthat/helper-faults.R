# Fixtures of the fault tests: a small PGEN fileset, and a child R process on a
# nearly full file system.

# A fileset of `samples` samples and `variants` biallelic variants at `prefix`;
# returns the calls (2 x samples x variants, NA missing).
small_fileset <- function(prefix, samples = 5L, variants = 4L, seed = 7L) {
  set.seed(seed)
  calls <- array(sample(c(0L, 1L, NA), 2L * samples * variants, replace = TRUE),
                 c(2L, samples, variants))
  table <- data.frame(chrom = "1", pos = seq_len(variants) * 10L,
                      id = paste0("rs", seq_len(variants)), ref = "A", alt = "C")
  quiet_half_calls(write_pgen(prefix, calls, table, paste0("s", seq_len(samples))))
  invisible(calls)
}

# Runs `code` (a string of R code) in a child R process whose `dir` lies on a
# nearly full file system: a 1 MiB tmpfs in a private mount namespace where
# unshare allows one, else a 1 MiB limit on file sizes. `dir` is defined in the
# child; the value of `code` comes back as `value`, with the child's exit status
# (a crash at exit shows there). Needs no root: unshare -r maps the caller to root.
run_on_full_disk <- function(code) {
  script <- tempfile(fileext = ".R")
  result <- tempfile(fileext = ".rds")
  dir <- tempfile("full")
  dir.create(dir)
  on.exit(unlink(c(script, result, dir), recursive = TRUE))
  writeLines(c(sprintf("dir <- %s", deparse(dir)),
               sprintf("saveRDS(local({%s}), %s)", code, deparse(result))), script)
  rscript <- file.path(R.home("bin"), "Rscript")
  namespaces <- system2("unshare", c("-rm", "true"), stdout = FALSE, stderr = FALSE) == 0L
  shell <- if (namespaces) {
    sprintf("mount -t tmpfs -o size=1m tmpfs %s && exec %s %s", shQuote(dir), shQuote(rscript),
            shQuote(script))
  } else {
    sprintf("trap '' XFSZ; ulimit -f 1024; exec %s %s", shQuote(rscript), shQuote(script))
  }
  args <- if (namespaces) c("-rm", "sh", "-c", shQuote(shell)) else c("-c", shQuote(shell))
  output <- suppressWarnings(system2(if (namespaces) "unshare" else "sh", args, stdout = TRUE,
                                     stderr = TRUE))
  status <- attr(output, "status")
  list(status = if (is.null(status)) 0L else status, output = output,
       value = if (file.exists(result)) readRDS(result))
}
