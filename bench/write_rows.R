# Conversion speed of dosage matrices that hold their variants in rows (genio's layout),
# the walk shared by the 0/1/2 and the fractional-dosage converters:
#
#   Rscript bench/write_rows.R [n_samples] [n_variants]
#
# Defaults: 10,000 samples x 20,000 variants of 0/1/2 calls (1% missing) as an integer
# matrix, and the first 2,000 of them as fractional dosages (a double matrix, the writer
# in dosage mode). Each case appends the whole matrix to a writer opened on a temporary
# file, the best of five runs; seconds and calls per second.

suppressPackageStartupMessages(library(korvane))

args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args) >= 1L) as.integer(args[1L]) else 10000L
m <- if (length(args) >= 2L) as.integer(args[2L]) else 20000L
set.seed(20261221)
calls <- matrix(sample(c(0L, 1L, 2L, NA), n * m, replace = TRUE, prob = c(0.6, 0.3, 0.09, 0.01)),
                m, n)
m_fractional <- min(m, 2000L)
fractional <- calls[seq_len(m_fractional), ] + 0
fractional[fractional == 1] <- 0.75

path <- tempfile(fileext = ".pgen")
best_of <- function(runs, expr) {
  expr <- substitute(expr)
  min(vapply(seq_len(runs), function(r) system.time(eval(expr))[["elapsed"]], 0))
}
write_rows <- function(genotype, dosage) {
  w <- pgen_writer_open(path, n, nrow(genotype), overwrite = TRUE, dosage = dosage)
  pgen_writer_append(w, genotype, rep(2L, nrow(genotype)), variants_in_rows = TRUE)
  pgen_writer_close(w)
}
seconds <- c(integer = best_of(5L, write_rows(calls, FALSE)),
             fractional = best_of(5L, write_rows(fractional, TRUE)))
unlink(path)
cat(sprintf("load average: %s\n", paste(utils::read.table("/proc/loadavg")[1, 1:3], collapse = " ")))
cat(sprintf("%-40s %10s %10s\n", "case (variants in rows)", "seconds", "M calls/s"))
cat(sprintf("%-40s %10.3f %10.1f\n", sprintf("integer 0/1/2, %d x %d", m, n), seconds[["integer"]],
            n * as.numeric(m) / seconds[["integer"]] / 1e6))
cat(sprintf("%-40s %10.3f %10.1f\n", sprintf("fractional dosages, %d x %d", m_fractional, n),
            seconds[["fractional"]], n * as.numeric(m_fractional) / seconds[["fractional"]] / 1e6))
