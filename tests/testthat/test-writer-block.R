# The block routine: argument checks, per-variant failures and what they leave
# written, through .Call and through pgen_writer_append().

block_native <- function(writer, genotype, phase, counts, ploidy = 2L) {
  .Call(native("KRV_PGEN_Writer_Block"), writer, genotype, phase, counts, ploidy)
}

# Writes the blocks (lists of genotype, phase, counts) to a new file and returns
# the finished file's bytes and counts.
written_file <- function(samples, blocks, phased = FALSE, alleles = 2L) {
  path <- tempfile(fileext = ".pgen")
  on.exit(unlink(path))
  variants <- sum(vapply(blocks, function(b) length(b$counts), 0L))
  w <- open_native(path, samples, variants, phased, alleles)
  for (b in blocks) block_native(w, b$genotype, b$phase, b$counts)
  counts <- close_native(w, TRUE)
  list(bytes = file_bytes(path), counts = counts)
}

calls <- function(...) as.raw(c(...))

test_that("block arguments are checked in order and a refused block writes nothing", {
  path <- tempfile(fileext = ".pgen")
  on.exit(unlink(path))
  w <- open_native(path, 2L, 1L)
  closed <- open_native(tempfile(), 1L, 1L)
  close_native(closed, FALSE)
  good <- raw(4)
  # Each case breaks its own check and every later one, so the order shows.
  cases <- list(
    list("writer", 1:3, "x", 1, "Invalid PGEN writer object."),
    list(closed, 1:3, "x", 1, "The PGEN writer has been closed."),
    list(w, 1:3, "x", 1, "'genotype' should be a raw array."),
    list(w, raw(3), "x", 1, "The number of alleles should be an integer vector."),
    list(w, raw(3), "x", 2L, "Invalid dimension of the genotype array."),
    list(w, raw(6), "x", c(2L, 2L), "Invalid dimension of the genotype array."),
    list(w, good, "x", 2L, "Invalid dimension of the phase array."),
    list(w, good, raw(1), 2L, "Invalid dimension of the phase array."),
    list(w, good, c(TRUE, TRUE), 2L, "Invalid dimension of the phase array.")
  )
  for (case in cases) {
    expect_error(block_native(case[[1]], case[[2]], case[[3]], case[[4]]), case[[5]],
                 fixed = TRUE)
  }
  expect_null(block_native(w, good, raw(2), 2L))
  expect_equal(close_native(w, TRUE)[1], 1L)
})

test_that("a genotype array of another sample count is refused before any variant", {
  path <- tempfile(fileext = ".pgen")
  on.exit(unlink(path))
  w <- open_native(path, 3L, 2L)
  # Lengths that fit 2 x m x nVar for some m other than the 3 samples.
  for (wrong in list(list(raw(8), c(2L, 2L)), list(raw(16), c(2L, 2L)),
                     list(raw(12), 2L), list(raw(2), 2L))) {
    expect_error(block_native(w, wrong[[1]], NULL, wrong[[2]]),
                 "Invalid dimension of the genotype array.", fixed = TRUE)
  }
  writer <- pgen_writer_open(path, 3, 2, overwrite = TRUE)  # over the native writer's file
  expect_error(pgen_writer_append(writer, array(0L, c(2, 2, 2)), c(2, 2)),
               "Invalid dimension of the genotype array.", fixed = TRUE)
  # The block fits the writer's samples: the count of allele counts is what is wrong.
  expect_error(pgen_writer_append(writer, array(0L, c(2, 3, 2)), 2),
               "'allele_counts' has 1 count, one per variant, but the genotype block holds 2 variants (2 x 3 x 2).",
               fixed = TRUE)
  pgen_writer_append(writer, array(0L, c(2, 3, 2)), c(2, 2))
  expect_equal(pgen_writer_close(writer)[["variants"]], 2L)
  close_native(w, FALSE)
})

test_that("a block beyond the announced variants writes those that fit", {
  path <- tempfile(fileext = ".pgen")
  on.exit(unlink(path))
  geno <- array(c(0L, 1L, 1L, 1L, NA, 0L, 1L, 0L, 0L, 0L), c(2, 1, 5))
  w <- pgen_writer_open(path, 1, 3, compact = FALSE)  # the bytes of the block routine
  expect_error(pgen_writer_append(w, geno, rep(2L, 5)), "More variants than expected.",
               fixed = TRUE)
  expect_error(pgen_writer_append(w, geno[, , 1, drop = FALSE], 2L),
               "More variants than expected.", fixed = TRUE)
  expect_equal(pgen_writer_close(w)[["variants"]], 3L)
  exact <- written_file(1L, list(list(genotype = calls(0, 1, 1, 1, 255, 0), counts = rep(2L, 3))))
  expect_identical(file_bytes(path), exact$bytes)
})

test_that("an allele count of NA, 0 or above the limit stops the block at its variant", {
  first <- list(genotype = calls(0, 1, 1, 1), counts = 3L)
  last <- list(genotype = calls(2, 2, 0, 0), counts = 3L)
  expected <- written_file(2L, list(first, last), alleles = 3L)$bytes
  for (bad in c(NA_integer_, 0L, 4L, -1L)) {
    path <- tempfile(fileext = ".pgen")
    w <- open_native(path, 2L, 2L, FALSE, 3L)
    # The count is refused before the calls are read: allele 9 would fail them.
    expect_error(block_native(w, c(first$genotype, calls(9, 9, 9, 9)), NULL, c(3L, bad)),
                 "Invalid number of alleles.", fixed = TRUE)
    expect_null(block_native(w, last$genotype, NULL, last$counts))
    expect_equal(close_native(w, TRUE)[1], 2L)
    expect_identical(file_bytes(path), expected)
    unlink(path)
  }
})

test_that("an allele index not below the allele count fails at its variant", {
  # count, the second sample's call, ploidy, whether it is refused
  cases <- list(
    list(2L, c(0, 2), 2L, TRUE), list(2L, c(2, 0), 2L, TRUE), list(2L, c(1, 1), 2L, FALSE),
    list(1L, c(0, 1), 2L, TRUE), list(1L, c(0, 0), 2L, FALSE), list(1L, c(255, 255), 1L, FALSE),
    list(1L, c(0, 255), 1L, FALSE),
    list(3L, c(3, 255), 1L, TRUE), list(3L, c(3, 255), 2L, FALSE),
    list(3L, c(255, 3), 1L, TRUE), list(3L, c(255, 3), 2L, FALSE),
    list(3L, c(2, 3), 2L, TRUE), list(3L, c(254, 254), 2L, TRUE)
  )
  for (case in cases) {
    path <- tempfile(fileext = ".pgen")
    w <- open_native(path, 2L, 2L, FALSE, 3L)
    block <- c(calls(0, 1, 0, 0), calls(0, 0, case[[2]]))
    if (case[[4]]) {
      expect_error(block_native(w, block, NULL, c(2L, case[[1]]), case[[3]]),
                   "Invalid allele index in the genotypes.", fixed = TRUE)
      # The first variant stays written; the failing one is not counted.
      expect_null(block_native(w, calls(0, 0, 0, 0), NULL, 2L))
    } else {
      expect_null(block_native(w, block, NULL, c(2L, case[[1]]), case[[3]]))
    }
    expect_equal(close_native(w, TRUE)[1], 2L)
    unlink(path)
  }
})

test_that("an empty block changes nothing", {
  path <- tempfile(fileext = ".pgen")
  on.exit(unlink(path))
  w <- open_native(path, 2L, 1L)
  expect_null(block_native(w, raw(0), NULL, integer(0)))
  expect_null(block_native(w, raw(6), raw(3), integer(0)))
  expect_error(block_native(w, raw(3), NULL, integer(0)),
               "Invalid dimension of the genotype array.", fixed = TRUE)
  expect_null(block_native(w, calls(0, 1, 1, 1), NULL, 2L))
  close_native(w, TRUE)
  expect_identical(file_bytes(path),
                   written_file(2L, list(list(genotype = calls(0, 1, 1, 1), counts = 2L)))$bytes)
  expect_error(block_native(w, raw(0), NULL, integer(0)), "The PGEN writer has been closed.",
               fixed = TRUE)
  writer <- pgen_writer_open(path, 2, 1, overwrite = TRUE)  # over the native writer's file
  pgen_writer_append(writer, array(0L, c(2, 2, 0)), integer(0))
  expect_output(print(writer), "0 of 1 variants written")
  pgen_writer_close(writer, finish = FALSE)
})

test_that("phase is ignored by an unphased writer and absent phase writes no track", {
  geno <- calls(0, 1, 1, 0, 2, 1, 0, 2)
  plain <- written_file(4L, list(list(genotype = geno, counts = 3L)), alleles = 3L)
  with_phase <- written_file(4L, list(list(genotype = geno, phase = as.raw(rep(1, 4)),
                                           counts = 3L)), alleles = 3L)
  expect_identical(with_phase$bytes, plain$bytes)
  expect_equal(with_phase$counts[6], 0L)
  no_phase <- written_file(4L, list(list(genotype = geno, counts = 3L)), phased = TRUE,
                           alleles = 3L)
  zero_phase <- written_file(4L, list(list(genotype = geno, phase = raw(4), counts = 3L)),
                             phased = TRUE, alleles = 3L)
  phased <- written_file(4L, list(list(genotype = geno, phase = as.raw(rep(1, 4)),
                                       counts = 3L)), phased = TRUE, alleles = 3L)
  expect_equal(no_phase$counts[6], 0L)
  expect_identical(zero_phase$bytes, no_phase$bytes)
  expect_equal(phased$counts[6], 1L)
})

test_that("after a failed record write only abandoning the writer remains", {
  # A disk with room for the header and a few records only: the records fail
  # once they flush.
  disk <- small_disk(64)
  path <- file.path(disk, "full.pgen")
  geno <- array(rep(c(0L, 1L, 1L, 1L, 0L, 0L, NA, 0L), 250L), c(2, 1000, 20))
  broken <- "The PGEN file is incomplete after a failed write; only abandoning the writer is possible."
  for (finish in c(TRUE, FALSE)) {
    filler <- fill_disk(disk, 12)
    # Without records against the base, every copy of the block takes its full size.
    w <- pgen_writer_open(path, 1000, 200, compact = FALSE)
    expect_error(for (i in 1:10) quiet_half_calls(pgen_writer_append(w, geno, rep(2L, 20))),
                 "Fail to write the PGEN file. (No space left on device)", fixed = TRUE)
    expect_error(pgen_writer_append(w, geno, rep(2L, 20)), broken, fixed = TRUE)
    expect_error(pgen_writer_append(w, geno[, , 0, drop = FALSE], integer(0)), broken,
                 fixed = TRUE)
    if (finish) {
      expect_error(pgen_writer_close(w), broken, fixed = TRUE)
      expect_true(file.exists(w$file))  # under its temporary name only
      expect_false(file.exists(path))
      # Abandoning after the refused finish still removes the broken file.
      expect_null(pgen_writer_close(w, finish = FALSE))
    } else {
      expect_null(pgen_writer_close(w, finish = FALSE))
    }
    expect_false(file.exists(path))
    expect_false(file.exists(w$file))
    unlink(filler)
  }
})

test_that("a failing block names the variant, the sample and the sizes", {
  path <- tempfile(fileext = ".pgen")
  w <- pgen_writer_open(path, 3, 4, max_alleles = 3)
  on.exit(pgen_writer_close(w, finish = FALSE))
  pgen_writer_append(w, rep(0L, 6), 2L)
  bad <- array(0L, c(2, 3, 2))
  bad[2, 3, 2] <- 2L  # allele 2 of a biallelic variant
  cases <- list(
    list(bad, c(3L, 2L),
         "Variant 3 (variant 2 of the block), sample 3: allele index 2 but the variant has 2 alleles."),
    list(rep(0L, 10), c(2L, 2L),
         paste("Invalid dimension of the genotype array. A block of 2 variants of 3 samples",
               "needs 2 x 3 x 2 = 12 allele indices, not 10.")))
  for (case in cases)
    expect_error(pgen_writer_append(w, case[[1]], case[[2]]), case[[3]], fixed = TRUE)
  expect_error(pgen_writer_append(w, rep(0L, 6), 2L, phase = c(TRUE, FALSE)),
               "Invalid dimension of the phase array. A block of 1 variants of 3 samples needs 3 x 1 = 3 flags, not 2.",
               fixed = TRUE)
  err <- tryCatch(pgen_writer_append(w, bad, c(2L, 2L)), error = identity)
  expect_s3_class(err, "korvane_input_error")
  expect_identical(c(err$variant, err$sample), c(2, 3))
})
