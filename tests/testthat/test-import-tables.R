# Phase and the whole tables through the container, read_container(), and
# PLINK 1 and .pvar.zst sources of the import.

# A phased fileset with families, sex, a phenotype, QUAL/FILTER/INFO/CM, missing
# and half-missing calls and one multiallelic variant (phased only where asked).
phased_fileset <- function(prefix, multiallelic_phase = FALSE, n = 9L, m = 12L) {
  set.seed(11)
  geno <- array(sample(0:1, 2 * n * m, TRUE), c(2L, n, m))
  geno[, , 3] <- sample(0:2, 2 * n, TRUE)
  geno[1, 2, 4] <- NA
  geno[, 3, 5] <- NA
  phase <- matrix(stats::runif(n * m) < 0.7, n, m)
  if (!multiallelic_phase) phase[, 3] <- FALSE
  variants <- data.frame(CHROM = "1", POS = seq_len(m) * 100L, ID = paste0("v", seq_len(m)),
                         REF = "A", ALT = ifelse(seq_len(m) == 3L, "C,G", "C"),
                         QUAL = c(NA, 30:(28 + m)),
                         FILTER = c("PASS", rep(c(".", "q10"), length.out = m - 1L)),
                         INFO = paste0("DP=", seq_len(m), ifelse(seq_len(m) %% 2L == 0L, ";DB", "")),
                         CM = seq_len(m) / 10)
  attr(variants, "header") <- c("##source=test",
                                '##INFO=<ID=DP,Number=1,Type=Integer,Description="Depth">')
  samples <- data.frame(FID = rep(c("f1", "f2", "f3"), each = 3L), IID = rep(c("a", "b", "c"), 3L),
                        PAT = c("0", "0", "a", "0", "0", "a", "0", "0", "0"),
                        MAT = c("0", "0", "b", "0", "0", "b", "0", "0", "0"),
                        SEX = c(1, 2, 1, 1, 2, NA, 2, 2, 1),
                        PHENO1 = c(1.5, 2, NA, 3, 4, 5, 6, 7, 8))
  quiet_half_calls(write_pgen(prefix, geno, variants, samples, phase = phase, progress = FALSE))
  invisible(prefix)
}

plink2_outputs <- function(prefix) {
  out <- paste0(prefix, "-plink2")
  status <- system2(plink2_binary(), c("--pfile", prefix, "--freq", "--missing", "--export", "vcf",
                                       "--threads", "1", "--out", out), stdout = FALSE, stderr = FALSE)
  expect_equal(status, 0L)
  stats::setNames(lapply(c("afreq", "smiss", "vmiss", "vcf"),
                         function(ext) readLines(paste0(out, ".", ext))),
                  c("afreq", "smiss", "vmiss", "vcf"))
}

test_that("phase and the whole tables survive import and export: PLINK 2 sees the same set", {
  dir <- withr::local_tempdir()
  source <- phased_fileset(file.path(dir, "source"))
  container <- file.path(dir, "set.arx")
  expect_silent(pgen_import(source, container, verbose = FALSE))
  pgen_export(container, file.path(dir, "back"), progress = FALSE)
  before <- plink2_outputs(source)
  after <- plink2_outputs(file.path(dir, "back"))
  for (what in names(before)) expect_identical(after[[what]], before[[what]], label = what)
  expect_true(any(grepl("\\|", before$vcf[!startsWith(before$vcf, "#")])))  # phase was there
  expect_identical(readLines(file.path(dir, "back.psam")), readLines(paste0(source, ".psam")))
  # pgenlibr reads the same calls and phase from both.
  expect_identical(suppressWarnings(read_pgen(file.path(dir, "back"))),
                   suppressWarnings(read_pgen(source)))
})

test_that("read_container() returns what read_pgen() reads, whole and in subsets", {
  dir <- withr::local_tempdir()
  source <- phased_fileset(file.path(dir, "source"))
  container <- file.path(dir, "set.arx")
  expect_silent(pgen_import(source, container, verbose = FALSE))
  cases <- list(list(), list(variants = c(5L, 2L, 3L), samples = c(9L, 1L, 4L)),
                list(variants = c("v12", "v3", "v4")), list(samples = 3:1),
                list(variants = c(1L, 2L, 4L, 7L), dosage = TRUE))
  for (case in cases) {
    expected <- suppressWarnings(do.call(read_pgen, c(list(source), case)))
    got <- do.call(read_container, c(list(container), case))
    expect_identical(got$genotype, expected$genotype, label = deparse(case))
    expect_identical(got$phase, expected$phase, label = deparse(case))
    expect_equal(got$samples, expected$samples, label = deparse(case))
    expect_equal(got$variants, expected$variants, ignore_attr = TRUE, label = deparse(case))
  }
  x <- read_container(container)
  expect_true(any(x$phase))
  expect_true(all(is.na(x$genotype[, c(2, 3), c(4, 5)][c(1:2, 7:8)])))  # missing calls
  again <- file.path(dir, "again")
  do.call(write_pgen, c(list(again), x, progress = FALSE))
  expect_identical(plink2_outputs(again), plink2_outputs(source))
  expect_error(read_container(container, variants = 3L, dosage = TRUE), "more than two alleles")
  expect_error(read_container(container, samples = "a"), "IID 'a' occurs in families 'f1', 'f2'")
})

test_that("the phase of multiallelic variants is imported, without a warning", {
  dir <- withr::local_tempdir()
  source <- phased_fileset(file.path(dir, "source"), multiallelic_phase = TRUE)
  container <- file.path(dir, "set.arx")
  expect_silent(pgen_import(source, container, verbose = FALSE))
  stored <- read_container(container)
  expect_identical(stored[1:2], read_pgen(source)[1:2])
  expect_true(any(stored$phase[, allele_counts_from_alt(stored$variants$ALT) > 2L]))
  expect_silent(pgen_import(phased_fileset(file.path(dir, "other")), file.path(dir, "other.arx"),
                            verbose = FALSE))
  # An unphased source stores no phase: no warning, and read back without phase.
  plain <- file.path(dir, "plain")
  write_pgen(plain, array(c(0L, 1L, 2L, 0L), c(2L, 1L, 2L)),
             data.frame(chrom = "1", pos = 1:2, id = c("x", "y"), ref = "A", alt = c("C", "C,G")),
             progress = FALSE)
  expect_silent(pgen_import(plain, file.path(dir, "plain.arx"), verbose = FALSE))
  expect_null(read_container(file.path(dir, "plain.arx"))$phase)
})

test_that("PLINK 1 filesets and .pvar.zst sources are imported with their tables", {
  dir <- withr::local_tempdir()
  source <- phased_fileset(file.path(dir, "source"))
  bfile <- file.path(dir, "b")
  status <- system2(plink2_binary(), c("--pfile", source, "--make-bed", "--max-alleles", "2", "--threads", "1",
                                       "--out", bfile), stdout = FALSE, stderr = FALSE)
  expect_equal(status, 0L)
  pgen_import(bfile, file.path(dir, "b.arx"), verbose = FALSE)
  expect_identical(read_container(file.path(dir, "b.arx"))$genotype, read_pgen(bfile)$genotype)
  expect_identical(read_container(file.path(dir, "b.arx"))$samples$FID, rep(c("f1", "f2", "f3"), each = 3L))

  zst <- file.path(dir, "z")
  status <- system2(plink2_binary(), c("--pfile", source, "--make-pgen", "vzs", "--threads", "1",
                                       "--out", zst), stdout = FALSE, stderr = FALSE)
  expect_equal(status, 0L)
  expect_true(file.exists(paste0(zst, ".pvar.zst")))
  pgen_import(zst, file.path(dir, "z.arx"), verbose = FALSE)
  x <- read_container(file.path(dir, "z.arx"))
  expected <- suppressWarnings(read_pgen(source))
  expect_identical(x$phase, expected$phase)
  expect_identical(x$variants$INFO, expected$variants$INFO)
  expect_error(pgen_import(file.path(dir, "none"), file.path(dir, "n.arx"), verbose = FALSE),
               "(or '.*none.pvar.zst')", fixed = FALSE)
})

test_that("a phased import lays out its planes as the unphased one, filler plane included", {
  dir <- withr::local_tempdir()
  n <- 5L
  allele_counts <- c(2L, 5L, 2L, 3L)  # 1 + 2 + 1 + 1 planes: odd, so a filler plane
  geno <- vapply(allele_counts, function(a) matrix(sample.int(2L, 2L * n, TRUE) - 1L, 2L),
                 matrix(0L, 2L, n))
  geno[, 2, 1] <- c(1L, 0L)
  variants <- data.frame(chrom = "1", pos = seq_along(allele_counts),
                         id = paste0("v", seq_along(allele_counts)), ref = "A",
                         alt = c("C", "C,G,T,AC", "C", "C,G"))
  phase <- matrix(TRUE, n, length(allele_counts))
  write_pgen(file.path(dir, "phased"), geno, variants, phase = phase, progress = FALSE)
  write_pgen(file.path(dir, "plain"), geno, variants, progress = FALSE)
  expect_silent(pgen_import(file.path(dir, "phased"), file.path(dir, "phased.arx"),
                            verbose = FALSE))
  pgen_import(file.path(dir, "plain"), file.path(dir, "plain.arx"), verbose = FALSE)
  nodes <- function(path, node) {
    file <- arxlib::arx_open(path)
    on.exit(arxlib::arx_close(file))
    arxlib::arx_read(file, node)
  }
  expect_identical(nodes(file.path(dir, "phased.arx"), "genotype/@data"), c(1L, 2L, 1L, 2L))
  expect_identical(nodes(file.path(dir, "phased.arx"), "genotype/@data"),
                   nodes(file.path(dir, "plain.arx"), "genotype/@data"))
  for (set in c("phased", "plain"))
    expect_identical(read_container(file.path(dir, paste0(set, ".arx")))[1:2],
                     suppressWarnings(read_pgen(file.path(dir, set)))[1:2])
  expect_true(read_container(file.path(dir, "phased.arx"))$phase[2, 1])
  pgen_export(file.path(dir, "phased.arx"), file.path(dir, "back"), progress = FALSE)
  expect_identical(suppressWarnings(read_pgen(file.path(dir, "back"))),
                   suppressWarnings(read_pgen(file.path(dir, "phased"))))
})

test_that("a phased import over many blocks carries no calls or phase from one block to the next", {
  # 2,049 samples: 255 variants a block, an odd sample count (a filler plane at
  # the end), and multiallelic variants in the second block where the first had
  # phased heterozygous calls.
  dir <- withr::local_tempdir()
  set.seed(5)
  n <- 2049L
  m <- 600L
  alt <- rep("C", m)
  alt[256:300] <- "C,G,T"
  geno <- array(sample(0:1, 2L * n * m, TRUE), c(2L, n, m))
  geno[, , 256:300] <- sample(0:3, 2L * n * 45L, TRUE)
  geno[, sample(n, 40L), 300:330] <- NA_integer_
  variants <- data.frame(chrom = "1", pos = seq_len(m), id = paste0("v", seq_len(m)), ref = "A",
                         alt = alt)
  write_pgen(file.path(dir, "phased"), geno, variants, phase = matrix(TRUE, n, m),
             progress = FALSE)
  write_pgen(file.path(dir, "plain"), geno, variants, progress = FALSE)
  expect_silent(pgen_import(file.path(dir, "phased"), file.path(dir, "phased.arx"),
                            verbose = FALSE))
  pgen_import(file.path(dir, "plain"), file.path(dir, "plain.arx"), verbose = FALSE)
  stored <- read_container(file.path(dir, "phased.arx"))
  expect_identical(stored[1:2], suppressWarnings(read_pgen(file.path(dir, "phased")))[1:2])
  expect_true(any(stored$phase[, 256:300]))
  expect_identical(read_genotype_nodes(file.path(dir, "phased.arx"))$planes,
                   read_genotype_nodes(file.path(dir, "plain.arx"))$planes)
})

test_that("the phase of multiallelic variants is read in every block of the index", {
  dir <- withr::local_tempdir()
  m <- 65540L
  geno <- array(0L, c(2L, 2L, m))
  multi <- c(5L, 65537L, 65539L)
  geno[, 1L, multi] <- c(2L, 0L)  # a phased 2|0 call in each of them
  geno[, 2L, 65538L] <- c(1L, 0L)
  alt <- rep("C", m)
  alt[multi] <- "C,G"
  phase <- matrix(FALSE, 2L, m)
  phase[1L, multi[-1L]] <- TRUE  # not the first: its record has no phase track
  phase[2L, 65538L] <- TRUE
  write_pgen(file.path(dir, "big"), geno,
             data.frame(chrom = "1", pos = seq_len(m), id = paste0("v", seq_len(m)), ref = "A",
                        alt = alt), phase = phase, progress = FALSE)
  x <- read_pgen(file.path(dir, "big"), variants = c(multi, 65538L))
  expect_identical(unname(x$phase), matrix(c(FALSE, FALSE, TRUE, FALSE, TRUE, FALSE, FALSE, TRUE), 2L))
  expect_identical(unname(x$genotype[, 1L, ]), matrix(c(0L, 2L, 2L, 0L, 2L, 0L, 0L, 0L), 2L))
  expect_identical(x$genotype[, 2L, 4L], c(1L, 0L))
})
