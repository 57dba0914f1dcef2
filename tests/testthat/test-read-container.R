# read_container() against read_pgen() of the same fileset, for selections of
# every shape and for pieces of packed planes from the default size down to a
# byte, where stretches of variants and single variants straddle piece boundaries.

# 41 samples (an odd count, so planes end inside a byte), biallelic variants with
# phase, multiallelic ones of one to three planes, missing and half-missing calls.
mixed_fileset <- function(prefix, n = 41L, m = 30L) {
  set.seed(23)
  allele_counts <- rep(2L, m)
  allele_counts[c(4, 11, 12, 20, 29)] <- c(3L, 5L, 9L, 4L, 13L)
  geno <- array(0L, c(2L, n, m))
  for (v in seq_len(m)) geno[, , v] <- sample.int(allele_counts[v], 2L * n, TRUE) - 1L
  geno[sample(length(geno), 60L)] <- NA
  geno[, 7, 5] <- NA
  phase <- matrix(stats::runif(n * m) < 0.6, n, m)
  phase[, allele_counts > 2L] <- FALSE  # pgenlibr reads no multiallelic phase
  alts <- vapply(allele_counts, function(k) paste(c("C", "G", "T", paste0("A", 1:10))[seq_len(k - 1L)],
                                                  collapse = ","), "")
  variants <- data.frame(CHROM = "1", POS = seq_len(m), ID = paste0("v", seq_len(m)), REF = "A",
                         ALT = alts)
  quiet_half_calls(write_pgen(prefix, geno, variants, samples = paste0("s", seq_len(n)),
                              phase = phase, progress = FALSE))
  invisible(allele_counts)
}

test_that("read_container() reads every selection as read_pgen() does, in pieces of any size", {
  dir <- withr::local_tempdir()
  source <- file.path(dir, "mixed")
  allele_counts <- mixed_fileset(source)
  container <- file.path(dir, "mixed.arx")
  expect_silent(pgen_import(source, container, verbose = FALSE))
  biallelic <- which(allele_counts == 2L)
  selections <- list(
    all = list(),
    middle_run = list(variants = 10:21),
    reversed = list(variants = c(30:25, 3L, 12L, 11L)),
    gaps_forward = list(variants = c(1L, 4L, 12L, 13L, 29L)),
    samples_any_order = list(samples = c(41L, 1L, 17L, 2L, 40L)),
    samples_by_iid = list(variants = c("v12", "v2", "v29"), samples = c("s9", "s3")),
    dosage = list(variants = rev(biallelic), dosage = TRUE),
    dosage_subset = list(variants = biallelic[5:12], samples = c(3L, 30L, 1L), dosage = TRUE))
  for (piece_bytes in c(2^20, 64, 40, 1)) {
    for (name in names(selections)) {
      case <- selections[[name]]
      label <- sprintf("%s in pieces of %g bytes", name, piece_bytes)
      expected <- do.call(read_pgen, c(list(source), case))
      got <- korvane:::read_container_pieces(container, case$variants, case$samples,
                                             isTRUE(case$dosage), piece_bytes)
      expect_identical(got$genotype, expected$genotype, label = label)
      expect_identical(got$phase, expected$phase, label = label)
    }
  }
  x <- read_container(container)
  expect_true(any(x$phase) && anyNA(x$genotype) && any(x$genotype > 8L, na.rm = TRUE))
})

test_that("a container whose planes cannot be read is an error, not a partial result", {
  dir <- withr::local_tempdir()
  source <- file.path(dir, "mixed")
  mixed_fileset(source)
  container <- file.path(dir, "mixed.arx")
  pgen_import(source, container, verbose = FALSE)
  file <- arxlib::arx_open(container, readonly = TRUE)
  on.exit(arxlib::arx_close(file))
  stored <- korvane:::read_stored_genotypes(file, container)
  genotype <- array(NA_integer_, c(2L, 41L, 1L))
  # One plane more than stored for the last variant reads past the node.
  planes <- as.integer(stored$planes)
  planes[30] <- planes[30] + 1L
  expect_error(.Call(korvane:::korvane_read_container_calls, arxlib::arx_root(file), genotype, NULL,
                     30L, planes, as.integer(stored$allele_counts), 41L, NULL, 2^20, NULL),
               "Cannot read the genotype planes")
  expect_error(.Call(korvane:::korvane_read_container_calls, arxlib::arx_root(file), genotype, NULL,
                     1:2, as.integer(stored$planes), as.integer(stored$allele_counts), 41L, NULL, 2^20, NULL),
               "should be an integer array of 2 x 41 samples x 2 variants")
  expect_error(.Call(korvane:::korvane_read_container_calls, arxlib::arx_root(file), genotype, NULL,
                     31L, as.integer(stored$planes), as.integer(stored$allele_counts), 41L, NULL, 2^20, NULL),
               "'variants' holds a value outside 1 to 30")
})
