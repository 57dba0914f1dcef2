provided <- c("ARX_R_SEXP2Obj", "ARX_Node_Path", "ARX_Array_AppendData", "ARX_Array_ReadData",
              "ARX_SetError", "ARX_GetError")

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

test_that("ARX_Array_ReadData reads any range as bytes or packed, from disk and buffer alike", {
  file <- local_arx_file()
  root <- arx_root(file)
  set.seed(7)
  # 4.2 million values reach past one read piece of a bit2 node (1 MiB of packed bytes).
  values <- list(bit1 = sample(0:1, 5000, TRUE), bit2 = sample(0:3, 4200011, TRUE),
                 uint8 = sample(0:255, 3000, TRUE))
  for (type in names(values)) {
    arx_add_node(file, type, type)
    arx_append(file, type, values[[type]][-(1:7)])
  }
  for (type in names(values)) arx_append(file, type, values[[type]][1:7])   # stays buffered
  ranges <- list(c(1, 0), c(1, 1), c(2, 3), c(3, 9), c(4, 17), c(8, 33), c(1, 3000))
  ranges <- c(ranges, list(c(2995, 6)), list(c(4194300, 5712), c(2, 4200010)))
  for (type in names(values)) {
    stored <- c(values[[type]][-(1:7)], values[[type]][1:7])
    bits <- c(bit1 = 1L, bit2 = 2L, uint8 = 8L)[[type]]
    for (r in ranges) {
      if (r[1] + r[2] - 1 > length(stored)) next
      label <- sprintf("%s from %.0f, %.0f values", type, r[1], r[2])
      wanted <- stored[seq_len(r[2]) + r[1] - 1]
      expect_identical(as.integer(arxlib:::arx_native_read(root, type, r[1], r[2])), wanted,
                       label = label)
      if (bits < 8L) {
        packed <- arxlib:::arx_native_read(root, type, r[1], r[2], svtype = 1L)
        n_bytes <- ceiling(r[2] * bits / 8)
        expect_identical(packed[seq_len(n_bytes)], packed_bytes(wanted, bits), label = label)
        expect_true(all(packed[-seq_len(n_bytes)] == 0), label = label)   # nothing written past
      }
    }
  }
  arx_add_node(file, "int", "int32")
  arx_append(file, "int", 1:3)
  arx_add_node(file, "text", "string")
  arx_append(file, "text", "a")
  errors <- list(
    list(path = "bit2", start = 0, count = 1, error = "outside node 'bit2'"),
    list(path = "bit2", start = 4200000, count = 13, error = "elements 4200000 to 4200012"),
    list(path = "uint8", start = 1, count = 1, svtype = 1L, error = "not packed bits"),
    list(path = "int", start = 1, count = 1, error = "stores int32 numbers, not bytes"),
    list(path = "text", start = 1, count = 1, error = "stores strings, not numbers"),
    list(path = "bit2", start = 1, count = 1, svtype = 5L, error = "element type code 5"),
    list(path = "genotype", start = 1, count = 1, error = "no node 'genotype' below ''"))
  for (case in errors)
    expect_match(arxlib:::arx_native_read(root, case$path, case$start, case$count,
                                          svtype = if (is.null(case$svtype)) 6L else case$svtype),
                 case$error, fixed = TRUE, label = case$error)
})
