# Import and export speed and memory, and the container's size: pgen_import() of a
# PLINK 2 fileset into a new container, pgen_export() of that container back to a
# fileset, and the pgenlibr read calls an import is driven by, in a plain R loop.
#
#   Rscript bench/import.R [n_variants] [n_samples] [rare_variants] [rare_samples]
#
# Two sets, one table each: dense calls from `plink2 --dummy` (default 300,000
# variants of 5,000 samples) and mostly rare variants (default 20,000 variants of
# 10,000 samples, ALT frequencies from Beta(0.2, 1), 1% missing), written by
# write_pgen(). A count of 0 leaves a set out. Every case runs in a fresh R process,
# so that its peak memory (VmHWM) beyond its start is its own, three times; the
# table shows the fastest run (this machine's speed varies from minute to minute).
# Targets: the
# container at most 1.5x the .pgen on both sets, pgen_import() at most 2x the read
# loop on the rare set, pgen_export() at least as fast as pgen_import().

suppressPackageStartupMessages(library(korvane))

status_mib <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(sub("^[^0-9]*([0-9]+).*$", "\\1", line)) / 1024
}

run_case <- function(case, dir) {
  source <- file.path(dir, "source")
  container <- file.path(dir, "source.arx")
  gc()
  rss_before <- status_mib("VmRSS")
  start <- proc.time()[["elapsed"]]
  switch(case,
    read_loop = {
      pvar <- pgenlibr::NewPvar(paste0(source, ".pvar"))
      pgen <- pgenlibr::NewPgen(paste0(source, ".pgen"), pvar = pvar)
      buf <- pgenlibr::IntBuf(pgen)
      for (v in seq_len(pgenlibr::GetVariantCt(pgen))) {
        for (k in seq_len(pgenlibr::GetAlleleCt(pvar, v) - 1L) + 1L)
          pgenlibr::ReadHardcalls(pgen, buf, v, allele_num = k)
      }
      pgenlibr::ClosePgen(pgen)
      pgenlibr::ClosePvar(pvar)
    },
    import = pgen_import(source, container, verbose = FALSE, overwrite = TRUE),
    export = pgen_export(container, file.path(dir, "export"), progress = FALSE, overwrite = TRUE))
  seconds <- proc.time()[["elapsed"]] - start
  cat(sprintf("%.4f %.1f\n", seconds, status_mib("VmHWM") - rss_before))
}

args <- commandArgs(trailingOnly = TRUE)
if (length(args) && args[1L] == "--case") {
  run_case(args[2L], args[3L])
  quit(save = "no")
}

arg <- function(i, default) if (length(args) >= i) as.integer(args[i]) else default
m <- arg(1L, 300000L)
n <- arg(2L, 5000L)
rare_m <- arg(3L, 20000L)
rare_n <- arg(4L, 10000L)
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))

# A fileset of mostly rare variants, written a block of variants at a time.
write_rare_set <- function(prefix, n, m) {
  set.seed(20261220)
  writer <- pgen_writer_open(paste0(prefix, ".pgen"), n, m)
  for (first in seq(1L, m, by = 1000L)) {
    k <- min(1000L, m - first + 1L)
    p <- rep(stats::rbeta(k, 0.2, 1), each = n)
    dosage <- matrix(stats::rbinom(n * k, 1L, p) + stats::rbinom(n * k, 1L, p), n, k)
    dosage[stats::runif(n * k) < 0.01] <- NA_integer_
    pgen_writer_append(writer, dosage, rep(2L, k))
  }
  pgen_writer_close(writer)
  writeLines(c("#CHROM\tPOS\tID\tREF\tALT", sprintf("1\t%d\tv%d\tA\tC", seq_len(m), seq_len(m))),
             paste0(prefix, ".pvar"))
  writeLines(c("#IID", paste0("s", seq_len(n))), paste0(prefix, ".psam"))
}

cases <- c(read_loop = "pgenlibr read loop", import = "pgen_import()", export = "pgen_export()")
file_mb <- function(path) file.size(path) / 1e6

run_set <- function(label, n, m, make) {
  dir <- tempfile("bench_import_")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  cat(sprintf("%s ...\n", label))
  make(file.path(dir, "source"))
  results <- list()
  for (run in seq_len(3L))
    for (case in names(cases)) {
      line <- system2(file.path(R.home("bin"), "Rscript"), c(shQuote(script), "--case", case, dir),
                      stdout = TRUE)
      r <- as.numeric(strsplit(utils::tail(line, 1L), " ")[[1L]])
      if (is.null(results[[case]]) || r[1L] < results[[case]][1L]) results[[case]] <- r
    }
  source_pgen <- file.path(dir, "source.pgen")
  export_pgen <- file.path(dir, "export.pgen")
  same <- identical(readBin(source_pgen, "raw", file.size(source_pgen)),
                    readBin(export_pgen, "raw", file.size(export_pgen)))
  calls <- as.numeric(n) * m
  cat(sprintf(paste("\n%s: %d samples x %d variants, fastest of 3 runs (VmHWM growth over the",
                    "process start; the container compresses on up to 4 worker threads)\n"),
              label, n, m))
  cat(sprintf("%-22s %8s %10s %12s %11s\n", "case", "seconds", "M calls/s", "x read loop",
              "memory MiB"))
  for (case in names(cases)) {
    r <- results[[case]]
    cat(sprintf("%-22s %8.2f %10.1f %12.2f %11.1f\n", cases[[case]], r[1L], calls / r[1L] / 1e6,
                r[1L] / results$read_loop[1L], r[2L]))
  }
  container_mb <- file_mb(file.path(dir, "source.arx"))
  cat(sprintf("files: source .pgen %.2f MB, container %.2f MB (%.2fx the .pgen; target <= 1.5x),",
              file_mb(source_pgen), container_mb, container_mb / file_mb(source_pgen)))
  cat(sprintf(" exported .pgen %.2f MB (%s the source)\n", file_mb(export_pgen),
              if (same) "byte-identical to" else "different from"))
  cat(sprintf("pgen_import() takes %.2fx the read loop (target <= 2x on the rare set); ",
              results$import[1L] / results$read_loop[1L]))
  cat(sprintf("pgen_export() runs at %.2fx the speed of pgen_import() (target >= 1)\n\n",
              results$import[1L] / results$export[1L]))
}

if (m > 0L)
  run_set("plink2 --dummy", n, m, function(prefix)
    system2("plink2", c("--dummy", n, m, "--make-pgen", "--threads", "1", "--out", prefix),
            stdout = FALSE, stderr = FALSE))
if (rare_m > 0L)
  run_set("rare variants (Beta(0.2, 1), 1% missing)", rare_n, rare_m, function(prefix)
    write_rare_set(prefix, rare_n, rare_m))
