# Memory and speed of write_pgen() given a bigsnpr bigSNP and a vcfR object:
# the genotypes are read a block of variants at a time, so the peak memory of the
# write stays far below the size of the whole genotype matrix in R.
#
#   Rscript bench/peer_objects.R [n_variants] [n_samples]
#
# Defaults: 100,000 variants of 2,000 samples for the bigSNP (a 200 MB backing
# file; 1.6 GB as the double matrix that X[] would give), and the vcfR object
# that vcfR ships, repeated to 200,000 variants (18 samples). Each case runs in
# a fresh R process; the peak R heap (gc's max used) and the peak resident
# memory (VmHWM) are reset after the input is made, so the figures are the
# write's own. The resident figure of the bigSNP includes the pages of its
# backing file mapped as they are read (the file's size at most).

args <- commandArgs(TRUE)
n_variants <- if (length(args) >= 1L) as.integer(args[1L]) else 100000L
n_samples <- if (length(args) >= 2L) as.integer(args[2L]) else 2000L
work <- tempfile("bench_peers_")
dir.create(work)

run_case <- function(name, code) {
  script <- file.path(work, paste0(name, ".R"))
  writeLines(c(
    "suppressPackageStartupMessages(library(korvane))",
    "status_mib <- function(field) {",
    "  line <- grep(paste0('^', field, ':'), readLines('/proc/self/status'), value = TRUE)",
    "  as.numeric(sub('^[^0-9]*([0-9]+).*$', '\\\\1', line)) / 1024",
    "}",
    code,
    "heap_before <- sum(gc(reset = TRUE)[, 2L])",
    "before <- status_mib('VmRSS')",
    "writeLines('5', '/proc/self/clear_refs')  # resets VmHWM to the current size",
    sprintf("time <- system.time(write_pgen(file.path('%s', '%s'), obj, progress = FALSE))[['elapsed']]",
            work, name),
    "heap_peak <- sum(gc()[, 6L]) - heap_before",
    "cat(sprintf('%-7s %7d variants x %5d samples: %6.2f s, %6.1f M calls/s; peak R heap +%6.1f MiB, peak resident +%6.1f MiB; the whole matrix as doubles: %7.1f MiB\\n',",
    sprintf("  '%s', ncol_, nrow_, time, ncol_ * nrow_ / time / 1e6, heap_peak, status_mib('VmHWM') - before, ncol_ * nrow_ * 8 / 2^20))", name)),
    script)
  system2(file.path(R.home("bin"), "Rscript"), script)
}

run_case("bigSNP", c(
  sprintf("n <- %dL; m <- %dL", n_samples, n_variants),
  sprintf("G <- bigstatsr::FBM.code256(n, m, code = c(0, 1, 2, rep(NA, 253)), backingfile = file.path('%s', 'g'))", work),
  "set.seed(1)",
  "for (first in seq(1L, m, by = 5000L)) {",
  "  cols <- first:min(m, first + 4999L)",
  "  G[, cols] <- as.raw(sample(0:3, n * length(cols), TRUE, prob = c(0.6, 0.3, 0.09, 0.01)))",
  "}",
  "obj <- structure(list(genotypes = G,",
  "  fam = data.frame(family.ID = 'f', sample.ID = paste0('s', seq_len(n)), paternal.ID = 0L,",
  "                   maternal.ID = 0L, sex = 0L, affection = -9L),",
  "  map = data.frame(chromosome = 1L, marker.ID = paste0('v', seq_len(m)), genetic.dist = 0,",
  "                   physical.pos = seq_len(m) * 10L, allele1 = 'A', allele2 = 'G')),",
  "  class = 'bigSNP')",
  "nrow_ <- n; ncol_ <- m"))

run_case("vcfR", c(
  "requireNamespace('vcfR', quietly = TRUE)",
  "shipped <- new.env(); utils::data('vcfR_example', package = 'vcfR', envir = shipped)",
  "v <- shipped$vcf",
  sprintf("reps <- ceiling(%d / nrow(v@gt))", 2L * n_variants),
  "fix <- v@fix[rep(seq_len(nrow(v@fix)), reps), ]",
  "fix[, 'POS'] <- as.character(seq_len(nrow(fix)))",
  "obj <- methods::new('vcfR', meta = v@meta, fix = fix, gt = v@gt[rep(seq_len(nrow(v@gt)), reps), ])",
  "nrow_ <- ncol(obj@gt) - 1L; ncol_ <- nrow(obj@gt)"))
unlink(work, recursive = TRUE)
