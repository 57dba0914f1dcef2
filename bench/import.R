# Import and export speed and memory: pgen_import() of a PLINK 2 fileset into a new
# container, pgen_export() of that container back to a fileset, and the pgenlibr
# read calls an import is driven by, in a plain R loop.
#
#   Rscript bench/import.R [n_variants] [n_samples]
#
# Defaults: 300,000 variants of 5,000 samples from `plink2 --dummy`. Every case runs
# in a fresh R process, so that its peak memory (VmHWM) beyond its start is its own.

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
    export = pgen_export(container, file.path(dir, "export"), progress = FALSE))
  seconds <- proc.time()[["elapsed"]] - start
  cat(sprintf("%.4f %.1f\n", seconds, status_mib("VmHWM") - rss_before))
}

args <- commandArgs(trailingOnly = TRUE)
if (length(args) && args[1L] == "--case") {
  run_case(args[2L], args[3L])
  quit(save = "no")
}

m <- if (length(args) >= 1L) as.integer(args[1L]) else 300000L
n <- if (length(args) >= 2L) as.integer(args[2L]) else 5000L
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
dir <- tempfile("bench_import_")
dir.create(dir)
on.exit(unlink(dir, recursive = TRUE))
cat(sprintf("plink2 --dummy %d %d --make-pgen ...\n", n, m))
system2("plink2", c("--dummy", n, m, "--make-pgen", "--threads", "1", "--out",
                    file.path(dir, "source")), stdout = FALSE, stderr = FALSE)

cases <- c(read_loop = "pgenlibr read loop", import = "pgen_import()", export = "pgen_export()")
results <- list()
for (case in names(cases)) {
  line <- system2(file.path(R.home("bin"), "Rscript"), c(shQuote(script), "--case", case, dir),
                  stdout = TRUE)
  results[[case]] <- as.numeric(strsplit(utils::tail(line, 1L), " ")[[1L]])
}

file_mb <- function(path) file.size(path) / 1e6
source_pgen <- file.path(dir, "source.pgen")
export_pgen <- file.path(dir, "export.pgen")
same <- identical(readBin(source_pgen, "raw", file.size(source_pgen)),
                  readBin(export_pgen, "raw", file.size(export_pgen)))
calls <- as.numeric(n) * m
cat(sprintf("\n%d samples x %d variants, one thread (VmHWM growth over the process start)\n", n, m))
cat(sprintf("%-22s %8s %10s %12s %11s\n", "case", "seconds", "M calls/s", "x import", "memory MiB"))
for (case in names(cases)) {
  r <- results[[case]]
  cat(sprintf("%-22s %8.2f %10.1f %12.2f %11.1f\n", cases[[case]], r[1L], calls / r[1L] / 1e6,
              results$import[1L] / r[1L], r[2L]))
}
cat(sprintf("\nfiles: source .pgen %.1f MB, container %.1f MB, exported .pgen %.1f MB (%s the source)\n",
            file_mb(source_pgen), file_mb(file.path(dir, "source.arx")), file_mb(export_pgen),
            if (same) "byte-identical to" else "different from"))
cat(sprintf("pgen_export() runs at %.2fx the speed of pgen_import()\n",
            results$import[1L] / results$export[1L]))
