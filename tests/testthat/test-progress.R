# Progress lines of the import on a connection and on the console, the job pair
# they carry, and the user-interrupt check. The timing rules (thresholds, the
# 5-second spacing, the estimate) are unit-tested in tests/cpp/test_progress.cpp.

empty_bar <- strrep(".", 50)
full_bar <- strrep("=", 50)

# A short import (well under 5 s): the first line at Reset and the completed line.
# The elapsed time is whole clock seconds, so 0s or 1s.
completed_line <- function(prefix, jobs = "") sprintf("%s[%s] 100%%%s, completed, %s", prefix,
                                                      full_bar, jobs, c("0s", "1s"))

# Lines written to a file connection, read back while it is still open: each line
# must have been flushed.
connection_lines <- function(...) {
  path <- tempfile()
  con <- file(path, "w")
  on.exit(close(con))
  import_native(rep(2L, 5), rep(list(list(c(1L, 0L))), 5), samples = 2L, progress = con, ...)
  readLines(path)
}

test_that("an import writes its first and completed lines to a connection", {
  for (verbose in c(FALSE, TRUE)) {
    lines <- connection_lines(verbose = verbose)
    expect_length(lines, 2)
    expect_equal(lines[1], sprintf("[%s]  0%%, ETC: ---", empty_bar))
    expect_true(lines[2] %in% completed_line(""), info = lines[2])
  }

  # A text connection receives whole lines too.
  out <- character()
  tc <- textConnection("out", "w", local = TRUE)
  import_native(2L, list(list(1L)), samples = 1L, progress = tc)
  close(tc)
  expect_equal(out[1], sprintf("[%s]  0%%, ETC: ---", empty_bar))
  expect_true(out[2] %in% completed_line(""))
})

test_that("the job pair shows on every line while the number of jobs is above 0", {
  on.exit(set_job_status(0, 0))
  set_job_status(2, 5)
  lines <- connection_lines()
  expect_equal(lines[1], sprintf("[%s]  0%% (2/5), ETC: ---", empty_bar))
  expect_true(lines[2] %in% completed_line("", " (2/5)"), info = lines[2])

  for (jobs in list(0, NA)) {
    set_job_status(2, jobs)
    lines <- connection_lines()
    expect_equal(lines[1], sprintf("[%s]  0%%, ETC: ---", empty_bar))
  }
})

test_that("on the console, lines overwrite one another and the last one ends the line", {
  on.exit(set_job_status(0, 0))
  run <- function() capture.output(import_native(rep(2L, 3), rep(list(list(c(2L, 0L))), 3),
                                                 samples = 2L, verbose = TRUE))
  expect_true(run() %in% paste0(sprintf("\r[%s]  0%%, ETC: ---        ", empty_bar),
                                completed_line("\r")))
  set_job_status(1, 3)
  expect_true(run() %in% paste0(sprintf("\r[%s]  0%% (1/3), ETC: ---        ", empty_bar),
                                completed_line("\r", " (1/3)")))
})

test_that("without verbose and a connection there is no output and no interrupt check", {
  # The interrupt arrives while the last variant is read: an inactive reporter does
  # not see it, so the import completes and R meets the interrupt afterwards.
  interrupt_last <- quote({
    dosage[] <- 0L
    if (variant == 3L) {
      Sys.sleep(1.1)
      tools::pskill(Sys.getpid(), tools::SIGINT)
    }
  })
  path <- tempfile(fileext = ".arx")
  output <- NULL
  outcome <- tryCatch({
    output <- capture.output(import_native(rep(2L, 3), samples = 2L, read_call = interrupt_last,
                                           path = path))
    Sys.sleep(0.5)
    "no interrupt"
  }, interrupt = function(e) "interrupt after the import",
  error = function(e) conditionMessage(e))
  expect_equal(outcome, "interrupt after the import")
  expect_equal(appended_lengths(path), c(12, 3, 6), ignore_attr = TRUE)
  if (!is.null(output)) expect_length(output, 0)
  expect_length(capture.output(import_native(rep(2L, 3), rep(list(list(c(2L, 0L))), 3),
                                             samples = 2L)), 0)
})

test_that("a user interrupt ends a running import with \"User interrupts!\"", {
  interrupt_first <- quote({
    dosage[] <- 1L
    if (variant == 1L) {
      Sys.sleep(1.1)  # the check runs once the clock has moved on a second
      tools::pskill(Sys.getpid(), tools::SIGINT)
    }
  })
  for (verbose in c(FALSE, TRUE)) {
    path <- tempfile(fileext = ".arx")
    log <- tempfile()
    con <- file(log, "w")
    expect_error(import_native(rep(2L, 4), samples = 2L, read_call = interrupt_first,
                               path = path, progress = con, verbose = verbose),
                 "^User interrupts!$")
    close(con)
    expect_equal(readLines(log), sprintf("[%s]  0%%, ETC: ---", empty_bar))
    # The first variant was appended whole before the check.
    expect_equal(appended_lengths(path), c(4, 1, 2), ignore_attr = TRUE)
  }

  # On the console too.
  path <- tempfile(fileext = ".arx")
  expect_error(capture.output(import_native(rep(2L, 4), samples = 2L, verbose = TRUE,
                                            read_call = interrupt_first, path = path)),
               "User interrupts!", fixed = TRUE)
})
