test_that("numeric and annotation nodes round-trip their values", {
  file <- local_arx_file()
  cases <- list(
    list(type = "uint8", values = c(0L, 1L, 127L, 128L, 255L)),
    list(type = "int32", values = c(.Machine$integer.max, -.Machine$integer.max, 0L, NA, -1L)),
    list(type = "string", values = c("rs123", "", NA, "chr1", "A\u00e9\u4e2d", strrep("x", 5000)))
  )
  for (case in cases) {
    path <- paste0("annotation/", case$type)
    arx_add_node(file, path, case$type)
    arx_append(file, path, case$values[1:2])
    arx_append(file, path, case$values[-(1:2)])
    expect_identical(arx_type(file, path), case$type)
    expect_identical(arx_read(file, path), case$values, label = case$type)
    expect_identical(arx_read(file, path, start = 2, count = 3), case$values[2:4], label = case$type)
    expect_identical(arx_read(file, path, start = length(case$values) + 1, count = 0), case$values[0],
                     label = case$type)
  }
})

test_that("whole doubles are accepted as integers, other values are refused", {
  file <- local_arx_file()
  arx_add_node(file, "u", "uint8")
  arx_add_node(file, "b", "bit2")
  arx_add_node(file, "s", "string")
  arx_append(file, "u", c(3, 250))
  expect_identical(arx_read(file, "u"), c(3L, 250L))
  expect_error(arx_append(file, "u", 1.5), "whole numbers")
  expect_error(arx_append(file, "u", 256L), "value 256 does not fit uint8 node 'u'")
  expect_error(arx_append(file, "u", c(1L, -1L)), "value -1 does not fit")
  expect_error(arx_append(file, "u", NA_integer_), "missing values cannot be stored in uint8 node 'u'")
  expect_error(arx_append(file, "b", c(1L, NA)), "missing values cannot be stored in bit2 node 'b'")
  expect_error(arx_append(file, "u", TRUE), "integer, numeric or character")
  expect_error(arx_append(file, "u", "1"), "stores uint8 numbers, not strings")
  expect_error(arx_append(file, "s", 1L), "node 's' stores strings, not numbers")
  # refused appends leave the nodes as they were
  expect_identical(arx_read(file, "u"), c(3L, 250L))
  expect_identical(arx_length(file, "b"), 0L)
})

test_that("strings that are not UTF-8 text are refused, latin1 text is stored as UTF-8", {
  file <- local_arx_file()
  arx_add_node(file, "s", "string")
  arx_append(file, "s", "ok")
  bytes <- "\xfe"
  Encoding(bytes) <- "bytes"
  marked <- "\xe9t\xe9"
  Encoding(marked) <- "UTF-8"
  for (values in list("a\xffb", c("ok", NA, "\xe9t\xe9"), bytes, marked))
    expect_error(arx_append(file, "s", values), "not valid UTF-8")
  # The native append checks too: R's conversion is not the only way in.
  expect_error(.Call(arxlib:::C_arx_append, unclass(file)$ptr, "s", c("b", "a\xffb")),
               "string 2 is not valid UTF-8")
  expect_identical(arx_read(file, "s"), "ok")
  arx_append(file, "s", iconv("\u00e9t\u00e9", "UTF-8", "latin1"))
  expect_identical(arx_read(file, "s"), c("ok", "\u00e9t\u00e9"))
})

test_that("native appends of bytes convert to the node's storage", {
  file <- local_arx_file()
  root <- arx_root(file)
  for (type in c("uint8", "int32", "bit2", "string")) arx_add_node(file, type, type)
  bytes <- as.raw(c(0, 7, 128, 255))
  expect_identical(arxlib:::arx_native_append(root, "uint8", bytes), "")
  expect_identical(arxlib:::arx_native_append(root, "int32", bytes), "")
  expect_identical(arxlib:::arx_native_append(root, "bit2", bytes), "")
  expect_identical(arx_read(file, "uint8"), c(0L, 7L, 128L, 255L))
  expect_identical(arx_read(file, "int32"), c(0L, 7L, 128L, 255L))
  expect_identical(arx_read(file, "bit2"), c(0L, 3L, 0L, 3L))
  expect_match(arxlib:::arx_native_append(root, "string", bytes), "stores strings, not numbers")
  expect_identical(arx_length(file, "string"), 0L)
})

test_that("reads outside a node or of a group are refused", {
  file <- local_arx_file()
  arx_add_node(file, "g/x", "int32")
  arx_append(file, "g/x", 1:5)
  expect_identical(arx_read(file, "g/x", start = 6), integer(0))
  expect_error(arx_read(file, "g/x", start = 5, count = 2), "elements 5 to 6 are outside node 'g/x' of 5 elements")
  expect_error(arx_read(file, "g/x", start = 7), "outside node")
  expect_error(arx_read(file, "g/x", start = 0), "start must be a whole number of at least 1")
  expect_error(arx_read(file, "g/x", count = -1), "count must be a whole number")
  # Past 2^53 (where the conversion to a 64-bit index overflowed) as well.
  for (range in list(c(1e19, NA), c(2^63, 1), c(1, 1e19)))
    expect_error(arx_read(file, "g/x", start = range[1], count = range[2]), "at most 2\\^53")
  expect_error(arxlib:::arx_native_read(arx_root(file), "g/x", start = 1e19, count = 1),
               "invalid arguments")
  expect_error(arx_read(file, "g"), "cannot read 'g': it is a group")
  expect_error(arx_length(file, "g"), "'g' is a group")
  expect_error(arx_read(file, "missing"), "no node 'missing' in container file")
})
