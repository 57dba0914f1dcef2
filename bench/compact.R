# Size and write speed of compact filesets on real data, against PLINK 2's own
# --make-pgen and pgenlibr's writer.
#
#   Rscript bench/compact.R [min_seconds]
#
# Run from the repository root. Needs plink2, pgenlibr, and the R packages that ship
# the real sets: vcfR (with its data package pinfsc50: a Phytophthora VCF) and gaston
# (AGT, LCT and TTN: human regions). A set whose package is missing is reported and
# skipped. Each set is built as a user would: PLINK 2 converts a VCF (or a .bed that
# gaston writes); its calls, read back with pgenlibr, are what every writer is given.
# A larger simulated set with linkage follows, for steady-state speeds.
# Our writer is timed from raw allele bytes cut before the clock starts into the blocks
# that write_pgen() hands over (so R's own copying is not counted); pgenlibr's from one integer vector (or 2 x n
# matrix) per variant. Each timing repeats until min_seconds (default 1) have passed.
# Last, PLINK 2 and pgenlibr decode our compact file: every call must come back.

suppressPackageStartupMessages({
  library(korvane)
  library(pgenlibr)
})
source(file.path("tests", "testthat", "helper-peers.R"))

args <- commandArgs(trailingOnly = TRUE)
min_seconds <- if (length(args)) as.numeric(args[1]) else 1
work <- tempfile("bench_compact_")
dir.create(work)
on.exit(unlink(work, recursive = TRUE))

plink2 <- function(...) {
  out <- system2(plink2_binary(), c(..., "--threads", "1"), stdout = TRUE, stderr = TRUE)
  if (!is.null(attr(out, "status"))) stop(paste(out, collapse = "\n"))
}

# Seconds per run of f(), repeated until min_seconds have passed.
time_per_run <- function(f) {
  runs <- 0L
  gc()
  start <- proc.time()[["elapsed"]]
  repeat {
    f()
    runs <- runs + 1L
    spent <- proc.time()[["elapsed"]] - start
    if (spent >= min_seconds) return(spent / runs)
  }
}

# The real sets as PLINK 2 filesets; NULL for a set whose package is missing.
real_sets <- function() {
  sets <- list()
  have <- function(pkg) requireNamespace(pkg, quietly = TRUE)
  if (have("pinfsc50")) {
    plink2("--vcf", system.file("extdata", "pinf_sc50.vcf.gz", package = "pinfsc50"),
           "--allow-extra-chr", "--make-pgen", "--out", file.path(work, "pinfsc50"))
    sets$pinfsc50 <- file.path(work, "pinfsc50")
  } else message("pinfsc50 (vcfR's example VCF) is not installed: set skipped.")
  if (have("gaston")) {
    for (name in c("AGT", "LCT", "TTN")) {
      env <- new.env()
      utils::data(list = name, package = "gaston", envir = env)
      bed <- suppressMessages(gaston::as.bed.matrix(env[[paste0(name, ".gen")]],
                                                    env[[paste0(name, ".fam")]],
                                                    env[[paste0(name, ".bim")]]))
      gaston::write.bed.matrix(bed, file.path(work, paste0(name, "_bed")), rds = NULL)
      plink2("--bfile", file.path(work, paste0(name, "_bed")), "--make-pgen",
             "--out", file.path(work, name))
      sets[[name]] <- file.path(work, name)
    }
  } else message("gaston (AGT, LCT, TTN) is not installed: sets skipped.")
  sets$simulated_ld <- simulated_ld_set(2000L, 5000L)
  sets
}

# A larger set for steady-state speeds: 2000 samples whose haplotypes copy one of 8
# founders over runs of 50 variants; from one variant to the next a founder's allele
# changes now and then, 0.5% of the alleles are redrawn, and in a fifth of the variants
# the reference allele is the other one. PLINK 2 re-encodes our file with --make-pgen.
simulated_ld_set <- function(n, m) {
  set.seed(15)
  prefix <- file.path(work, "simulated_ld")
  geno <- array(0L, c(2L, n, m))
  for (run in seq(1L, m, by = 50L)) {
    founder <- stats::rbinom(8L, 1L, 0.3)
    copies <- sample.int(8L, 2L * n, replace = TRUE)
    for (v in run:min(m, run + 49L)) {
      if (stats::runif(1) < 0.3) founder[k] <- 1L - founder[k <- sample.int(8L, 1L)]
      x <- founder[copies]
      redraw <- which(stats::runif(2L * n) < 0.005)
      x[redraw] <- 1L - x[redraw]
      geno[, , v] <- if (v %% 5L == 0L) 1L - x else x
    }
  }
  write_pgen(paste0(prefix, "_source"), geno, variant_table(rep(2L, m)), progress = FALSE)
  plink2("--pfile", paste0(prefix, "_source"), "--make-pgen", "--out", prefix)
  prefix
}

# The calls of a PLINK 2 fileset as 2 x n x m allele indices, with allele counts and
# the phase of heterozygous calls (NULL when nothing is phased).
read_calls <- function(prefix) {
  calls <- read_with_pgenlibr(prefix)
  n <- nrow(calls$a)
  m <- ncol(calls$a)
  geno <- array(NA_integer_, c(2L, n, m))
  geno[1L, , ] <- calls$a
  geno[2L, , ] <- calls$b
  het <- !is.na(calls$a) & calls$a != calls$b
  phase <- calls$phase_shown & het
  list(geno = geno, allele_counts = calls$allele_counts, phase = if (any(phase)) phase)
}

# The blocks of about 1 MB of allele bytes that write_pgen() would hand over, cut
# before the clock starts.
cut_blocks <- function(d, raw) {
  n <- dim(raw)[2L]
  m <- dim(raw)[3L]
  size <- max(1L, floor(2^20 / (2 * n)))
  lapply(seq(1L, m, by = size), function(first) {
    last <- min(m, first + size - 1L)
    list(genotype = raw[((first - 1) * 2 * n + 1):(last * 2 * n)],
         allele_counts = d$allele_counts[first:last],
         phase = if (!is.null(d$phase)) d$phase[((first - 1) * n + 1):(last * n)])
  })
}

write_ours <- function(path, d, blocks, compact) {
  w <- pgen_writer_open(path, dim(d$geno)[2L], dim(d$geno)[3L], phased = !is.null(d$phase),
                        max_alleles = max(d$allele_counts), compact = compact,
                        overwrite = TRUE)
  for (b in blocks) pgen_writer_append(w, b$genotype, b$allele_counts, phase = b$phase)
  pgen_writer_close(w)
}

write_pgenlibr <- function(path, d, per_variant) {
  n <- dim(d$geno)[2L]
  m <- dim(d$geno)[3L]
  w <- NewPgenWriter(path, n, m, nonref_flags = FALSE, allele_ct_limit = max(d$allele_counts),
                     hardcall_phase_present = !is.null(d$phase))
  if (is.null(per_variant$phase) && is.null(per_variant$alleles)) {
    for (v in seq_len(m)) AppendBiallelic(w, per_variant$dosage[[v]])
  } else {
    for (v in seq_len(m))
      AppendAlleles(w, per_variant$alleles[[v]], phasepresent = per_variant$phase[[v]],
                    allele_ct = d$allele_counts[v])
  }
  ClosePgenWriter(w)
}

report <- data.frame()
for (name in names(sets <- real_sets())) {
  prefix <- sets[[name]]
  d <- read_calls(prefix)
  n <- dim(d$geno)[2L]
  m <- dim(d$geno)[3L]
  raw <- d$geno
  raw[is.na(raw)] <- 255L
  blocks <- cut_blocks(d, array(as.raw(raw), dim(raw)))
  biallelic <- all(d$allele_counts <= 2L) && is.null(d$phase)
  per_variant <- if (biallelic) {
    list(dosage = lapply(seq_len(m), function(v) {
      x <- d$geno[1L, , v] + d$geno[2L, , v]
      x
    }))
  } else {
    list(alleles = lapply(seq_len(m), function(v) d$geno[, , v]),
         phase = if (!is.null(d$phase)) lapply(seq_len(m), function(v) d$phase[, v]))
  }

  ours <- file.path(work, paste0(name, "_ours"))
  compact <- file.path(work, paste0(name, "_compact"))
  lib <- file.path(work, paste0(name, "_pgenlibr.pgen"))
  t_off <- time_per_run(function() write_ours(paste0(ours, ".pgen"), d, blocks, FALSE))
  t_compact <- time_per_run(function() counts <<- write_ours(paste0(compact, ".pgen"), d,
                                                              blocks, TRUE))
  t_lib <- time_per_run(function() write_pgenlibr(lib, d, per_variant))

  # Our compact .pgen beside a plain variant table and sample list, decoded by both peers.
  vt <- variant_table(d$allele_counts)
  writeLines(c("#CHROM\tPOS\tID\tREF\tALT", paste(vt$chrom, vt$pos, vt$id, vt$ref, vt$alt,
                                                   sep = "\t")), paste0(compact, ".pvar"))
  writeLines(c("#IID", paste0("s", seq_len(n))), paste0(compact, ".psam"))
  expected <- expected_calls(d$geno, d$phase, FALSE)
  back <- read_with_plink2(compact)
  stale <- col(expected$het) %in% which(d$allele_counts > 2L & colSums(expected$phased) == 0L)
  bad_plink <- first_mismatch("PLINK 2", expected, back$a, back$b, back$phase_shown, !stale)
  back <- read_with_pgenlibr(compact)
  bad_lib <- first_mismatch("pgenlibr", expected, back$a, back$b, back$phase_shown,
                            back$phase_read)
  for (bad in c(bad_plink, bad_lib)) message(name, ": ", bad)

  calls <- as.numeric(n) * m
  report <- rbind(report, data.frame(
    set = name, samples = n, variants = m,
    plink2 = file.size(paste0(prefix, ".pgen")), pgenlibr = file.size(lib),
    ours_off = file.size(paste0(ours, ".pgen")), ours_compact = file.size(paste0(compact, ".pgen")),
    ld_records = counts[["ld_compressed"]],
    off_Mcalls_s = calls / t_off / 1e6, compact_Mcalls_s = calls / t_compact / 1e6,
    pgenlibr_Mcalls_s = calls / t_lib / 1e6,
    decoded = is.null(bad_plink) && is.null(bad_lib)))
}

cat("\nFile sizes in bytes; write speeds in million calls (sample x variant) per second.\n\n")
print(report, row.names = FALSE, digits = 4)
if (nrow(report)) {
  cat(sprintf("\ncompact <= PLINK 2 on every set: %s\n", all(report$ours_compact <= report$plink2)))
  cat(sprintf("compact speed / off speed: %s\n",
              paste(sprintf("%.2f", report$compact_Mcalls_s / report$off_Mcalls_s), collapse = " ")))
  cat(sprintf("compact speed / pgenlibr writer speed: %s\n",
              paste(sprintf("%.1f", report$compact_Mcalls_s / report$pgenlibr_Mcalls_s),
                    collapse = " ")))
  cat(sprintf("decoded exactly by PLINK 2 and pgenlibr: %s\n", all(report$decoded)))
}
