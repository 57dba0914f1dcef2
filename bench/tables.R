# Speed of the variant and sample table readers and writers: a 1,000,000-variant
# .pvar (target: read in at most 2 s), the same with QUAL, FILTER and INFO, its
# .pvar.zst, and a 500,000-sample .psam, each against utils::read.table as the
# reader they replace.
#
#   Rscript bench/tables.R [scale]
#
# scale (default 1) multiplies the row counts, for a quick run with e.g. 0.1.
# Every figure is the best of three runs. data.table uses the threads it is
# given (R_DATATABLE_NUM_THREADS, or its own default); the count is printed.

suppressPackageStartupMessages(library(korvane))

args <- commandArgs(trailingOnly = TRUE)
scale <- if (length(args)) as.numeric(args[1]) else 1
set.seed(20241220)
out_dir <- tempfile("bench_tables_")
dir.create(out_dir)

n_variants <- as.integer(round(1e6 * scale))
n_samples <- as.integer(round(5e5 * scale))
best_of_three <- function(expr) {
  expr <- substitute(expr)
  min(vapply(1:3, function(i) system.time(eval(expr, parent.frame(3)))[["elapsed"]], 0))
}
cat(sprintf("data.table %s with %d threads\n", packageVersion("data.table"),
            data.table::getDTthreads()))

bases <- c("A", "C", "G", "T")
ref <- sample(bases, n_variants, TRUE)
alt <- ifelse(runif(n_variants) < 0.05, "C,T", sample(bases, n_variants, TRUE))
pos <- cumsum(sample.int(300L, n_variants, TRUE))
chrom <- as.character(rep(1:22, length.out = n_variants)[order(seq_len(n_variants) %% 22L)])
variants <- data.frame(CHROM = chrom, POS = pos,
                       ID = paste0("rs", seq_len(n_variants) + 1000000L), REF = ref, ALT = alt,
                       stringsAsFactors = FALSE)
annotated <- variants
annotated$QUAL <- ifelse(runif(n_variants) < 0.5, ".", sprintf("%.1f", runif(n_variants, 0, 99)))
annotated$FILTER <- "PASS"
annotated$INFO <- sprintf("AF=%.4f;DP=%d", runif(n_variants), sample.int(500L, n_variants, TRUE))
attr(annotated, "header") <- c("##fileformat=VCFv4.2",
  "##INFO=<ID=AF,Number=A,Type=Float,Description=\"Allele frequency\">",
  "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">")
samples <- data.frame(FID = paste0("fam", seq_len(n_samples) %/% 3L),
                      IID = paste0("ind", seq_len(n_samples)), PAT = "0", MAT = "0",
                      SEX = sample(c(1L, 2L, NA), n_samples, TRUE),
                      PHENO1 = round(rnorm(n_samples), 3), stringsAsFactors = FALSE)

paths <- file.path(out_dir, c("plain.pvar", "annotated.pvar", "plain.psam"))
report <- function(what, rows, seconds, target = NA) {
  cat(sprintf("%-34s %9d rows %7.2f s%s\n", what, rows, seconds,
              if (is.na(target)) "" else sprintf("  (target <= %.1f s: %s)", target,
                                                 if (seconds <= target) "met" else "MISSED")))
}

report("write .pvar", n_variants, best_of_three(write_pvar_table(variants, paths[1])))
report("write .pvar with QUAL FILTER INFO", n_variants,
       best_of_three(write_pvar_table(annotated, paths[2])))
report("write .psam", n_samples, best_of_three(write_psam_table(samples, paths[3])))

target <- if (scale == 1) 2 else 2 * scale
report("read .pvar", n_variants, best_of_three(read_pvar_table(paths[1])), target)
report("read .pvar with QUAL FILTER INFO", n_variants, best_of_three(read_pvar_table(paths[2])),
       target)
report("read 1,000 rows from the middle", 1000L,
       best_of_three(read_pvar_table(paths[1], rows = n_variants %/% 2L + 0:999)))
report("read .psam", n_samples, best_of_three(read_psam_table(paths[3])))
stopifnot(identical(read_pvar_table(paths[1]), variants),
          identical(read_psam_table(paths[3]), samples))

if (nzchar(Sys.which("zstd"))) {
  system2("zstd", c("-q", "-f", paths[2]))
  report("read .pvar.zst with the zstd program", n_variants,
         best_of_three(read_pvar_table(paste0(paths[2], ".zst"))))
} else {
  cat("no zstd program: .pvar.zst not timed\n")
}

baseline <- function(path) utils::read.table(path, header = FALSE, comment.char = "#", sep = "\t",
                                             quote = "", colClasses = "character")
report("utils::read.table of the .pvar", n_variants,
       system.time(baseline(paths[1]))[["elapsed"]])
unlink(out_dir, recursive = TRUE)
