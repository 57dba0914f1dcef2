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

test_that("only a writer's own pointer is taken for a writer", {
  container <- arxlib::arx_create(tempfile(fileext = ".arx"))
  on.exit(arxlib::arx_close(container))
  foreign <- list(container = container$ptr, null = new("externalptr"))
  path <- tempfile(fileext = ".pgen")
  genotype <- as.raw(c(0, 1))
  for (name in names(foreign)) {
    ptr <- foreign[[name]]
    expect_error(close_native(ptr, TRUE), "Invalid PGEN writer object.", fixed = TRUE)
    expect_error(close_native(ptr, FALSE), "Invalid PGEN writer object.", fixed = TRUE)
    expect_error(.Call(native("KRV_PGEN_Writer_Block"), ptr, genotype, NULL, 2L, 2L),
                 "Invalid PGEN writer object.", fixed = TRUE, info = name)
    w <- pgen_writer_open(path, 1, 1)
    own <- w$ptr
    w$ptr <- ptr
    expect_error(pgen_writer_append(w, genotype, 2L), "Invalid PGEN writer object.",
                 fixed = TRUE)
    expect_error(pgen_writer_close(w), "Invalid PGEN writer object.", fixed = TRUE)
    w$ptr <- own
    expect_null(pgen_writer_close(w, finish = FALSE))
  }
})

test_that("the zero header is on disk as soon as the writer is open", {
  path <- tempfile(fileext = ".pgen")
  w <- open_native(path, 1L, 1L)
  expect_equal(file_bytes(path), raw(22))
  expect_null(close_native(w, FALSE))
})

test_that("a writer opened on a relative path abandons its own file after setwd()", {
  first <- tempfile("wd1-")
  second <- tempfile("wd2-")
  dir.create(first)
  dir.create(second)
  old <- setwd(first)
  on.exit(setwd(old))
  for (writer in c("native", "R")) {
    setwd(first)
    w <- if (writer == "native") open_native("x.pgen", 1L, 1L) else pgen_writer_open("x.pgen", 1, 1)
    setwd(second)
    writeLines("not ours", "x.pgen")
    if (writer == "native") close_native(w, FALSE) else pgen_writer_close(w, finish = FALSE)
    expect_false(file.exists(file.path(first, "x.pgen")), info = writer)
    expect_identical(readLines(file.path(second, "x.pgen")), "not ours")
  }
})

test_that("abandoning after a refused finishing close still deletes the file", {
  path <- tempfile(fileext = ".pgen")
  w <- pgen_writer_open(path, 2, 3)
  pgen_writer_append(w, as.raw(c(0, 1, 1, 1)), 2L)
  expect_error(pgen_writer_close(w), "Fewer variants than expected.", fixed = TRUE)
  # The broken file stays under its temporary name, never under the final one.
  expect_true(file.exists(w$file))
  expect_false(file.exists(path))
  expect_null(pgen_writer_close(w))  # a second finish has nothing left to do
  expect_true(file.exists(w$file))
  expect_null(pgen_writer_close(w, finish = FALSE))
  expect_false(file.exists(w$file))
  expect_false(file.exists(path))
})

test_that("a writer restored from a saved session is closed, and finishing it is an error", {
  path <- tempfile(fileext = ".pgen")
  saved <- tempfile(fileext = ".rds")
  w <- pgen_writer_open(path, 4, 2)
  saveRDS(w, saved)
  restored <- readRDS(saved)
  expect_output(print(restored), "; closed")
  expect_error(pgen_writer_append(restored, raw(8), 2L), "The PGEN writer has been closed.",
               fixed = TRUE)
  expect_error(pgen_writer_close(restored), "it was saved and restored", fixed = TRUE)
  expect_null(pgen_writer_close(restored, finish = FALSE))
  # The original writer is not affected.
  expect_output(print(w), "open, 0 of 2 variants written")
  expect_null(pgen_writer_close(w, finish = FALSE))
})

test_that("file failures carry the system's reason, and the routine's text stays", {
  missing_dir <- file.path(tempfile(), "a.pgen")
  expect_error(open_native(missing_dir, 1L, 1L), sprintf("^Fail to create '%s'\\.$", missing_dir))
  expect_error(pgen_writer_open(missing_dir, 1, 1),
               sprintf("Fail to create '%s'. (No such file or directory)", missing_dir),
               fixed = TRUE)
  # The header reserved at open is on disk; the records (160 plain 2-bit records
  # of 25 bytes without compact records, less than the stream's buffer) stay in the
  # buffer until the seek of the finishing close, which meets the full disk.
  disk <- small_disk(64)
  path <- file.path(disk, "a.pgen")
  w <- pgen_writer_open(path, 100, 160, compact = FALSE)
  calls <- list(c(0, 0), c(0, 1), c(1, 1), c(255, 255))
  block <- as.raw(unlist(calls[rep_len(1:4, 100 * 160)]))
  fill_disk(disk, 0)
  pgen_writer_append(w, block, rep(2L, 160))
  expect_error(pgen_writer_close(w), "Fail to seek in the PGEN file. (No space left on device)",
               fixed = TRUE)
  expect_null(pgen_writer_close(w, finish = FALSE))
  expect_false(file.exists(path))
})

test_that("a sample count too large for memory says how much memory was asked for", {
  expected <- paste("std::bad_alloc: the writer could not allocate about 7.5 GB",
                    "for 2000000000 samples and 10 variants.")
  if (grepl("libasan", Sys.getenv("LD_PRELOAD"), fixed = TRUE)) {
    # AddressSanitizer needs far more address space than a limited child allows:
    # under it, only the message that the failure gets is checked.
    expect_identical(korvane:::open_failure("std::bad_alloc", 2e9, 10, FALSE), expected)
    return(invisible())
  }
  # In a child process whose address space is limited to 2 GB.
  script <- tempfile(fileext = ".R")
  writeLines(c(
    "library(korvane)",
    "path <- tempfile(fileext = '.pgen')",
    "r <- tryCatch(pgen_writer_open(path, 2e9, 10), error = conditionMessage)",
    "cat(r, file.exists(path), sep = '\\n')"), script)
  out <- system(sprintf("ulimit -v 2000000; R_LIBS=%s %s --vanilla %s",
                        shQuote(paste(.libPaths(), collapse = ":")),
                        shQuote(file.path(R.home("bin"), "Rscript")), shQuote(script)),
                intern = TRUE)
  expect_identical(out[1], expected)
  expect_identical(out[2], "FALSE")
})
