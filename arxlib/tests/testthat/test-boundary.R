# Every .Call routine runs through one boundary: what the native side refuses,
# and R errors raised while native objects live, reach R as ordinary R errors,
# and the container stays usable after them.

test_that("malformed arguments given to the routines directly are R errors", {
  file <- local_arx_file()
  arx_add_node(file, "x", "uint8")
  ptr <- file$ptr
  cases <- list(
    list(C_arx_create, list(NA_character_, FALSE), "path must be a single string"),
    list(C_arx_open, list(tempfile(), NA), "readonly must be TRUE or FALSE"),
    list(C_arx_close, list(list()), "not a container file object"),
    list(C_arx_state, list(NULL), "not a container file object"),
    list(C_arx_add_node, list(ptr, "y", "uint8", "5"), "length must be a single number"),
    list(C_arx_add_node, list(ptr, "y", "bit3", NA_real_), "type must be one of"),
    list(C_arx_add_node, list(ptr, "y", "uint8", -1), "length must be NA or a whole number"),
    list(C_arx_append, list(ptr, "x", 1.5), "values must be an integer or character vector"),
    list(C_arx_read, list(ptr, "x", 0, 1), "start must be a whole number of at least 1"),
    list(C_arx_read, list(ptr, "x", 1, -1), "count must be a whole number"),
    list(C_arx_length, list(ptr, 1L), "path must be a single string"),
    list(C_arx_exists, list(ptr, NULL), "path must be a single string"),
    list(C_arx_nodes, list(NULL), "not a container file object"),
    list(C_arx_type, list(ptr, "no/such"), "no node 'no/such'"),
    list(C_arx_native_read, list(arx_root(file), "x", 1, -1, 6L), "invalid arguments"))
  for (case in cases)
    expect_error(do.call(.Call, c(list(case[[1]]), case[[2]])), case[[3]], fixed = TRUE,
                 label = case[[3]])
  arx_append(file, "x", 1:3)
  expect_identical(arx_read(file, "x"), 1:3)
})

test_that("an R error raised inside a routine comes through, and the routine's state is sound", {
  file <- local_arx_file()
  arx_add_node(file, "s", "string")
  arx_append(file, "s", c("a", NA, "b"))
  # R_GetCCallable raises for a name never registered, here from within a
  # nested call of R; an unprovided routine raises its own error.
  for (name in c("ARX_No_Such_Routine", "ARX_File_Create"))
    expect_error(arx_native_call(name), name, fixed = TRUE)
  expect_identical(arx_read(file, "s"), c("a", NA, "b"))
  expect_identical(arx_native_error_store("kept"), "kept")
})
