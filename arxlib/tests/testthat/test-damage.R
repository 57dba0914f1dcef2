# A damaged container file is refused or read, never a crash. HDF5 1.10 does not
# check the fractal heap where it keeps the links of a group of more than 8; the
# container keeps every group's links in its checksummed object header instead.

many_node_file <- function(path) {
  file <- arx_create(path)
  for (k in 1:12) {
    arx_add_node(file, sprintf("node%02d", k), if (k %% 2) "bit2" else "string")
    arx_append(file, sprintf("node%02d", k), if (k %% 2) 0:3 else c("a", "bc"))
  }
  for (k in 1:10) arx_add_node(file, sprintf("group/node%02d", k), "uint8")
  arx_close(file)
}

test_that("groups of many nodes keep their links out of a heap", {
  h5stat <- Sys.which("h5stat")
  if (!nzchar(h5stat)) stop("h5stat is not installed (Debian: hdf5-tools)")
  path <- tempfile(fileext = ".arx")
  on.exit(unlink(path))
  many_node_file(path)
  stats <- system2(h5stat, path, stdout = TRUE)
  group_storage <- stats[seq(grep("^\\tGroups:$", stats)[1], length.out = 3)]  # links' storage
  expect_match(group_storage[2], "B-tree/List: 0", fixed = TRUE)
  expect_match(group_storage[3], "Heap: 0", fixed = TRUE)
  file <- arx_open(path)
  on.exit(arx_close(file), add = TRUE)
  expect_length(arx_nodes(file), 22)
})

test_that("opening byte-damaged copies of a container never crashes R", {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  base <- tempfile(fileext = ".arx")
  many_node_file(base)
  writeLines(c(
    "library(arxlib)",
    sprintf("base <- %s", deparse(base)),
    "damaged <- tempfile(fileext = '.arx')",
    "bytes <- readBin(base, 'raw', file.size(base))",
    "set.seed(5)",
    "for (i in 1:1500) {",
    "  b <- bytes",
    "  b[sample.int(length(b), 3L)] <- as.raw(sample.int(256L, 3L) - 1L)",
    "  writeBin(b, damaged)",
    "  try(silent = TRUE, {",
    "    f <- arx_open(damaged)",
    "    for (node in arx_nodes(f)) arx_read(f, node)",
    "    arx_close(f)",
    "  })",
    "}",
    "cat('survived\\n')"), script)
  output <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), script, stdout = TRUE,
                                     stderr = TRUE))
  unlink(base)
  expect_true("survived" %in% output, info = paste(utils::tail(output, 20), collapse = "\n"))
})

test_that("a container that cannot be opened says whether it is damaged or open elsewhere", {
  path <- tempfile(fileext = ".arx")
  marker <- tempfile()
  on.exit(unlink(c(path, marker)))
  whole <- function() {
    # A holder killed in the case before may take a moment to drop its lock.
    for (i in 1:100) {
      file <- tryCatch(arx_create(path, overwrite = TRUE), error = function(e) NULL)
      if (!is.null(file)) break
      Sys.sleep(0.05)
    }
    if (is.null(file)) file <- arx_create(path, overwrite = TRUE)
    arx_add_node(file, "x", "uint8")
    arx_append(file, "x", 1:200)
    arx_close(file)
    readBin(path, "raw", file.size(path))
  }
  bytes <- whole()
  holder <- NULL
  hold <- function(readonly) function() {
    whole()
    unlink(marker)
    holder <<- parallel::mcparallel({
      file <- arx_open(path, readonly = readonly)
      writeLines("open", marker)
      Sys.sleep(60)
    })
    for (i in 1:400) if (file.exists(marker)) break else Sys.sleep(0.05)
  }
  cases <- list(
    list("truncated", function() writeBin(bytes[seq_len(length(bytes) %/% 2)], path), "damaged"),
    list("cut short after the header", function() writeBin(bytes[1:100], path), "damaged"),
    list("checksum damage", function() {
      b <- bytes
      b[20:30] <- as.raw(0xab)
      writeBin(b, path)
    }, "damaged"),
    list("writer killed before its close", function() {
      whole()
      code <- sprintf("f <- arxlib::arx_open('%s', readonly = FALSE); tools::pskill(Sys.getpid(), 9)",
                      path)
      system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)), stdout = FALSE,
              stderr = FALSE)
    }, "damaged"),
    list("open for writing in another process", hold(FALSE), "elsewhere"),
    list("open read-only in another process", hold(TRUE), "elsewhere"),
    list("open read-only in this process", function() {
      whole()
      here <<- arx_open(path)
    }, "elsewhere"),
    list("open read-only in this process, HDF5 locking off", function() {
      whole()
      Sys.setenv(HDF5_USE_FILE_LOCKING = "FALSE")
      here <<- arx_open(path)
    }, "elsewhere"))
  here <- NULL
  for (case in cases) {
    case[[2]]()
    for (readonly in c(TRUE, FALSE)) {
      if (grepl("open read-only in", case[[1]]) && readonly) next  # that opens
      label <- paste(case[[1]], if (readonly) "read-only" else "for writing")
      message <- tryCatch({
        arx_close(arx_open(path, readonly = readonly))
        "opened"
      }, error = conditionMessage)
      if (case[[3]] == "damaged") {
        expect_match(message, "it is damaged or incomplete", fixed = TRUE, label = label)
        expect_no_match(message, "open elsewhere", fixed = TRUE, label = label)
      } else {
        expect_match(message, "(is it open elsewhere?)", fixed = TRUE, label = label)
      }
    }
    if (!is.null(here)) {
      arx_close(here)
      here <- NULL
      Sys.unsetenv("HDF5_USE_FILE_LOCKING")
    }
    if (!is.null(holder)) {
      tools::pskill(holder$pid, tools::SIGKILL)
      suppressWarnings(parallel::mccollect(holder))
      holder <- NULL
    }
  }
})
