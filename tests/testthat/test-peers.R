# Whole filesets written by write_pgen() and decoded by PLINK 2 and pgenlibr.

test_that("the peers are installed", {
  expect_true(nzchar(plink2_binary()))
  expect_silent(require_pgenlibr())
})

test_that("biallelic variants of every main-track form read back in both peers", {
  set.seed(1)
  specs <- variant_specs(alleles = 2L, alt1_share = 1, times = 6L)
  geno <- random_genotypes(200L, specs)
  # Every sample in one code, and a single deviating call: the smallest difflists.
  geno[, , 1] <- 0L
  geno[, , 2] <- 1L
  geno[, , 3] <- NA
  geno[, , 4] <- 0L
  geno[, 17, 4] <- c(1L, 0L)
  counts <- expect_peers_read_back(geno, specs$alleles)
  expect_gt(counts[["plain"]], 0L)
  expect_gt(counts[["one_bit"]], 0L)
  expect_gt(counts[["difflist"]], 0L)
  expect_identical(counts[["multiallelic"]], 0L)
})

test_that("multiallelic variants up to 255 alleles read back with both set forms", {
  set.seed(2)
  specs <- variant_specs(alleles = c(1L, 3L, 4L, 5L, 6L, 7L, 17L, 18L, 19L, 255L),
                         kinds = c("dense", "two_top", "rare", "hom_alt"))
  geno <- random_genotypes(300L, specs)
  counts <- expect_peers_read_back(geno, specs$alleles)
  expect_gt(counts[["multiallelic"]], 0L)
  expect_gt(counts[["plain"]], 0L)
  expect_gt(counts[["one_bit"]], 0L)
  expect_gt(counts[["difflist"]], 0L)
  forms <- multiallelic_set_forms(expected_calls(geno, NULL, FALSE))
  for (set in forms) expect_true(all(c("bits", "difflist") %in% set))
})

test_that("phased, partly phased and unphased calls of a phased fileset read back", {
  set.seed(3)
  specs <- variant_specs(alleles = c(2L, 3L, 6L, 20L), kinds = c("dense", "two_top", "rare"),
                         times = 2L)
  geno <- random_genotypes(200L, specs)
  m <- nrow(specs)
  phase_cases <- list(
    all = matrix(TRUE, 200L, m),
    part = matrix(stats::runif(200L * m) < 0.5, 200L, m),
    none = matrix(FALSE, 200L, m),
    # Whole variants phased or not, and a single phased call.
    mixed = {
      p <- matrix(rep(c(TRUE, FALSE), length.out = m), 200L, m, byrow = TRUE)
      p[, 2] <- FALSE
      p[which(geno[1, , 2] != geno[2, , 2])[1], 2] <- TRUE
      p
    }
  )
  for (name in names(phase_cases)) {
    counts <- expect_peers_read_back(geno, specs$alleles, phase = phase_cases[[name]])
    if (name == "none") expect_identical(counts[["phased"]], 0L)
    else expect_gt(counts[["phased"]], 0L)
  }
})

test_that("half-missing calls are homozygous when haploid and missing otherwise", {
  set.seed(4)
  specs <- variant_specs(alleles = c(2L, 4L), kinds = c("dense", "missing"), times = 2L)
  geno <- random_genotypes(250L, specs, half_missing = 0.5)
  expect_peers_read_back(geno, specs$alleles, haploid = TRUE)
  expect_peers_read_back(geno, specs$alleles, haploid = FALSE)
})

test_that("sample indices of three bytes read back", {
  set.seed(5)
  n <- 70000L
  specs <- variant_specs(alleles = c(2L, 5L), kinds = c("dense", "two_top", "rare", "missing"),
                         alt1_share = 0.97)
  geno <- random_genotypes(n, specs)
  phase <- matrix(stats::runif(n * nrow(specs)) < 0.7, n, nrow(specs))
  counts <- expect_peers_read_back(geno, specs$alleles, phase = phase)
  expect_gt(counts[["difflist"]], 0L)
  expect_gt(counts[["multiallelic"]], 0L)
  forms <- multiallelic_set_forms(expected_calls(geno, phase, FALSE))
  expect_true("difflist" %in% c(forms$alt_x, forms$alt_pair))
})

test_that("more than 65536 variants, written in several blocks, read back", {
  set.seed(6)
  specs <- variant_specs(alleles = c(2L, 3L), kinds = c("dense", "rare"), alt1_share = 0.5,
                         times = 16400L)
  expect_gt(nrow(specs), 65536L)
  geno <- random_genotypes(3L, specs)
  counts <- expect_peers_read_back(geno, specs$alleles, block_size = 30000L)
  expect_identical(counts[["record_length_bytes"]], 1L)
})

test_that("the same calls as integer, double or raw alleles or as dosages read back alike", {
  set.seed(7)
  specs <- variant_specs(alleles = c(1L, 2L), alt1_share = 1, times = 3L)
  geno <- random_genotypes(83L, specs)  # 83 samples: converters run 16 calls at a time
  raw <- geno
  raw[is.na(raw)] <- 255L
  raw <- array(as.raw(raw), dim(geno))
  dosage <- geno[1, , ] + geno[2, , ]
  forms <- list(integer = list(geno), double = list(geno + 0), raw = list(raw),
                dosage = list(dosage), double_dosage = list(dosage + 0),
                dosage_variants_in_rows = list(t(dosage), variants_in_rows = TRUE))
  prefix <- tempfile("forms_")
  on.exit(unlink(paste0(prefix, c(".pgen", ".pvar", ".psam"))))
  pgen_files <- list()
  for (name in names(forms)) {
    form <- forms[[name]]
    counts <- do.call(expect_peers_read_back,
                      c(list(geno, specs$alleles, input = form[[1]]), form[-1]))
    expect_gt(counts[["difflist"]], 0L)
    expect_gt(counts[["plain"]], 0L)
    for (compact in c(TRUE, FALSE)) {
      quiet_half_calls(do.call(write_pgen, c(list(prefix, form[[1]], variant_table(specs$alleles),
                                                  progress = FALSE, overwrite = TRUE,
                                                  compact = compact), form[-1])))
      pgen_files[[paste(name, compact)]] <- file_bytes(paste0(prefix, ".pgen"))
    }
  }
  for (name in names(forms)) for (compact in c(TRUE, FALSE))
    expect(identical(pgen_files[[paste(name, compact)]], pgen_files[[paste("integer", compact)]]),
           sprintf("%s, compact %s: a different .pgen from the integer alleles'", name, compact))
})
