# Cost of the sample and variant table checks and of the .pvar/.psam text, which
# write_pgen() and pgen_export() pay before any genotype is written, and of the
# atomic fileset (temporary names, renames) against the genotype writing itself.
#
#   Rscript bench/table_checks.R [scale]
#
# scale (default 1) multiplies the table sizes.

suppressPackageStartupMessages(library(korvane))
args <- commandArgs(trailingOnly = TRUE)
scale <- if (length(args)) as.numeric(args[1]) else 1
set.seed(7)

seconds <- function(expr) unname(system.time(expr)[["elapsed"]])

m <- as.integer(1e6 * scale)
chrom_sizes <- rep(ceiling(m / 24), 24)
variants <- data.frame(
  CHROM = rep(c(1:22, "X", "Y"), chrom_sizes)[seq_len(m)],
  POS = as.character(unlist(lapply(chrom_sizes, seq_len)))[seq_len(m)],
  ID = paste0("rs", seq_len(m)), REF = "A", ALT = ifelse(seq_len(m) %% 10 == 0, "C,G", "C"),
  QUAL = round(stats::runif(m, 0, 100), 1), FILTER = "PASS",
  INFO = paste0("DP=", sample.int(100, m, replace = TRUE)), stringsAsFactors = FALSE)
lower <- variants[1:5]
names(lower) <- tolower(names(lower))
lower$pos <- as.numeric(lower$pos)

n <- as.integer(1e5 * scale)
samples <- data.frame(FID = paste0("f", seq_len(n) %/% 3), IID = paste0("s", seq_len(n)),
                      SEX = sample(c("M", "F", NA), n, replace = TRUE),
                      PAT = "0", MAT = "0", height = stats::rnorm(n, 170, 10))

cat(sprintf("variant table, %d variants, 5 columns:             %6.2f s\n", m,
            seconds(korvane:::pvar_body_lines(lower, m))))
cat(sprintf("variant table, %d variants, with QUAL/FILTER/INFO: %6.2f s\n", m,
            seconds(korvane:::pvar_body_lines(variants, m))))
cat(sprintf("sample table, %d samples, FID/SEX/parents/phenotype: %6.2f s (psam lines %.2f s)\n",
            n, seconds(table <- korvane:::check_sample_ids(samples, n)),
            seconds(korvane:::psam_lines(table))))

# The whole write of a small fileset with the tables above cut to size.
n_small <- 500L
m_small <- as.integer(20000 * scale)
genotype <- array(sample(c(0L, 1L, NA), 2 * n_small * m_small, replace = TRUE,
                         prob = c(0.7, 0.29, 0.01)), c(2, n_small, m_small))
prefix <- tempfile("bench_tables_")
on.exit(unlink(paste0(prefix, c(".pgen", ".pvar", ".psam"))))
v_small <- transform(variants[seq_len(m_small), ], ALT = "C")
first <- seconds(write_pgen(prefix, genotype, v_small, progress = FALSE))
again <- seconds(write_pgen(prefix, genotype, v_small, progress = FALSE, overwrite = TRUE))
cat(sprintf("write_pgen, %d samples x %d variants: %.2f s new, %.2f s over an existing fileset\n",
            n_small, m_small, first, again))
