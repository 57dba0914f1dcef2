# Import speed: pgen_import() of 10,000 samples x 10,000 variants into a new
# container, against the time the same pgenlibr read calls take in a plain R
# loop (the floor an import driven by those calls cannot go below), and the
# import's own work: the native loop driven by calls that read nothing, so that
# only the folding, the planes and the container's appends and writes remain.
#
#   Rscript bench/import.R [scale]
#
# scale (default 1) multiplies the variant count, for a quick run with e.g. 0.1.
# The source fileset is written with korvane's block writer; 5% of the variants
# have 3 or 4 alleles, so some variants need more than one read.

suppressPackageStartupMessages({
  library(korvane)
  library(pgenlibr)
})

args <- commandArgs(trailingOnly = TRUE)
scale <- if (length(args)) as.numeric(args[1]) else 1
set.seed(20240611)
n_samples <- 10000L
n_variants <- as.integer(round(10000 * scale))
pool_size <- min(1000L, n_variants)
out_dir <- tempfile("bench_import_")
dir.create(out_dir)
on.exit(unlink(out_dir, recursive = TRUE))
prefix <- file.path(out_dir, "source")

# A pool of variants as raw allele bytes (255 missing), drawn with 1% missing
# calls; blocks of the source are the pool in a new order each time.
allele_counts <- ifelse(stats::runif(pool_size) < 0.05, sample(3:4, pool_size, TRUE), 2L)
pool <- array(as.raw(0), c(2L, n_samples, pool_size))
for (v in seq_len(pool_size)) {
  k <- allele_counts[v]
  alt <- 10^stats::runif(1, -3, log10(0.5))
  p <- c(1 - alt, rep(alt / (k - 1), k - 1))
  calls <- sample.int(k, 2L * n_samples, replace = TRUE, prob = p) - 1L
  calls[rep(stats::runif(n_samples) < 0.01, each = 2L)] <- 255L
  pool[, , v] <- as.raw(calls)
}

cat(sprintf("Writing the source: %d samples x %d variants ...\n", n_samples, n_variants))
order <- integer()
writer <- pgen_writer_open(paste0(prefix, ".pgen"), n_samples, n_variants, max_alleles = 4L)
for (first in seq(1L, n_variants, by = pool_size)) {
  take <- sample.int(pool_size, min(pool_size, n_variants - first + 1L))
  pgen_writer_append(writer, pool[, , take, drop = FALSE], allele_counts[take])
  order <- c(order, take)
}
invisible(pgen_writer_close(writer))
alt_text <- c("C", "C,G", "C,G,T")[allele_counts[order] - 1L]
writeLines(c("#CHROM\tPOS\tID\tREF\tALT",
             sprintf("1\t%d\tv%d\tA\t%s", seq_len(n_variants), seq_len(n_variants), alt_text)),
           paste0(prefix, ".pvar"))
writeLines(c("#IID", sprintf("s%d", seq_len(n_samples))), paste0(prefix, ".psam"))

# The read calls alone, as an R loop would make them.
read_loop <- function() {
  pvar <- NewPvar(paste0(prefix, ".pvar"))
  pgen <- NewPgen(paste0(prefix, ".pgen"), pvar = pvar)
  on.exit({ ClosePgen(pgen); ClosePvar(pvar) })
  buf <- IntBuf(pgen)
  for (v in seq_len(n_variants)) {
    a <- GetAlleleCt(pvar, v)
    for (k in seq_len(a - 1L) + 1L) ReadHardcalls(pgen, buf, v, allele_num = k)
  }
}

# The native import loop with the same allele counts, but read calls that leave
# a fixed dosage vector (1% missing) in place, into nodes typed as pgen_import()
# makes them.
own_work <- function(path) {
  file <- arxlib::arx_create(path, overwrite = TRUE)
  on.exit(arxlib::arx_close(file))
  arxlib::arx_add_node(file, "genotype/data", "bit2")
  arxlib::arx_add_node(file, "genotype/@data", "uint8")
  arxlib::arx_add_node(file, "phase/data", "bit1")
  env <- new.env(parent = baseenv())
  env$counts <- allele_counts[order]
  env$dosage <- sample(c(0L, 1L, 2L, NA), n_samples, replace = TRUE, prob = c(0.7, 0.2, 0.09, 0.01))
  env$variant <- integer(1)
  env$allele <- integer(1)
  .Call(korvane:::KRV_PGEN_Geno_Import, quote(NULL), quote(counts[[variant]]), env$dosage,
        env$variant, env$allele, NULL, env, arxlib::arx_root(file), 1L, n_variants, NULL, FALSE)
}

container <- file.path(out_dir, "source.arx")
loop_time <- system.time(read_loop())[["elapsed"]]
import_time <- system.time(pgen_import(prefix, container, verbose = FALSE))[["elapsed"]]
loop_time2 <- system.time(read_loop())[["elapsed"]]  # once more, the file now cached alike
loop_time <- min(loop_time, loop_time2)
own_time <- system.time(own_work(file.path(out_dir, "own.arx")))[["elapsed"]]

calls <- as.numeric(n_samples) * n_variants
cat(sprintf("%-34s %8.2f s  %6.1f M calls/s\n", "pgenlibr read calls in an R loop:",
            loop_time, calls / loop_time / 1e6))
cat(sprintf("%-34s %8.2f s  %6.1f M calls/s\n", "pgen_import() into the container:",
            import_time, calls / import_time / 1e6))
cat(sprintf("%-34s %8.2f s  %6.0f%% of the import\n", "the import's own work:", own_time,
            100 * own_time / import_time))
cat(sprintf("%-34s %8.2f\n", "ratio import / read loop:", import_time / loop_time))
cat(sprintf("%-34s %8.1f MB (source .pgen %.1f MB)\n", "container size:",
            file.size(container) / 2^20, file.size(paste0(prefix, ".pgen")) / 2^20))
