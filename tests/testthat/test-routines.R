test_that("the five routines and the R layer's helpers are registered, with their argument counts", {
  routines <- getDLLRegisteredRoutines("korvane")
  calls <- routines$.Call
  expect_setequal(names(calls), c("KRV_PGEN_Geno_Import", "KRV_SetJobStatus",
                                  "KRV_PGEN_Writer_Open", "KRV_PGEN_Writer_Block",
                                  "KRV_PGEN_Writer_Close", "korvane_pgen_check"))
  expect_equal(calls$korvane_pgen_check$numParameters, 4L)
  counts <- vapply(calls, function(r) r$numParameters, integer(1))
  expect_equal(counts[c("KRV_PGEN_Geno_Import", "KRV_SetJobStatus", "KRV_PGEN_Writer_Open",
                        "KRV_PGEN_Writer_Block", "KRV_PGEN_Writer_Close")],
               c(12L, 2L, 5L, 5L, 2L), ignore_attr = TRUE)
  expect_length(routines$.C, 0)
  expect_length(routines$.External, 0)
  # Symbols are resolved only through the table.
  expect_false(is.loaded("R_init_korvane", PACKAGE = "korvane"))
  expect_false(is.loaded("Init_ARX_Routines", PACKAGE = "korvane"))
  expect_error(.Call("KRV_Not_A_Routine", PACKAGE = "korvane"))
})

test_that("a routine called with the wrong number of arguments is refused", {
  expect_error(.Call("KRV_PGEN_Writer_Close", NULL, PACKAGE = "korvane"),
               "Incorrect number of arguments")
  expect_error(.Call("KRV_SetJobStatus", 1L, 2L, 3L, PACKAGE = "korvane"),
               "Incorrect number of arguments")
  expect_null(.Call("KRV_SetJobStatus", 0L, 0L, PACKAGE = "korvane"))
})

test_that("the container call table is exported under the container's own names", {
  so <- getLoadedDLLs()[["korvane"]][["path"]]
  symbols <- system2("nm", c("-D", "--defined-only", shQuote(so)), stdout = TRUE)
  names <- sub(".* ", "", symbols)
  forwarders <- grep("^ARX_", names, value = TRUE)
  expect_length(forwarders, 83)
  expect_true(all(c("ARX_R_SEXP2Obj", "ARX_Node_Path", "ARX_Array_AppendData", "ARX_SetError",
                    "ARX_GetError", "ARX_New_SpCMatrix2") %in% forwarders))
  expect_true(all(c("Init_ARX_Routines", "R_init_korvane") %in% names))
})
