provided <- c("ARX_R_SEXP2Obj", "ARX_Node_Path", "ARX_Array_AppendData", "ARX_SetError", "ARX_GetError")

test_that("all 83 routines are registered, in binding order", {
  names <- arxlib:::arx_routine_names()
  expect_length(names, 83)
  expect_false(anyDuplicated(names) > 0)
  expect_identical(names[c(1, 3, 29, 40, 57, 58, 83)],
                   c("ARX_R_SEXP2File", "ARX_R_SEXP2Obj", "ARX_Node_Path", "ARX_Array_AppendData",
                     "ARX_GetError", "ARX_SetError", "ARX_New_SpCMatrix2"))
  expect_true(all(provided %in% names))
})

test_that("each routine not provided raises its message", {
  for (name in setdiff(arxlib:::arx_routine_names(), provided)) {
    expect_error(arxlib:::arx_native_call(name),
                 sprintf("'%s' is not provided by this container library.", name), fixed = TRUE)
  }
})

test_that("the native routines report bad handles through the error store", {
  file <- local_arx_file()
  arx_add_node(file, "genotype/data", "bit2")
  root <- arx_root(file)
  not_node <- "not an arx_node object"
  cases <- list(
    list(object = 1L, path = "genotype/data", error = not_node),
    list(object = file, path = "genotype/data", error = not_node),
    list(object = structure(list(file = list(), path = ""), class = "arx_node"), path = "x", error = not_node),
    list(object = root, path = "genotype/missing", error = "no node 'genotype/missing' below ''"),
    list(object = root, path = NA_character_, error = "no node given to append to"),
    list(object = arxlib:::new_arx_node(file, "gone"), path = "x", error = "no node 'gone'")
  )
  for (case in cases) {
    expect_match(arxlib:::arx_native_append(case$object, case$path, as.raw(1)), case$error,
                 fixed = TRUE)
    # a caller passing the NULL handles on untested still sees why the lookup failed
    expect_match(arxlib:::arx_native_append(case$object, case$path, as.raw(1), check_lookups = FALSE),
                 case$error, fixed = TRUE)
  }
  expect_match(arxlib:::arx_native_append(root, "genotype/data", as.raw(1), svtype = 5L),
               "element type code 5 is not supported")
  expect_match(arxlib:::arx_native_append(root, "genotype", as.raw(1)), "it is a group")
  group <- arxlib:::new_arx_node(file, "genotype")
  expect_identical(arxlib:::arx_native_append(group, "data", as.raw(2)), "")
  expect_identical(arx_read(file, "genotype/data"), 2L)
})

test_that("the error store keeps the last message, up to 1023 characters", {
  expect_identical(arxlib:::arx_native_error_store("User interrupts!"), "User interrupts!")
  expect_identical(arxlib:::arx_native_error_store(""), "")
  long <- strrep("e", 2000)
  expect_identical(arxlib:::arx_native_error_store(long), strrep("e", 1023))
})
