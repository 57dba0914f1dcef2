# Read speed of read_pgen(dosage = TRUE) on dosage files against a loop of
# pgenlibr's ReadList() per variant, and the size of the container pgen_import()
# makes of them against the .pgen.
#
#   Rscript bench/dosage_read.R [n_samples] [n_variants]
#
# Defaults: 10,000 samples x 1,500 variants, two kinds of dosages, written by
# write_pgen():
#   fractional  uniform in [0, 2], 1% missing: nearly every sample carries a dosage
#   imputed     hardcalls 0/1/2 (frequencies 0.6/0.3/0.1), 30% of them moved by
#               N(0, 0.12) noise (clipped to [0, 2]), 1% missing: a sparse dosage track
# Cases (fastest of five runs each):
#   read_pgen                   read_pgen(prefix, dosage = TRUE)$genotype
#   pgenlibr ReadList, loop     Read(pgen, buf, v) over every variant into a matrix
#                               made beforehand in the same timing (as read_pgen
#                               makes its result)
#   pgenlibr ReadList, whole    ReadList(pgen, 1:m), one call
#   read_container              read_container(<its container>, dosage = TRUE)
# Ratios are the time over read_pgen's. The results are checked equal. Then the
# first call of read_pgen and of ReadList in a new R process (median of three
# processes): the memory of its result is fresh. read_pgen asks for huge pages
# there; on a virtual machine whose host backs memory on first touch, pages the
# guest never used before are slow to clear, which shows in these rows only.
# Then the container of each file: its size over the .pgen's.

suppressPackageStartupMessages(library(korvane))

args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args) >= 1) as.integer(args[1]) else 10000L
m <- if (length(args) >= 2) as.integer(args[2]) else 1500L

draw <- function(kind) {
  set.seed(21)
  x <- if (kind == "fractional") {
    stats::runif(n * m, 0, 2)
  } else {
    hard <- sample(0:2, n * m, replace = TRUE, prob = c(0.6, 0.3, 0.1))
    moved <- stats::runif(n * m) < 0.3
    pmin(2, pmax(0, hard + ifelse(moved, stats::rnorm(n * m, 0, 0.12), 0)))
  }
  x[stats::runif(n * m) < 0.01] <- NA
  matrix(x, n, m)
}

best_of <- function(f, times = 5L) {
  elapsed <- vapply(seq_len(times), function(i) { gc(); system.time(f())[["elapsed"]] }, 0)
  min(elapsed)
}

# Elapsed seconds of `timed` as the first call of a new R process, after the
# packages are loaded and `setup` has run; the median of three processes.
first_call <- function(timed, setup = "") {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c("suppressPackageStartupMessages({library(korvane); library(pgenlibr)})", setup,
               sprintf("cat(system.time(%s)[['elapsed']])", timed)), script)
  stats::median(vapply(1:3, function(i)
    as.numeric(system2(file.path(R.home("bin"), "Rscript"), script, stdout = TRUE)), 0))
}

dir <- tempfile("dosage_read_bench_")
dir.create(dir)
variants <- data.frame(CHROM = "1", POS = seq_len(m), ID = paste0("rs", seq_len(m)), REF = "A",
                       ALT = "C")
rows <- list()
sizes <- list()
for (kind in c("fractional", "imputed")) {
  prefix <- file.path(dir, kind)
  x <- draw(kind)
  write_pgen(prefix, x, variants, progress = FALSE)
  rm(x)
  ours <- NULL
  t_ours <- best_of(function() ours <<- read_pgen(prefix, dosage = TRUE)$genotype)
  pvar <- pgenlibr::NewPvar(paste0(prefix, ".pvar"))
  pgen <- pgenlibr::NewPgen(paste0(prefix, ".pgen"), pvar = pvar)
  loop <- NULL
  t_loop <- best_of(function() {
    out <- matrix(0, n, m)
    buf <- pgenlibr::Buf(pgen)
    for (v in seq_len(m)) {
      pgenlibr::Read(pgen, buf, v)
      out[, v] <- buf
    }
    loop <<- out
  })
  whole <- NULL
  t_whole <- best_of(function() whole <<- pgenlibr::ReadList(pgen, seq_len(m)))
  pgenlibr::ClosePgen(pgen)
  pgenlibr::ClosePvar(pvar)
  stopifnot(identical(unname(ours), loop), identical(unname(ours), whole))
  container <- paste0(prefix, ".arx")
  t_import <- system.time(pgen_import(prefix, container, verbose = FALSE))[["elapsed"]]
  stored <- NULL
  t_stored <- best_of(function() stored <<- read_container(container, dosage = TRUE)$genotype)
  stopifnot(identical(unname(stored), loop))
  rm(ours, loop, whole, stored)
  first_ours <- first_call(sprintf("read_pgen('%s', dosage = TRUE)", prefix))
  first_whole <- first_call(sprintf("ReadList(pgen, seq_len(%d))", m),
                            sprintf("pgen <- NewPgen('%s.pgen', pvar = NewPvar('%s.pvar'))",
                                    prefix, prefix))
  rows[[kind]] <- data.frame(
    dosages = kind, case = c("read_pgen", "pgenlibr ReadList, loop", "pgenlibr ReadList, whole",
                             "read_container", "read_pgen, first call in a new R",
                             "pgenlibr ReadList, whole, first call"),
    seconds = round(c(t_ours, t_loop, t_whole, t_stored, first_ours, first_whole), 3),
    ratio = round(c(1, t_loop / t_ours, t_whole / t_ours, t_stored / t_ours, 1,
                    first_whole / first_ours), 2))

  sizes[[kind]] <- data.frame(
    dosages = kind, pgen_mib = round(file.size(paste0(prefix, ".pgen")) / 2^20, 2),
    container_mib = round(file.size(container) / 2^20, 2),
    ratio = round(file.size(container) / file.size(paste0(prefix, ".pgen")), 2),
    import_seconds = round(t_import, 2))
}
cat(sprintf("read_pgen(dosage = TRUE) vs pgenlibr, %d samples x %d variants; load %s\n", n, m,
            paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], collapse = " ")))
print(do.call(rbind, rows), row.names = FALSE)
cat("\nContainer size vs .pgen\n")
print(do.call(rbind, sizes), row.names = FALSE)
unlink(dir, recursive = TRUE)
