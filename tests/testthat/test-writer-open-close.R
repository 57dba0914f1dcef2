test_that("open refuses bad arguments with a clear message and creates nothing", {
  path <- tempfile(fileext = ".pgen")
  cases <- list(
    list(1L, 10L, 5L, 2L, "The PGEN file name should be a character string."),
    list(character(0), 10L, 5L, 2L, "The PGEN file name should be a character string."),
    list(NA_character_, 10L, 5L, 2L, "The PGEN file name should be a character string."),
    list(path, 0L, 0L, 2L, "No sample."),
    list(path, 10L, 0L, 2L, "No variant."),
    list(path, -1L, 5L, 2L, "Invalid number of samples."),
    list(path, NA_integer_, 5L, 2L, "Invalid number of samples."),
    list(path, 10L, -3L, 2L, "Invalid number of variants."),
    list(path, 10L, NA_integer_, 2L, "Invalid number of variants."),
    list(path, 10L, 5L, 256L, "PLINK2 supports at most 255 alleles per variant."),
    list(path, 10L, 5L, -1L, "PLINK2 supports at most 255 alleles per variant."),
    list(path, 10L, 5L, NA_integer_, "PLINK2 supports at most 255 alleles per variant."),
    list(path, 1129635229L, 5L, 255L, "Too many samples for a PGEN variant record.")
  )
  for (case in cases) {
    expect_error(open_native(case[[1]], case[[2]], case[[3]], FALSE, case[[4]]),
                 case[[5]], fixed = TRUE)
    expect_false(file.exists(path))
  }
})

test_that("a path in a missing directory fails to create and leaves nothing", {
  dir <- file.path(tempfile(), "missing")
  path <- file.path(dir, "a.pgen")
  expect_error(open_native(path, 1L, 1L), sprintf("Fail to create '%s'.", path), fixed = TRUE)
  expect_false(dir.exists(dir))
})

test_that("abandoning deletes the file, and a closed writer closes to NULL", {
  for (finish in list(FALSE, NA)) {
    path <- tempfile(fileext = ".pgen")
    w <- open_native(path, 3L, 2L)
    expect_true(file.exists(path))
    expect_null(close_native(w, finish))
    expect_false(file.exists(path))
    expect_null(close_native(w, TRUE))
  }
  expect_error(close_native("not a writer", TRUE), "Invalid PGEN writer object.", fixed = TRUE)
})

test_that("finishing before every variant is written fails and keeps the zero header", {
  path <- tempfile(fileext = ".pgen")
  w <- open_native(path, 1L, 1L)
  expect_error(close_native(w, TRUE), "Fewer variants than expected.", fixed = TRUE)
  expect_equal(file_bytes(path), raw(22))
  expect_null(close_native(w, TRUE))  # the failed close freed the writer
  # The message of one call does not carry over into the next.
  expect_null(close_native(open_native(path, 1L, 1L), FALSE))
})

test_that("an unclosed writer collected by R leaves its zero header region", {
  path <- tempfile(fileext = ".pgen")
  local(open_native(path, 1000L, 65537L))
  gc()
  expect_equal(file.size(path), 12 + 16 + 65537 * 1 + 32769)
  expect_true(all(file_bytes(path) == 0))
})

test_that("the R writer object checks its arguments and prints its state", {
  path <- tempfile(fileext = ".pgen")
  expect_error(pgen_writer_open(path, -1, 5), "'n_samples' should be")
  expect_error(pgen_writer_open(c("a", "b"), 1, 1), "'path' should be")
  w <- pgen_writer_open(path, 4, 2, phased = TRUE, max_alleles = 3)
  expect_output(print(w), "4 samples, phased, up to 3 alleles per variant; open, 0 of 2")
  expect_null(pgen_writer_close(w, finish = FALSE))
  expect_output(print(w), "closed")
  expect_null(pgen_writer_close(w))
  expect_error(pgen_writer_close(list()), "'writer' should be a writer")
})
