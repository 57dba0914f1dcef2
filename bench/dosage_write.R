# Write speed, memory and file size of korvane's PGEN writer on fractional ALT
# dosages against a loop of pgenlibr's AppendDosages() over the same matrix.
#
#   Rscript bench/dosage_write.R [n_samples] [n_variants]
#
# Defaults: 10,000 samples x 1,500 variants, two kinds of dosages:
#   fractional  uniform in [0, 2], 1% missing: nearly every sample carries a dosage
#   imputed     hardcalls 0/1/2 (frequencies 0.6/0.3/0.1), 30% of them moved by
#               N(0, 0.12) noise (clipped to [0, 2]), 1% missing: a sparse dosage track
# Every input is drawn once and saved; every case runs in a fresh R process that loads
# only its own input, so that its peak memory (VmHWM) beyond the input is its own.
# Cases:
#   write_pgen                    samples in rows (the default layout)
#   write_pgen, variants in rows  the transposed matrix, variants_in_rows = TRUE
#   write_pgen, 2x variants       twice the variants: the memory beyond the input stays
#   pgenlibr, x[, v] loop         AppendDosages(w, x[, v]) for every variant
#   pgenlibr, split beforehand    AppendDosages over one prepared vector per variant
#                                 (the split is input, not counted)
# Ratios are against the x[, v] loop and, in brackets, the split one. Each case runs
# five times; the table shows the fastest run and the largest memory growth. "same"
# compares the .pgen with pgenlibr's byte for byte, header byte 11 bits 6-7 aside
# (pgenlibr opened with nonref_flags = NULL states no REF flags, korvane that every
# REF allele is real).

suppressPackageStartupMessages(library(korvane))

status_mib <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(sub("^[^0-9]*([0-9]+).*$", "\\1", line)) / 1024
}

variant_table <- function(m) {
  data.frame(chrom = "1", pos = seq_len(m), id = paste0("rs", seq_len(m)), ref = "A",
             alt = "C", stringsAsFactors = FALSE)
}

run_case <- function(case, input_file, out) {
  input <- readRDS(input_file)
  in_rows <- case == "rows"
  n <- if (in_rows) ncol(input) else nrow(input)
  m <- if (in_rows) nrow(input) else ncol(input)
  variants <- variant_table(m)
  if (case == "split") input <- lapply(seq_len(m), function(v) input[, v])
  gc()
  rss_before <- status_mib("VmRSS")
  start <- proc.time()[["elapsed"]]
  switch(case,
    korvane = , double = , rows = write_pgen(out, input, variants, progress = FALSE,
                                            overwrite = TRUE, variants_in_rows = in_rows),
    loop = {
      w <- pgenlibr::NewPgenWriter(paste0(out, ".pgen"), n, m, nonref_flags = NULL,
                                   dosage_present = TRUE)
      for (v in seq_len(m)) pgenlibr::AppendDosages(w, input[, v])
      pgenlibr::ClosePgenWriter(w)
    },
    split = {
      w <- pgenlibr::NewPgenWriter(paste0(out, ".pgen"), n, m, nonref_flags = NULL,
                                   dosage_present = TRUE)
      for (v in seq_len(m)) pgenlibr::AppendDosages(w, input[[v]])
      pgenlibr::ClosePgenWriter(w)
    })
  seconds <- proc.time()[["elapsed"]] - start
  cat(sprintf("%.4f %.1f %.0f\n", seconds, status_mib("VmHWM") - rss_before,
              file.size(paste0(out, ".pgen"))))
}

args <- commandArgs(trailingOnly = TRUE)
if (length(args) && args[1L] == "--case") {
  run_case(args[2L], args[3L], args[4L])
  quit(save = "no")
}
if (!requireNamespace("pgenlibr", quietly = TRUE)) stop("pgenlibr is not installed.")

n <- if (length(args) >= 1L) as.integer(args[1L]) else 10000L
m <- if (length(args) >= 2L) as.integer(args[2L]) else 1500L
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
dir <- tempfile("bench_dosage_write_")
dir.create(dir)
on.exit(unlink(dir, recursive = TRUE))

draw <- function(kind, n, m) {
  k <- as.numeric(n) * m
  x <- if (kind == "fractional") {
    stats::runif(k, 0, 2)
  } else {
    hard <- sample(0:2, k, replace = TRUE, prob = c(0.6, 0.3, 0.1))
    moved <- stats::runif(k) < 0.3
    hard[moved] <- pmin(2, pmax(0, hard[moved] + stats::rnorm(sum(moved), 0, 0.12)))
    hard
  }
  x[stats::runif(k) < 0.01] <- NA
  matrix(x, n, m)
}

cases <- c(korvane = "write_pgen", rows = "write_pgen, variants in rows",
           double = "write_pgen, 2x variants", loop = "pgenlibr, x[, v] loop",
           split = "pgenlibr, split beforehand")
repeats <- 5L
# Every run writes a new file: removing the last one is not the writer's work.
run <- function(case, input_file) {
  out <- file.path(dir, case)
  runs <- vapply(seq_len(repeats), function(r) {
    unlink(paste0(out, c(".pgen", ".pvar", ".psam")))
    line <- system2(file.path(R.home("bin"), "Rscript"),
                    c(shQuote(script), "--case", case, input_file, out), stdout = TRUE)
    as.numeric(strsplit(utils::tail(line, 1L), " ")[[1L]])
  }, numeric(3))
  masked <- function(path) {
    b <- readBin(path, "raw", file.size(path))
    b[12] <- as.raw(bitwAnd(as.integer(b[12]), 0x3F))
    b
  }
  list(seconds = min(runs[1L, ]), memory = max(runs[2L, ]), bytes = runs[3L, 1L],
       pgen = masked(paste0(out, ".pgen")))
}

set.seed(20261221)
rows <- list()
for (kind in c("fractional", "imputed")) {
  cat(sprintf("Drawing %s dosages, %d samples x %d variants ...\n", kind, n, m))
  x <- draw(kind, n, m)
  saveRDS(x, file.path(dir, "x.rds"), compress = FALSE)
  saveRDS(t(x), file.path(dir, "t.rds"), compress = FALSE)
  saveRDS(cbind(x, x), file.path(dir, "double.rds"), compress = FALSE)
  rm(x)
  invisible(gc())
  results <- list()
  for (case in names(cases)) {
    input <- switch(case, rows = "t.rds", double = "double.rds", "x.rds")
    results[[case]] <- run(case, file.path(dir, input))
  }
  for (case in names(cases)) {
    r <- results[[case]]
    calls <- as.numeric(n) * m * (if (case == "double") 2 else 1)
    rows[[length(rows) + 1L]] <- data.frame(
      dosages = kind, case = cases[[case]], seconds = round(r$seconds, 3),
      M_calls_per_s = round(calls / r$seconds / 1e6, 1),
      x_pgenlibr = sprintf("%.2f (%.2f)", results$loop$seconds / r$seconds * calls / (n * m),
                           results$split$seconds / r$seconds * calls / (n * m)),
      memory_MiB = if (case %in% c("korvane", "rows", "double")) sprintf("%.1f", r$memory) else "-",
      file_MB = round(r$bytes / 1e6, 2),
      size_vs_pgenlibr = round(r$bytes / results$loop$bytes * (if (case == "double") 0.5 else 1), 4),
      same_bytes = if (case == "double") "-" else identical(r$pgen, results$loop$pgen))
  }
}
table <- do.call(rbind, rows)
cat(sprintf(paste("\n%d samples x %d variants, one thread, best of %d fresh-process runs;",
                  "memory: VmHWM growth over the loaded input; x_pgenlibr: speed over the x[, v]",
                  "loop (the split loop), per call for 2x variants\n"), n, m, repeats))
options(width = 200)
print(table, row.names = FALSE)
