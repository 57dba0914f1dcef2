test_that("a written, closed and reopened file reads back the same", {
  path <- tempfile(fileext = ".arx")
  on.exit(unlink(path))
  content <- list(
    "genotype/data" = list(type = "bit2", values = c(0:3, 2L, 1L, 0L)),
    "genotype/@data" = list(type = "uint8", values = c(1L, 1L, 2L)),
    "phase/data" = list(type = "uint8", values = integer(0)),
    "variant/position" = list(type = "int32", values = c(12345L, 99999999L)),
    "sample.id" = list(type = "string", values = c("S1", "S2", NA))
  )
  file <- arx_create(path)
  for (node in names(content)) {
    arx_add_node(file, node, content[[node]]$type)
    arx_append(file, node, content[[node]]$values)
  }
  arx_close(file)

  file <- arx_open(path)
  on.exit(arx_close(file), add = TRUE)
  expect_identical(arx_nodes(file), sort(names(content)))
  for (node in names(content)) {
    expect_identical(arx_type(file, node), content[[node]]$type, label = node)
    expect_identical(arx_read(file, node), content[[node]]$values, label = node)
  }
  expect_true(arx_exists(file, "genotype"))
  expect_identical(arx_type(file, "genotype"), "group")
  expect_false(arx_exists(file, "genotype/other"))
})

test_that("an unclosed file is flushed when it is collected", {
  path <- tempfile(fileext = ".arx")
  on.exit(unlink(path))
  local({
    file <- arx_create(path)
    arx_add_node(file, "x", "bit2")
    arx_append(file, "x", 1:5)
  })
  gc()
  file <- arx_open(path)
  on.exit(arx_close(file), add = TRUE)
  expect_identical(arx_read(file, "x"), c(1:3, 0L, 1L))
})

test_that("files are created and opened only as asked", {
  path <- tempfile(fileext = ".arx")
  on.exit(unlink(path))
  arx_close(arx_create(path))
  expect_error(arx_create(path), "already exists")
  file <- arx_create(path, overwrite = TRUE)
  arx_add_node(file, "x", "uint8")
  arx_close(file)
  expect_error(arx_open(tempfile()), "does not exist")
  text <- tempfile()
  writeLines("not a container", text)
  on.exit(unlink(text), add = TRUE)
  expect_error(arx_open(text), "is not a container file")

  file <- arx_open(path)
  on.exit(arx_close(file), add = TRUE)
  expect_error(arx_add_node(file, "y", "uint8"), "opened read-only")
  expect_error(arx_append(file, "x", 1L), "opened read-only")
})

test_that("nodes get intermediate groups and sane paths", {
  file <- local_arx_file()
  node <- arx_add_node(file, "/a/b//c/", "int32")
  expect_s3_class(node, "arx_node")
  expect_identical(node$path, "a/b/c")
  expect_identical(vapply(c("a", "a/b", "a/b/c"), arx_type, "", file = file),
                   c(a = "group", "a/b" = "group", "a/b/c" = "int32"))
  expect_error(arx_add_node(file, "a/b/c", "int32"), "node 'a/b/c' already exists")
  expect_error(arx_add_node(file, "a/b/c/d", "int32"), "node 'a/b/c' is an array, not a group")
  expect_error(arx_add_node(file, "a/../x", "int32"), "must not contain")
  expect_error(arx_add_node(file, "/", "int32"), "must name a node below the root")
  expect_error(arx_add_node(file, "z", "float"), "type must be one of")
  expect_identical(arx_root(file)$path, "")
})

test_that("a closed file refuses work with a clear error, closing again is fine", {
  file <- arx_create(tempfile(fileext = ".arx"))
  on.exit(unlink(file$path))
  arx_add_node(file, "x", "bit2")
  node <- arx_root(file)
  arx_close(file)
  expect_silent(arx_close(file))
  closed <- "container file '.*' is closed"
  expect_error(arx_read(file, "x"), closed)
  expect_error(arx_append(file, "x", 1L), closed)
  expect_error(arx_length(file, "x"), closed)
  expect_error(arx_nodes(file), closed)
  expect_error(arx_add_node(file, "y", "uint8"), closed)
  expect_error(arx_root(file), closed)
  expect_match(arxlib:::arx_native_append(node, "x", as.raw(1)), closed)
  expect_match(arxlib:::arx_native_append(node, "x", as.raw(1), check_lookups = FALSE), closed)
  expect_output(print(file), "closed")
  expect_output(print(node), "file closed")
})

test_that("print shows the file and node state", {
  file <- local_arx_file()
  node <- arx_add_node(file, "genotype/data", "bit2")
  arx_append(file, "genotype/data", 1:5)
  expect_output(print(file), "open read-write, 1 array node")
  expect_output(print(node), "genotype/data .*bit2, 5 elements")
  expect_output(print(arx_root(file)), "group")
})

test_that("h5dump sees the nodes of a container file", {
  h5dump <- Sys.which("h5dump")
  if (!nzchar(h5dump)) stop("h5dump is not installed (Debian: hdf5-tools)")
  path <- tempfile(fileext = ".arx")
  on.exit(unlink(path))
  file <- arx_create(path)
  for (node in c("genotype/data", "genotype/@data", "phase/data")) arx_add_node(file, node, "uint8")
  arx_add_node(file, "sample.id", "string")
  arx_append(file, "genotype/@data", c(1L, 2L))
  arx_append(file, "sample.id", c("S1", "S2"))
  arx_close(file)
  dump <- system2(h5dump, path, stdout = TRUE)
  text <- paste(dump, collapse = "\n")
  expect_match(text, 'GROUP "genotype"')
  expect_match(text, 'DATASET "@data"')
  expect_match(text, 'GROUP "phase"')
  expect_match(text, '\\(0\\): 1, 2')
  # A string node: records (a flag byte, then the bytes) and where each ends.
  expect_match(text, 'DATASET "sample.id"')
  expect_match(text, '\\(0\\): 1, 83, 49, 1, 83, 50')
  expect_match(text, 'DATASET "sample.id#ends"')
  expect_match(text, '\\(0\\): 3, 6')
})

test_that("a byte-damaged container file is refused or read, never read out of bounds", {
  # One byte at a time is overwritten (every 5th of the first 4 KiB, where HDF5
  # keeps its metadata, and 300 spread over the rest); each damaged copy is
  # opened and every node read. Under the sanitizers a read out of bounds stops
  # the run.
  path <- tempfile(fileext = ".arx")
  on.exit(unlink(c(path, damaged)))
  file <- arx_create(path)
  arx_add_node(file, "sample.id", "string")
  arx_append(file, "sample.id", c(sprintf("sample-%03d", 1:50), NA, ""))
  arx_add_node(file, "g/data", "bit2")
  arx_append(file, "g/data", rep_len(0:3, 301))
  arx_add_node(file, "position", "int32")
  arx_append(file, "position", 1:40)
  arx_close(file)
  good <- readBin(path, "raw", file.size(path))
  damaged <- tempfile(fileext = ".arx")
  outcomes <- character()
  for (at in unique(c(seq(1, 4096, by = 5), round(seq(1, length(good), length.out = 300))))) {
    bytes <- good
    bytes[at] <- as.raw(bitwXor(as.integer(bytes[at]), 0xA5))
    writeBin(bytes, damaged)
    outcomes[length(outcomes) + 1] <- tryCatch({
      f <- arx_open(damaged)
      for (node in arx_nodes(f)) arx_read(f, node)
      arx_close(f)
      "read"
    }, error = function(e) "refused")
  }
  expect_true(all(outcomes %in% c("read", "refused")))
  expect_true(any(outcomes == "refused"))
})
