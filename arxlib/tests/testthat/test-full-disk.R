# A full disk must surface as an error at the append or at close, never as a
# closed file that reads back wrong; and the failed file must not crash R later.

test_that("a full disk is an error at append or close, with the system's reason", {
  run <- run_on_full_disk('
    p <- file.path(dir, "x.arx")
    set.seed(3)
    v <- sample(0:255, 1.1e6, replace = TRUE)  # random bytes: compression cannot shrink them
    f <- arxlib::arx_create(p)
    arxlib::arx_add_node(f, "x", "uint8")
    failure <- tryCatch({
      arxlib::arx_append(f, "x", v)
      arxlib::arx_close(f)
      NULL
    }, error = conditionMessage)
    wrong <- if (is.null(failure)) sum(arxlib::arx_read(arxlib::arx_open(p), "x") != v)
    list(failure = failure, wrong = wrong)
  ')
  expect_equal(run$status, 0L, info = paste(run$output, collapse = "\n"))
  expect_null(run$value$wrong)
  expect_match(run$value$failure, "No space left on device|File too large")
})

test_that("a container that cannot be created on a full disk leaves no file", {
  run <- run_on_full_disk('
    system2("dd", c("if=/dev/zero", paste0("of=", file.path(dir, "filler")), "bs=4096",
                    "count=1000"), stdout = FALSE, stderr = FALSE)
    failures <- vapply(c(FALSE, TRUE), function(overwrite)
      tryCatch({
        arxlib::arx_close(arxlib::arx_create(file.path(dir, ".x.part"), overwrite = overwrite))
        ""
      }, error = conditionMessage), "")
    list(failures = failures, left = list.files(dir, all.files = TRUE, no.. = TRUE))
  ')
  expect_equal(run$status, 0L, info = paste(run$output, collapse = "\n"))
  expect_match(run$value$failures, "No space left on device|File too large")
  expect_identical(run$value$left, "filler")
})
