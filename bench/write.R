# Write speed of korvane's PGEN writer against pgenlibr's, in calls (sample x
# variant) per second, on the same genotypes in one R process.
#
#   Rscript bench/write.R [scale]
#
# scale (default 1) multiplies the variant counts, for a quick run with e.g. 0.1.
# The input of both writers is prepared before the clock starts: raw allele
# bytes for korvane (timed at the pgen_writer_append() level, so R-side
# conversion is not counted), one integer vector or 2 x n matrix per variant
# for pgenlibr. write_pgen() from integer arrays, conversion included, is timed
# separately on a part of the first data set.

suppressPackageStartupMessages({
  library(korvane)
  library(pgenlibr)
})

args <- commandArgs(trailingOnly = TRUE)
scale <- if (length(args)) as.numeric(args[1]) else 1
set.seed(20240601)
out_dir <- tempfile("bench_write_")
dir.create(out_dir)
on.exit(unlink(out_dir, recursive = TRUE))

# Allele frequencies spread over rare and common variants.
draw_alt_freq <- function(m) 10^stats::runif(m, -3, log10(0.5))

# A pool of variants, 2 x n x m allele indices (integer, NA missing), drawn
# under Hardy-Weinberg proportions with 1% missing calls. multi_share of the
# variants get 3 to 8 alleles.
draw_pool <- function(n, m, multi_share = 0) {
  allele_counts <- rep(2L, m)
  multi <- stats::runif(m) < multi_share
  allele_counts[multi] <- sample(3:8, sum(multi), replace = TRUE)
  geno <- array(0L, c(2L, n, m))
  alt_freq <- draw_alt_freq(m)
  for (v in seq_len(m)) {
    k <- allele_counts[v]
    p <- if (k == 2L) c(1 - alt_freq[v], alt_freq[v])
         else { w <- stats::rexp(k - 1L); c(1 - alt_freq[v], alt_freq[v] * w / sum(w)) }
    calls <- sample.int(k, 2L * n, replace = TRUE, prob = p) - 1L
    missing <- rep(stats::runif(n) < 0.01, each = 2L)
    calls[missing] <- NA_integer_
    geno[, , v] <- calls
  }
  list(geno = geno, allele_counts = allele_counts)
}

as_raw_alleles <- function(geno) {
  x <- geno
  x[is.na(x)] <- 255L
  array(as.raw(x), dim(geno))
}

elapsed <- function(expr) {
  gc()
  start <- proc.time()[["elapsed"]]
  force(expr)
  proc.time()[["elapsed"]] - start
}

report <- function(label, n, m, ours, theirs, theirs_label) {
  calls <- as.numeric(n) * m
  cat(sprintf("%-44s korvane %7.1f M calls/s (%6.2f s)   %-22s %7.1f M calls/s (%6.2f s)   korvane/pgenlibr speed %5.2f\n",
              label, calls / ours / 1e6, ours, theirs_label, calls / theirs / 1e6, theirs,
              theirs / ours))
}

# Writes the pool `repeats` times with korvane's writer from raw blocks.
time_korvane <- function(pool_raw, allele_counts, repeats, phase_raw = NULL) {
  n <- dim(pool_raw)[2L]
  m <- length(allele_counts) * repeats
  path <- file.path(out_dir, "korvane.pgen")
  seconds <- elapsed({
    w <- pgen_writer_open(path, n, m, phased = !is.null(phase_raw),
                          max_alleles = max(allele_counts))
    for (r in seq_len(repeats)) pgen_writer_append(w, pool_raw, allele_counts, phase = phase_raw)
    counts <- pgen_writer_close(w)
  })
  list(seconds = seconds, counts = counts, bytes = file.size(path))
}

# Writes the same variants with pgenlibr's writer; `append` gets the writer
# and a pool index.
time_pgenlibr <- function(n, m_pool, repeats, limit, phased, append) {
  path <- file.path(out_dir, "pgenlibr.pgen")
  seconds <- elapsed({
    w <- NewPgenWriter(path, n, m_pool * repeats, nonref_flags = FALSE,
                       allele_ct_limit = limit, hardcall_phase_present = phased)
    for (r in seq_len(repeats)) for (v in seq_len(m_pool)) append(w, v)
    ClosePgenWriter(w)
  })
  list(seconds = seconds, bytes = file.size(path))
}

show_counts <- function(counts, bytes_ours, bytes_theirs) {
  cat(sprintf("    forms: plain %d, one-bit %d, difflist %d, multiallelic %d, phased %d; file %.1f MB (pgenlibr %.1f MB)\n",
              counts[["plain"]], counts[["one_bit"]], counts[["difflist"]],
              counts[["multiallelic"]], counts[["phased"]], bytes_ours / 1e6, bytes_theirs / 1e6))
}

# --- 1 and 2: 10,000 samples x 20,000 biallelic variants, unphased and phased.
n <- 10000L
m_pool <- 2000L
repeats <- max(1L, round(10 * scale))
m <- m_pool * repeats
cat(sprintf("Preparing %d samples x %d-variant pool (written %d times) ...\n", n, m_pool, repeats))
pool <- draw_pool(n, m_pool)
pool_raw <- as_raw_alleles(pool$geno)
dosage <- lapply(seq_len(m_pool), function(v) {
  g <- pool$geno[1, , v] + pool$geno[2, , v]
  g
})
codes <- lapply(seq_len(m_pool), function(v) pool$geno[, , v])
# Phased: every heterozygous call phased, in random allele order.
phased_geno <- pool$geno
flip <- array(stats::runif(n * m_pool) < 0.5, c(n, m_pool))
first <- phased_geno[1, , ]
phased_geno[1, , ][flip] <- phased_geno[2, , ][flip]
phased_geno[2, , ][flip] <- first[flip]
phased_raw <- as_raw_alleles(phased_geno)
phase_raw <- as.raw(rep(1L, n * m_pool))
phased_codes <- lapply(seq_len(m_pool), function(v) phased_geno[, , v])
all_phased <- rep(TRUE, n)

cat("\n")
ours <- time_korvane(pool_raw, pool$allele_counts, repeats)
theirs <- time_pgenlibr(n, m_pool, repeats, 2L, FALSE, function(w, v) AppendBiallelic(w, dosage[[v]]))
report(sprintf("%d x %d biallelic unphased", n, m), n, m, ours$seconds, theirs$seconds,
       "pgenlibr Biallelic")
show_counts(ours$counts, ours$bytes, theirs$bytes)
theirs_alleles <- time_pgenlibr(n, m_pool, repeats, 2L, FALSE,
                                function(w, v) AppendAlleles(w, codes[[v]], allele_ct = 2L))
report("  (pgenlibr through AppendAlleles)", n, m, ours$seconds, theirs_alleles$seconds,
       "pgenlibr Alleles")

ours <- time_korvane(phased_raw, pool$allele_counts, repeats, phase_raw = phase_raw)
theirs <- time_pgenlibr(n, m_pool, repeats, 2L, TRUE, function(w, v)
  AppendAlleles(w, phased_codes[[v]], phasepresent = all_phased, allele_ct = 2L))
report(sprintf("%d x %d biallelic phased", n, m), n, m, ours$seconds, theirs$seconds,
       "pgenlibr Alleles")
show_counts(ours$counts, ours$bytes, theirs$bytes)
rm(phased_geno, phased_raw, phased_codes, codes, first, flip)

# --- write_pgen() end to end from an integer array (conversion, .pvar and .psam included).
m_e2e <- max(1L, round(5000 * scale))
e2e_geno <- pool$geno[, , rep_len(seq_len(m_pool), m_e2e), drop = FALSE]
e2e_variants <- data.frame(chrom = "1", pos = seq_len(m_e2e), id = paste0("v", seq_len(m_e2e)),
                           ref = "A", alt = "C")
seconds <- elapsed(write_pgen(file.path(out_dir, "e2e"), e2e_geno, e2e_variants, progress = FALSE))
ours <- time_korvane(pool_raw, pool$allele_counts, 1L)
cat(sprintf("%-44s %7.1f M calls/s (%6.2f s); append level on raw input %7.1f M calls/s\n",
            sprintf("write_pgen %d x %d from integers", n, m_e2e),
            n * m_e2e / seconds / 1e6, seconds, n * m_pool / ours$seconds / 1e6))
rm(e2e_geno, pool, pool_raw, dosage)

# --- 3: 2,000 samples x 20,000 variants, 20% of them with 3 to 8 alleles.
n <- 2000L
m <- max(1L, round(20000 * scale))
cat(sprintf("\nPreparing %d samples x %d variants, 20%% multiallelic ...\n", n, m))
multi <- draw_pool(n, m, multi_share = 0.2)
multi_raw <- as_raw_alleles(multi$geno)
multi_codes <- lapply(seq_len(m), function(v) multi$geno[, , v])
multi_dosage <- lapply(seq_len(m), function(v) multi$geno[1, , v] + multi$geno[2, , v])
limit <- max(multi$allele_counts)
ours <- time_korvane(multi_raw, multi$allele_counts, 1L)
theirs <- time_pgenlibr(n, m, 1L, limit, FALSE, function(w, v)
  AppendAlleles(w, multi_codes[[v]], allele_ct = multi$allele_counts[v]))
report(sprintf("%d x %d, 20%% with 3-8 alleles", n, m), n, m, ours$seconds, theirs$seconds,
       "pgenlibr Alleles")
show_counts(ours$counts, ours$bytes, theirs$bytes)
theirs_mixed <- time_pgenlibr(n, m, 1L, limit, FALSE, function(w, v) {
  if (multi$allele_counts[v] == 2L) AppendBiallelic(w, multi_dosage[[v]])
  else AppendAlleles(w, multi_codes[[v]], allele_ct = multi$allele_counts[v])
})
report("  (pgenlibr Biallelic where biallelic)", n, m, ours$seconds, theirs_mixed$seconds,
       "pgenlibr mixed")
