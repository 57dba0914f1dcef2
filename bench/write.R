# Write speed and memory of korvane's PGEN writer against pgenlibr's and PLINK 2's,
# in calls (sample x variant) per second, on the same genotypes.
#
#   Rscript bench/write.R [n_variants] [n_samples]
#   Rscript bench/write.R dummy [repeats]     (PLINK 2's --dummy calls; see run_dummy)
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
      w <- pgen_writer_open(paste0(out, ".pgen"), n, m, overwrite = TRUE)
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

# ---- PLINK 2's own calls: Rscript bench/write.R dummy [repeats] -------------------
#
# The targets against PLINK 2 on the calls of `plink2 --dummy N M 0.01` (they have
# linkage, so compact records matter), each case in a fresh process, `repeats` times
# (default 5) with the cases interleaved, so that the load of a shared machine falls on
# all of them alike; the table shows the best run and the median.
#   write_pgen        write_pgen() of the 10,000 x 20,000 calls as an integer 0/1/2
#                     matrix (samples in rows), compact by default, and compact = FALSE
#   plink2            plink2 --bfile --make-pgen --threads 1 of the same calls, its
#                     whole process
#   block writer      pgen_writer_open/append/close at 100,000 samples x 100,000
#                     variants: the calls of --dummy 100000 2000, as raw allele bytes or
#                     as an integer dosage matrix, appended 50 times (memory: VmHWM
#                     growth over the loaded block); PLINK 2 on those 2,000 variants
# Rates are calls (sample x variant) per second of the best run; ratios are PLINK 2's
# time per call over ours (above 1: we are faster), of the best runs and of the medians,
# and our file size over PLINK 2's per variant.

dummy_case <- function(case, dir) {
  block_repeats <- 50L
  input <- switch(case,
    write_pgen = , write_pgen_off = readRDS(file.path(dir, "dosage.rds")),
    block_raw = readRDS(file.path(dir, "big_raw.rds")),
    block_dosage = readRDS(file.path(dir, "big_dosage.rds")),
    NULL)
  if (!is.null(input)) {
    n <- dim(input)[length(dim(input)) - 1L]
    m <- dim(input)[length(dim(input))]
  }
  variants <- if (case %in% c("write_pgen", "write_pgen_off")) variant_table(m)
  out <- file.path(dir, case)
  gc()
  rss_before <- status_mib("VmRSS")
  start <- proc.time()[["elapsed"]]
  switch(case,
    write_pgen = write_pgen(out, input, variants, progress = FALSE, overwrite = TRUE),
    write_pgen_off = write_pgen(out, input, variants, progress = FALSE, overwrite = TRUE,
                                compact = FALSE),
    block_raw = , block_dosage = {
      w <- pgen_writer_open(paste0(out, ".pgen"), n, m * block_repeats, overwrite = TRUE)
      counts <- rep(2L, m)
      for (r in seq_len(block_repeats)) pgen_writer_append(w, input, counts)
      pgen_writer_close(w)
    },
    plink2 = , plink2_big = system2("plink2", c("--bfile", file.path(dir, sub("plink2", "source", case)),
                                                "--make-pgen", "--threads", "1", "--out", out),
                                    stdout = FALSE, stderr = FALSE))
  seconds <- proc.time()[["elapsed"]] - start
  cat(sprintf("%.4f %.1f %.0f\n", seconds, status_mib("VmHWM") - rss_before,
              file.size(paste0(out, ".pgen"))))
}

run_dummy <- function(script, repeats) {
  dir <- tempfile("bench_dummy_")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  plink2 <- function(...) {
    status <- system2("plink2", c(..., "--threads", "1"), stdout = FALSE, stderr = FALSE)
    if (status != 0) stop("plink2 failed: ", paste(..., collapse = " "))
  }
  cat("Making PLINK 2's --dummy calls and reading them with pgenlibr ...\n")
  plink2("--dummy", "10000", "20000", "0.01", "--make-bed", "--out", file.path(dir, "source"))
  plink2("--dummy", "100000", "2000", "0.01", "--make-bed", "--out", file.path(dir, "source_big"))
  read_bed <- function(prefix, n) {
    pgen <- pgenlibr::NewPgen(paste0(prefix, ".bed"), raw_sample_ct = n)
    on.exit(pgenlibr::ClosePgen(pgen))
    x <- pgenlibr::ReadIntList(pgen, seq_len(pgenlibr::GetVariantCt(pgen)))
    storage.mode(x) <- "integer"
    x
  }
  saveRDS(read_bed(file.path(dir, "source"), 10000L), file.path(dir, "dosage.rds"),
          compress = FALSE)
  big <- read_bed(file.path(dir, "source_big"), 100000L)
  saveRDS(big, file.path(dir, "big_dosage.rds"), compress = FALSE)
  # A dosage d as the allele pair (d >= 2, d >= 1), a missing call as (255, 255).
  raw <- array(as.raw(255L), c(2L, dim(big)))
  present <- !is.na(big)
  raw[1L, , ][present] <- as.raw(big[present] >= 2L)
  raw[2L, , ][present] <- as.raw(big[present] >= 1L)
  rm(big, present)
  saveRDS(raw, file.path(dir, "big_raw.rds"), compress = FALSE)
  rm(raw)
  invisible(gc())

  cases <- c(write_pgen = "write_pgen(), compact (default)",
             write_pgen_off = "write_pgen(), compact = FALSE",
             plink2 = "plink2 --bfile --make-pgen",
             block_raw = "block writer, raw allele bytes",
             block_dosage = "block writer, dosage matrix",
             plink2_big = "plink2 --bfile --make-pgen")
  calls <- c(write_pgen = 2e8, write_pgen_off = 2e8, plink2 = 2e8, block_raw = 1e10,
             block_dosage = 1e10, plink2_big = 2e8)
  variants <- c(write_pgen = 2e4, write_pgen_off = 2e4, plink2 = 2e4, block_raw = 1e5,
                block_dosage = 1e5, plink2_big = 2e3)
  load <- function() utils::read.table("/proc/loadavg")[1, 1:3]
  load_before <- load()
  runs <- list()
  for (r in seq_len(repeats)) {
    for (case in names(cases)) {
      line <- system2("nice", c(file.path(R.home("bin"), "Rscript"), shQuote(script),
                                "--dummy-case", case, dir), stdout = TRUE)
      runs[[case]] <- rbind(runs[[case]], as.numeric(strsplit(utils::tail(line, 1L), " ")[[1L]]))
    }
  }
  load_after <- load()

  best_seconds <- vapply(runs, function(x) min(x[, 1L]), 0)
  median_seconds <- vapply(runs, function(x) stats::median(x[, 1L]), 0)
  peer <- c(write_pgen = "plink2", write_pgen_off = "plink2", plink2 = "plink2",
            block_raw = "plink2_big", block_dosage = "plink2_big", plink2_big = "plink2_big")
  # PLINK 2's time per call over ours, of the best runs and of the medians.
  ratio <- function(seconds, case) {
    per_call <- seconds / calls[names(seconds)]
    per_call[[peer[[case]]]] / per_call[[case]]
  }
  bytes_per_variant <- vapply(runs, function(x) x[1L, 3L], 0) / variants[names(runs)]
  cat(sprintf("\nPLINK 2 --dummy calls (0.01 missing); %d runs per case, interleaved, under nice; %d cores\n",
              repeats, parallel::detectCores()))
  cat(sprintf("load average before: %s; after: %s\n", paste(load_before, collapse = " "),
              paste(load_after, collapse = " ")))
  cat(sprintf("%-34s %13s %8s %8s %10s %8s %8s %12s %10s\n", "case", "samples x var", "best s",
              "median s", "G calls/s", "x PLINK2", "(median)", "size/PLINK 2", "memory MiB"))
  for (case in names(cases)) {
    x <- runs[[case]]
    shape <- if (variants[[case]] == 2e4) "10000 x 20000"
             else sprintf("100000 x %d", as.integer(variants[[case]]))
    cat(sprintf("%-34s %13s %8.3f %8.3f %10.2f %8.2f %8.2f %12.5f %10s\n", cases[[case]], shape,
                best_seconds[[case]], median_seconds[[case]],
                calls[[case]] / best_seconds[[case]] / 1e9, ratio(best_seconds, case),
                ratio(median_seconds, case),
                bytes_per_variant[[case]] / bytes_per_variant[[peer[[case]]]],
                if (startsWith(case, "block")) sprintf("%.1f", max(x[, 2L])) else "-"))
  }
}

args <- commandArgs(trailingOnly = TRUE)
if (length(args) && args[1L] == "--case") {
  run_case(args[2L], args[3L])
  quit(save = "no")
}
if (length(args) && args[1L] == "--dummy-case") {
  dummy_case(args[2L], args[3L])
  quit(save = "no")
}
if (length(args) && args[1L] == "dummy") {
  script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  run_dummy(script, if (length(args) >= 2L) as.integer(args[2L]) else 5L)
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
