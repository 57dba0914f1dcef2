# Write speed and memory of korvane's PGEN writer against pgenlibr's and PLINK 2's,
# in calls (sample x variant) per second, on the same genotypes.
#
#   Rscript bench/write.R [n_variants] [n_samples]
#
# Defaults: 20,000 variants of 10,000 samples, alternate-allele frequencies drawn
# from Beta(0.2, 1) (mostly rare variants), 1% missing calls, biallelic, unphased.
# The genotypes are drawn once and saved; every case then runs in a fresh R process
# that loads only its own input, so that its peak memory (VmHWM) beyond the input is
# its own. Cases:
#   write_pgen, dosage      write_pgen() from an integer 0/1/2 matrix, samples in rows
#   write_pgen, alleles     write_pgen() from an integer 2 x samples x variants array
#   block writer, raw       the block routine on the same calls as raw allele bytes
#   pgenlibr AppendBiallelic  a loop over the dosage matrix's columns (split beforehand)
#   pgenlibr AppendAlleles    a loop over the allele array's variants (split beforehand)
#   plink2 --bfile          plink2 --bfile --make-pgen --threads 1, its whole process
# Ratios are against the AppendBiallelic loop; every .pgen is compared byte for byte
# with the one write_pgen() makes from the dosage matrix (PLINK 2's differs in its
# header: REF alleles read from a .bim are provisional). Each case runs three times;
# the table shows the fastest. Memory is shown for korvane's cases only: pgenlibr's
# input is split per variant in the same process, which raises its peak beforehand.

suppressPackageStartupMessages(library(korvane))

status_mib <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(sub("^[^0-9]*([0-9]+).*$", "\\1", line)) / 1024
}

variant_table <- function(m) {
  data.frame(chrom = "1", pos = seq_len(m), id = paste0("rs", seq_len(m)), ref = "A",
             alt = "C", stringsAsFactors = FALSE)
}

# One case in this process: loads its input, times the call, reports seconds, the
# peak memory growth over the loaded input and the file written.
run_case <- function(case, dir) {
  input <- switch(case,
    dosage = , biallelic = readRDS(file.path(dir, "dosage.rds")),
    alleles = , append_alleles = readRDS(file.path(dir, "alleles.rds")),
    raw = readRDS(file.path(dir, "raw.rds")),
    NULL)
  n <- if (case == "plink2") 0L else dim(input)[length(dim(input)) - 1L]
  m <- if (case == "plink2") 0L else dim(input)[length(dim(input))]
  variants <- if (case %in% c("dosage", "alleles")) variant_table(m)
  # pgenlibr is handed one prepared vector or matrix per variant, as the faster
  # loop would be written; the split is input, not counted.
  if (case == "biallelic") input <- lapply(seq_len(m), function(v) input[, v])
  if (case == "append_alleles") input <- lapply(seq_len(m), function(v) input[, , v])
  out <- file.path(dir, case)
  gc()
  rss_before <- status_mib("VmRSS")
  start <- proc.time()[["elapsed"]]
  switch(case,
    dosage = , alleles = write_pgen(out, input, variants, progress = FALSE, overwrite = TRUE),
    raw = {
      w <- pgen_writer_open(paste0(out, ".pgen"), n, m)
      .Call(korvane:::KRV_PGEN_Writer_Block, w$ptr, input, NULL, rep(2L, m), 2L)
      pgen_writer_close(w)
    },
    biallelic = {
      w <- pgenlibr::NewPgenWriter(paste0(out, ".pgen"), n, m, nonref_flags = FALSE)
      for (v in seq_len(m)) pgenlibr::AppendBiallelic(w, input[[v]])
      pgenlibr::ClosePgenWriter(w)
    },
    append_alleles = {
      w <- pgenlibr::NewPgenWriter(paste0(out, ".pgen"), n, m, nonref_flags = FALSE)
      for (v in seq_len(m)) pgenlibr::AppendAlleles(w, input[[v]], allele_ct = 2L)
      pgenlibr::ClosePgenWriter(w)
    },
    plink2 = system2("plink2", c("--bfile", file.path(dir, "source"), "--make-pgen",
                                 "--threads", "1", "--out", out), stdout = FALSE, stderr = FALSE))
  seconds <- proc.time()[["elapsed"]] - start
  cat(sprintf("%.4f %.1f %.0f\n", seconds, status_mib("VmHWM") - rss_before,
              file.size(paste0(out, ".pgen"))))
}

args <- commandArgs(trailingOnly = TRUE)
if (length(args) && args[1L] == "--case") {
  run_case(args[2L], args[3L])
  quit(save = "no")
}

m <- if (length(args) >= 1L) as.integer(args[1L]) else 20000L
n <- if (length(args) >= 2L) as.integer(args[2L]) else 10000L
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
dir <- tempfile("bench_write_")
dir.create(dir)
on.exit(unlink(dir, recursive = TRUE))

cat(sprintf("Drawing %d samples x %d variants (ALT frequency ~ Beta(0.2, 1), 1%% missing) ...\n",
            n, m))
set.seed(20261220)
p <- rep(stats::rbeta(m, 0.2, 1), each = n)
first <- matrix(stats::rbinom(n * m, 1L, p), n, m)
second <- matrix(stats::rbinom(n * m, 1L, p), n, m)
rm(p)
missing <- stats::runif(n * m) < 0.01
first[missing] <- NA_integer_
second[missing] <- NA_integer_
rm(missing)
saveRDS(first + second, file.path(dir, "dosage.rds"), compress = FALSE)
alleles <- array(rbind(as.vector(first), as.vector(second)), c(2L, n, m))
rm(first, second)
saveRDS(alleles, file.path(dir, "alleles.rds"), compress = FALSE)
alleles[is.na(alleles)] <- 255L
saveRDS(array(as.raw(alleles), c(2L, n, m)), file.path(dir, "raw.rds"), compress = FALSE)
rm(alleles)
invisible(gc())

cases <- c(dosage = "write_pgen, dosage matrix", alleles = "write_pgen, integer alleles",
           raw = "block writer, raw bytes", biallelic = "pgenlibr AppendBiallelic loop",
           append_alleles = "pgenlibr AppendAlleles loop", plink2 = "plink2 --bfile --make-pgen")
# The fastest of `repeats` fresh-process runs (the machine may be shared), with the
# largest memory growth seen.
repeats <- 3L
run <- function(case) {
  runs <- vapply(seq_len(repeats), function(r) {
    line <- system2(file.path(R.home("bin"), "Rscript"), c(shQuote(script), "--case", case, dir),
                    stdout = TRUE)
    as.numeric(strsplit(utils::tail(line, 1L), " ")[[1L]])
  }, numeric(3))
  c(min(runs[1L, ]), max(runs[2L, ]), runs[3L, 1L])
}
results <- list()
for (case in setdiff(names(cases), "plink2")) {
  results[[case]] <- run(case)
  if (case == "dosage") {
    # PLINK 2's input: a .bed of the same calls, made by PLINK 2 itself.
    system2("plink2", c("--pfile", file.path(dir, "dosage"), "--make-bed", "--threads", "1",
                        "--out", file.path(dir, "source")), stdout = FALSE, stderr = FALSE)
  }
}
results$plink2 <- run("plink2")

reference <- readBin(file.path(dir, "dosage.pgen"), "raw", file.size(file.path(dir, "dosage.pgen")))
same_bytes <- function(case) {
  path <- file.path(dir, paste0(case, ".pgen"))
  identical(readBin(path, "raw", file.size(path)), reference)
}
calls <- as.numeric(n) * m
cat(sprintf("\n%d samples x %d variants, one thread, best of %d runs; memory: VmHWM growth over the loaded input\n",
            n, m, repeats))
cat(sprintf("%-30s %8s %10s %13s %9s %11s %s\n", "case", "seconds", "M calls/s",
            "x AppendBiall", "file MB", "memory MiB", "same .pgen"))
for (case in names(cases)) {
  r <- results[[case]]
  cat(sprintf("%-30s %8.2f %10.1f %13.2f %9.1f %11s %s\n", cases[[case]], r[1L],
              calls / r[1L] / 1e6, results$biallelic[1L] / r[1L], r[3L] / 1e6,
              if (case %in% c("dosage", "alleles", "raw")) sprintf("%.1f", r[2L]) else "-",
              same_bytes(case)))
}
ratio <- function(a, b) results[[a]][1L] / results[[b]][1L]
cat(sprintf("\nwrite_pgen from integer alleles runs at %.2f of the block writer's speed on raw bytes, %.2fx the AppendAlleles loop\n",
            ratio("raw", "alleles"), ratio("append_alleles", "alleles")))
cat(sprintf("write_pgen from the dosage matrix runs at %.2fx the AppendBiallelic loop and %.2fx plink2 --bfile --make-pgen\n",
            ratio("biallelic", "dosage"), ratio("plink2", "dosage")))
