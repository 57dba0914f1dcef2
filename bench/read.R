# Speed of read_pgen() and read_container() on a phased fileset of 2,000 samples x 20,000 variants
# (5% of them with 3 or 4 alleles), against the bare pgenlibr loop it is built
# on (ReadAlleles with the phase buffer, one ReadHardcalls per alternate allele
# of a multiallelic variant, into one buffer each), and the time of reading a
# range of variants and a subset of samples; each read_pgen() figure is followed
# by read_container() of the same selection from the fileset's container. The result arrays themselves take
# a fair part of the time: 2 x 2,000 x 20,000 integers are 320 MB.
#
#   Rscript bench/read.R [scale]
#
# scale (default 1) multiplies the variant count, for a quick run with e.g. 0.1.

suppressPackageStartupMessages({
  library(korvane)
  library(pgenlibr)
})

args <- commandArgs(trailingOnly = TRUE)
scale <- if (length(args)) as.numeric(args[1]) else 1
set.seed(20241221)
n_samples <- 2000L
n_variants <- as.integer(round(20000 * scale))
out_dir <- tempfile("bench_read_")
dir.create(out_dir)

prefix <- file.path(out_dir, "source")

allele_counts <- ifelse(stats::runif(n_variants) < 0.05, sample(3:4, n_variants, TRUE), 2L)
alt <- c(NA, "C", "C,G", "C,G,T")[allele_counts]
variants <- data.frame(chrom = "1", pos = seq_len(n_variants),
                       id = paste0("v", seq_len(n_variants)), ref = "A", alt = alt)
writer <- pgen_writer_open(paste0(prefix, ".pgen"), n_samples, n_variants, phased = TRUE,
                           max_alleles = 4L)
block <- 1000L
for (first in seq(1L, n_variants, by = block)) {
  idx <- first:min(first + block - 1L, n_variants)
  geno <- vapply(idx, function(v) {
    k <- allele_counts[v]
    freq <- 10^stats::runif(1, -3, log10(0.5))
    sample.int(k, 2L * n_samples, TRUE, prob = c(1 - freq, rep(freq / (k - 1), k - 1))) - 1L
  }, integer(2L * n_samples))
  dim(geno) <- c(2L, n_samples, length(idx))  # allele indices, not a dosage matrix
  phase <- matrix(stats::runif(n_samples * length(idx)) < 0.5, n_samples)
  pgen_writer_append(writer, geno, allele_counts[idx], phase = phase)
}
invisible(pgen_writer_close(writer))
writeLines(c("#CHROM\tPOS\tID\tREF\tALT",
             paste(variants$chrom, variants$pos, variants$id, variants$ref, variants$alt,
                   sep = "\t")), paste0(prefix, ".pvar"))
writeLines(c("#IID", paste0("s", seq_len(n_samples))), paste0(prefix, ".psam"))

bare_loop <- function() {
  pvar <- NewPvar(paste0(prefix, ".pvar"))
  pgen <- NewPgen(paste0(prefix, ".pgen"), pvar = pvar)
  on.exit({
    ClosePgen(pgen)
    ClosePvar(pvar)
  })
  codes <- IntAlleleCodeBuf(pgen)
  flags <- BoolBuf(pgen)
  copies <- IntBuf(pgen)
  for (v in seq_len(n_variants)) {
    k <- allele_counts[v]
    if (k == 2L) ReadAlleles(pgen, codes, v, phasepresent_buf = flags)
    else for (allele in 2:k) ReadHardcalls(pgen, copies, v, allele_num = allele)
  }
}

# Best of three runs, each after a garbage collection so that it pays for its own
# allocations only.
timed <- function(what, expr) {
  expr <- substitute(expr)
  env <- parent.frame()
  seconds <- min(vapply(1:3, function(i) {
    invisible(gc())
    system.time(suppressWarnings(eval(expr, env)))[["elapsed"]]
  }, 0))
  cat(sprintf("%-46s %7.2f s\n", what, seconds))
  seconds
}
container <- file.path(out_dir, "source.arx")
pgen_import(prefix, container, verbose = FALSE)

cat(sprintf("%d samples x %d variants, %d with more than two alleles\n", n_samples, n_variants,
            sum(allele_counts > 2L)))
bare <- timed("bare pgenlibr loop", bare_loop())
# Each selection read both ways; the ratio is read_container() / read_pgen().
both <- function(what, ...) {
  pgen <- timed(paste("read_pgen(),", what), read_pgen(prefix, ...))
  arx <- timed(paste("read_container(),", what), read_container(container, ...))
  cat(sprintf("%-46s %7.2f x\n", "  read_container() / read_pgen()", arx / pgen))
  pgen
}
whole <- both("every call and phase")
cat(sprintf("%-46s %7.2f x\n", "read_pgen() / bare loop", whole / bare))
invisible(both("dosage form of biallelic", variants = which(allele_counts == 2L), dosage = TRUE))
range <- n_variants %/% 2L + seq_len(n_variants %/% 20L)
invisible(both(sprintf("%d consecutive variants", length(range)), variants = range))
invisible(both("100 samples of every variant", samples = seq(1L, n_samples, 20L)))
unlink(out_dir, recursive = TRUE)
