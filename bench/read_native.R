# Our native reader against pgenlibr, in one process, one table of ratios:
#   - read_pgen(dosage = TRUE) of a whole file vs pgenlibr's ReadIntList() over
#     the same variants (plink2 --dummy 4000 30000 0.01: records against earlier
#     ones included);
#   - read_pgen() allele pairs vs a pgenlibr ReadAlleles() loop (same file);
#   - a 1,000-sample x 1,000-variant selection, warm, vs pgenlibr opened with
#     sample_subset and ReadIntList();
#   - pgen_import() (compressed container) vs a plain ReadHardcalls() loop, on a
#     dense and a rare set of our writer, and a phased import vs an unphased one.
# Each figure is the best of three runs after a garbage collection.
#
#   Rscript bench/read_native.R [scale]      (scale multiplies the variant counts)

suppressPackageStartupMessages({
  library(korvane)
  library(pgenlibr)
})
args <- commandArgs(trailingOnly = TRUE)
scale <- if (length(args)) as.numeric(args[1]) else 1
set.seed(20261221)
work <- tempfile("bench_read_native_")
dir.create(work)
plink2 <- Sys.which("plink2")
if (!nzchar(plink2)) stop("PLINK 2 ('plink2') is not on the PATH.")

m_dummy <- as.integer(30000 * scale)
dummy <- file.path(work, "dummy")
system2(plink2, c("--dummy", "4000", m_dummy, "0.01", "--make-pgen", "--out", dummy,
                  "--threads", "1"), stdout = FALSE)

best <- function(expr) {
  expr <- substitute(expr)
  env <- parent.frame()
  min(vapply(1:3, function(i) {
    invisible(gc())
    system.time(eval(expr, env))[["elapsed"]]
  }, 0))
}
with_pgen <- function(prefix, work, subset = NULL) {
  pvar <- NewPvar(paste0(prefix, ".pvar"))
  pgen <- NewPgen(paste0(prefix, ".pgen"), pvar = pvar, sample_subset = subset)
  on.exit({
    ClosePgen(pgen)
    ClosePvar(pvar)
  })
  work(pgen, pvar)
}
rows <- list()
row <- function(what, ours, theirs, target) {
  rows[[length(rows) + 1L]] <<- data.frame(measure = what, ours_s = ours, peer_s = theirs,
                                           speedup = theirs / ours, target = target)
}

# 1. Whole file, dosages.
ours <- best(read_pgen(dummy, dosage = TRUE))
theirs <- best(with_pgen(dummy, function(pgen, pvar) ReadIntList(pgen, seq_len(m_dummy))))
stopifnot(identical(read_pgen(dummy, dosage = TRUE)$genotype,
                    with_pgen(dummy, function(pgen, pvar) ReadIntList(pgen, seq_len(m_dummy)))))
row("read_pgen(dosage = TRUE) vs ReadIntList", ours, theirs, ">= 2")

# Where the time of a whole-file read goes: an R matrix of the same size, filled.
floor_s <- best(matrix(0L, 4000L, m_dummy))
row("  (an R integer matrix of that size, zero-filled)", floor_s, theirs, "")

# 2. Allele pairs.
ours <- best(read_pgen(dummy))
theirs <- best(with_pgen(dummy, function(pgen, pvar) {
  codes <- IntAlleleCodeBuf(pgen)
  for (v in seq_len(m_dummy)) ReadAlleles(pgen, codes, v)
}))
row("read_pgen() allele pairs vs ReadAlleles loop", ours, theirs, ">= 2")
row("  (an R integer array 2 x 4000 x variants, zero-filled)",
    best(array(0L, c(2L, 4000L, m_dummy))), theirs, "")

# 3. A warm selection of 1,000 samples x 1,000 variants.
s <- sort(sample.int(4000L, 1000L))
v <- sort(sample.int(m_dummy, 1000L))
invisible(read_pgen(dummy, variants = v, samples = s, dosage = TRUE))
ours <- best(read_pgen(dummy, variants = v, samples = s, dosage = TRUE))
theirs <- best(with_pgen(dummy, function(pgen, pvar) ReadIntList(pgen, v), subset = s))
stopifnot(identical(read_pgen(dummy, variants = v, samples = s, dosage = TRUE)$genotype,
                    with_pgen(dummy, function(pgen, pvar) ReadIntList(pgen, v), subset = s)))
row("1,000 x 1,000 selection (warm) vs sample_subset", ours, theirs, ">= 1")

# 4. Import against a plain ReadHardcalls loop, on sets of our writer.
import_set <- function(name, freq, phased) {
  n <- 2000L
  m <- as.integer(10000 * scale)
  prefix <- file.path(work, name)
  writer <- pgen_writer_open(paste0(prefix, ".pgen"), n, m, phased = phased)
  for (first in seq(1L, m, by = 1000L)) {
    k <- min(1000L, m - first + 1L)
    geno <- array(as.integer(stats::runif(2L * n * k) < freq), c(2L, n, k))
    pgen_writer_append(writer, geno, rep(2L, k),
                       phase = if (phased) matrix(TRUE, n, k))
  }
  invisible(pgen_writer_close(writer))
  write_pvar_table(data.frame(CHROM = "1", POS = seq_len(m), ID = paste0("v", seq_len(m)),
                              REF = "A", ALT = "C"), paste0(prefix, ".pvar"))
  write_psam_table(data.frame(IID = paste0("s", seq_len(n))), paste0(prefix, ".psam"))
  list(prefix = prefix, m = m)
}
loop <- function(set) with_pgen(set$prefix, function(pgen, pvar) {
  buf <- IntBuf(pgen)
  for (v in seq_len(set$m)) ReadHardcalls(pgen, buf, v)
})
imported <- list()
for (kind in c("dense", "rare")) {
  set <- import_set(kind, if (kind == "dense") 0.3 else 0.01, FALSE)
  target <- file.path(work, paste0(kind, ".arx"))
  ours <- best(pgen_import(set$prefix, target, verbose = FALSE, overwrite = TRUE))
  imported[[kind]] <- ours
  row(sprintf("pgen_import() %s vs ReadHardcalls loop", kind), ours, best(loop(set)), ">= 1")
}
set <- import_set("phased", 0.3, TRUE)
ours <- best(pgen_import(set$prefix, file.path(work, "phased.arx"), verbose = FALSE,
                         overwrite = TRUE))
row("phased pgen_import() vs unphased (dense)", ours, imported$dense, ">= 0.67")

cat(sprintf("PGEN reading, %d variants of plink2 --dummy 4000 (scale %g)\n\n", m_dummy, scale))
options(width = 140)
print(do.call(rbind, rows), row.names = FALSE, digits = 3)
