# R's parallel package forks, and system() starts programs that inherit what R
# has open. A child neither hangs on the parent's worker threads nor keeps the
# parent's file locks, and never writes to a file the parent is writing.

# The value of `expr` evaluated in a forked child, NULL when the child has not
# delivered within `seconds` (it is then killed).
in_forked_child <- function(expr, seconds = 30) {
  child <- parallel::mcparallel(expr)
  got <- parallel::mccollect(child, wait = FALSE, timeout = seconds)
  if (is.null(got)) {
    tools::pskill(child$pid, tools::SIGKILL)
    suppressWarnings(parallel::mccollect(child))
  }
  got[[1]]
}

test_that("a forked child closes a container its parent has open, and the parent goes on", {
  set.seed(21)
  first <- sample(0:3, 2e7, TRUE)  # enough to start the worker threads
  more <- sample(0:3, 1e5, TRUE)
  for (readonly in c(TRUE, FALSE)) {
    path <- tempfile(fileext = ".arx")
    file <- arx_create(path)
    arx_add_node(file, "g", "bit2")
    arx_append(file, "g", first)
    if (readonly) {
      arx_close(file)
      file <- arx_open(path)
      expect_identical(arx_read(file, "g", count = 2e6), first[1:2e6])
    }
    got <- in_forked_child({
      use <- tryCatch(arx_length(file, "g"), error = conditionMessage)
      arx_close(file)
      list(use = use, state = .Call(arxlib:::C_arx_state, file$ptr))
    })
    expect_identical(got$state, "closed", label = paste("readonly", readonly))
    if (readonly) {
      expect_identical(got$use, length(first))
      expect_identical(arx_read(file, "g"), first)
      arx_close(file)
    } else {
      # A child must not touch what the parent is writing.
      expect_match(got$use, "open for writing in the process this one was forked from",
                   fixed = TRUE)
      arx_append(file, "g", more)
      arx_close(file)
      file <- arx_open(path)
      expect_identical(arx_read(file, "g"), c(first, more))
      arx_close(file)
    }
    unlink(path)
  }
})

test_that("a file closed by the parent opens for writing while its children live on", {
  # A forked R child, and a program R started, each begun after the open.
  starters <- list(
    fork = function() parallel::mcparallel(Sys.sleep(60)),
    program = function() {
      pid_file <- tempfile()
      system2("sh", c("-c", shQuote(sprintf("echo $$ > %s; exec sleep 60", pid_file))),
              wait = FALSE)
      for (i in 1:200) if (file.exists(pid_file) && length(readLines(pid_file)) == 1L) break else
        Sys.sleep(0.05)
      list(pid = as.integer(readLines(pid_file)))
    })
  for (starter in names(starters)) for (readonly in c(TRUE, FALSE)) {
    label <- paste(starter, "readonly", readonly)
    path <- tempfile(fileext = ".arx")
    file <- arx_create(path)
    arx_add_node(file, "x", "uint8")
    arx_append(file, "x", 1:10)
    arx_close(file)
    file <- arx_open(path, readonly = readonly)
    child <- starters[[starter]]()
    arx_close(file)
    reopened <- tryCatch(arx_open(path, readonly = FALSE), error = conditionMessage)
    tools::pskill(child$pid, tools::SIGKILL)
    if (starter == "fork") suppressWarnings(parallel::mccollect(child))
    expect_s3_class(reopened, "arx_file")
    if (inherits(reopened, "arx_file")) {
      expect_identical(arx_read(reopened, "x"), 1:10, label = label)
      arx_close(reopened)
    } else {
      fail(paste(label, reopened))
    }
    unlink(path)
  }
})
