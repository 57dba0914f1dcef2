# Our native reader against pgenlibr, in one process, one table of ratios:
#   - read_pgen(dosage = TRUE) of a whole file vs pgenlibr's ReadIntList() over
#     the same variants (plink2 --dummy 4000 30000 0.01: records against earlier
#     ones included);
#   - read_pgen() allele pairs vs a pgenlibr ReadAlleles() loop (same file) that
#     stores each variant's pairs into a preallocated 2 x samples x variants array,
#     as a user must to hold them: a loop that keeps nothing fills no 960 MB array
#     and measures less work than ours;
#   - a 1,000-sample x 1,000-variant selection, warm, vs pgenlibr opened with
#     sample_subset and ReadIntList();
#   - pgen_import() (compressed container) vs a plain ReadHardcalls() loop, on the
#     dense set above and a rare set of 10,000 samples x 20,000 variants (our
#     writer), and a phased import vs the unphased import of the same calls.
# Each figure is the best of three runs after a garbage collection; an import and
# what it is compared with run alternately, seven times, best of each. Both sides of a whole-file read fill a result of
# the same size (pgenlibr's ReadIntList() an integer matrix samples x variants, as
# ours). Every row carries the 1-minute load average when it was measured, and the
# table the machine's: on a shared machine the figures move with it.
#
#   Rscript bench/read_native.R [scale] [part]
# scale multiplies the variant counts; part "read" or "import" runs only the reads
# (1 to 3) or only the imports (4).

suppressPackageStartupMessages({
  library(korvane)
  library(pgenlibr)
})
args <- commandArgs(trailingOnly = TRUE)
scale <- if (length(args)) as.numeric(args[1]) else 1
part <- if (length(args) >= 2L) args[2] else "all"
stopifnot(part %in% c("all", "read", "import"))
set.seed(20261221)
work <- tempfile("bench_read_native_")
dir.create(work)
plink2 <- Sys.which("plink2")
if (!nzchar(plink2)) stop("PLINK 2 ('plink2') is not on the PATH.")

m_dummy <- as.integer(30000 * scale)
dummy <- file.path(work, "dummy")
system2(plink2, c("--dummy", "4000", m_dummy, "0.01", "--make-pgen", "--out", dummy,
                  "--threads", "1"), stdout = FALSE)

best <- function(expr, runs = 3L) {
  expr <- substitute(expr)
  env <- parent.frame()
  min(vapply(seq_len(runs), function(i) {
    invisible(gc())
    system.time(eval(expr, env))[["elapsed"]]
  }, 0))
}
# The best of `runs` alternations of two expressions: a slow minute of a shared
# machine then slows both sides, not the one measured during it. `between`, untimed,
# runs before each timed expression.
best_pair <- function(ours, theirs, runs = 7L, between = function() NULL) {
  ours <- substitute(ours)
  theirs <- substitute(theirs)
  env <- parent.frame()
  times <- vapply(seq_len(runs), function(i) {
    between()
    invisible(gc())
    a <- system.time(eval(ours, env))[["elapsed"]]
    between()
    invisible(gc())
    c(a, system.time(eval(theirs, env))[["elapsed"]])
  }, c(0, 0))
  apply(times, 1L, min)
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
# Each row with the 1-minute load average when it was measured.
row <- function(what, ours, theirs, target) {
  load <- as.numeric(scan("/proc/loadavg", what = "", n = 1, quiet = TRUE))
  rows[[length(rows) + 1L]] <<- data.frame(measure = what, ours_s = ours, peer_s = theirs,
                                           speedup = theirs / ours, target = target, load = load)
}

if (part != "import") {
# 1. Whole file, dosages.
ours <- best(read_pgen(dummy, dosage = TRUE))
theirs <- best(with_pgen(dummy, function(pgen, pvar) ReadIntList(pgen, seq_len(m_dummy))))
stopifnot(identical(unname(read_pgen(dummy, dosage = TRUE)$genotype),
                    with_pgen(dummy, function(pgen, pvar) ReadIntList(pgen, seq_len(m_dummy)))))
row("read_pgen(dosage = TRUE) vs ReadIntList", ours, theirs, ">= 2")

# Where the time of a whole-file read goes: an R matrix of the same size, filled.
floor_s <- best(matrix(0L, 4000L, m_dummy))
row("  (an R integer matrix of that size, zero-filled)", floor_s, theirs, "")
row("  (our read vs that matrix)", ours, floor_s, "")

# 2. Allele pairs.
ours <- best(read_pgen(dummy))
read_alleles_loop <- function(pgen, pvar) {
  codes <- IntAlleleCodeBuf(pgen)
  pairs <- array(NA_integer_, c(2L, 4000L, m_dummy))
  for (v in seq_len(m_dummy)) {
    ReadAlleles(pgen, codes, v)
    pairs[, , v] <- codes
  }
  pairs
}
theirs <- best(with_pgen(dummy, read_alleles_loop))
# The same calls: the loop gives the pairs in haplotype order, ours unphased ones
# smaller first, which is the same for a file without phase.
peer_pairs <- with_pgen(dummy, read_alleles_loop)
peer_pairs[peer_pairs < 0L] <- NA_integer_
stopifnot(identical(unname(read_pgen(dummy)$genotype), peer_pairs))
rm(peer_pairs)
row("read_pgen() allele pairs vs ReadAlleles loop (stored)", ours, theirs, ">= 2")
row("  (an R integer array 2 x 4000 x variants, zero-filled)",
    best(array(0L, c(2L, 4000L, m_dummy))), theirs, "")

# 3. A warm selection of 1,000 samples x 1,000 variants.
s <- sort(sample.int(4000L, 1000L))
v <- sort(sample.int(m_dummy, 1000L))
invisible(read_pgen(dummy, variants = v, samples = s, dosage = TRUE))
ours <- best(read_pgen(dummy, variants = v, samples = s, dosage = TRUE))
theirs <- best(with_pgen(dummy, function(pgen, pvar) ReadIntList(pgen, v), subset = s))
stopifnot(identical(unname(read_pgen(dummy, variants = v, samples = s, dosage = TRUE)$genotype),
                    with_pgen(dummy, function(pgen, pvar) ReadIntList(pgen, v), subset = s)))
row("1,000 x 1,000 selection (warm) vs sample_subset", ours, theirs, ">= 1")

}

# 4. Import against a plain ReadHardcalls loop: the dense set is the --dummy file
# above, the rare set one of our writer; compression on (the default).
write_set <- function(name, n, m, freq, phased) {
  prefix <- file.path(work, name)
  set.seed(20261222)  # the phased and unphased sets hold the same calls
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
# Best of seven alternations: an import's compression runs on worker threads,
# which other work on a shared machine slows more than a single thread. Each import
# makes a new container, as a user's does; the last one is removed between the
# timed calls. Replacing an existing container costs more (on ext4 the rename over
# it frees the old file and starts writing the new one out): measured apart below.
import_call <- function(set, name) {
  target <- file.path(work, paste0(name, ".arx"))
  pgen_import(set$prefix, target, verbose = FALSE, overwrite = TRUE)
}
remove_containers <- function() unlink(Sys.glob(file.path(work, "*.arx")))
if (part != "read") {
sets <- list(dense = list(prefix = dummy, m = m_dummy),
             rare = write_set("rare", 10000L, as.integer(20000 * scale), 0.01, FALSE))
for (kind in names(sets)) {
  times <- best_pair(import_call(sets[[kind]], kind), loop(sets[[kind]]),
                     between = remove_containers)
  row(sprintf("pgen_import() %s vs ReadHardcalls loop", kind), times[1], times[2], ">= 1")
}
times <- best_pair(import_call(sets$dense, "dense"), import_call(sets$dense, "dense"),
                   between = function() NULL)
replacing <- min(times)
times <- best_pair(import_call(sets$dense, "dense"), import_call(sets$dense, "dense"),
                   between = remove_containers)
cat(sprintf("dense import replacing its container: %.3f s, into a new one: %.3f s\n", replacing,
            min(times)))
m_phase <- as.integer(10000 * scale)
unphased_set <- write_set("unphased", 4000L, m_phase, 0.3, FALSE)
phased_set <- write_set("phased", 4000L, m_phase, 0.3, TRUE)
times <- best_pair(import_call(phased_set, "phased"), import_call(unphased_set, "unphased"),
                   between = remove_containers)
row("phased pgen_import() vs the same calls unphased", times[1], times[2], ">= 0.67")
# The containers of the two: phase adds its flags and the calls' order.
invisible(import_call(phased_set, "phased"))
container_mb <- function(name) file.size(file.path(work, paste0(name, ".arx"))) / 2^20
cat(sprintf("containers: unphased %.1f MB, phased %.1f MB\n", container_mb("unphased"),
            container_mb("phased")))
}

cat(sprintf("PGEN reading, %d variants of plink2 --dummy 4000 (scale %g)\n", m_dummy, scale))
cat(sprintf("load average: %s (%d cores)\n\n",
            paste(scan("/proc/loadavg", what = "", n = 3, quiet = TRUE), collapse = " "),
            parallel::detectCores()))
options(width = 140)
print(do.call(rbind, rows), row.names = FALSE, digits = 3)
