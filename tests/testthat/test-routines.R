test_that("the five routines and the R layer's helpers are registered, with their argument counts", {
  routines <- getDLLRegisteredRoutines("korvane")
  calls <- routines$.Call
  helpers <- c(korvane_writer_is_open = 1L, korvane_writer_written = 1L,
               korvane_routine_failure = 0L,
               korvane_writer_set_compact = 2L, korvane_writer_base_diff_count = 1L,
               korvane_writer_set_dosage = 2L, korvane_has_fractional_dosage = 1L,
               korvane_write_allele_block = 8L, korvane_write_dosage_block = 7L,
               korvane_container_plane_counts = 1L,
               korvane_pgen_open = 6L, korvane_pgen_close = 1L, korvane_pgen_tracks = 1L,
               korvane_pgen_select_samples = 2L, korvane_pgen_read_calls = 5L,
               korvane_pgen_read_dosages = 3L, korvane_pgen_allele_count = 1L,
               korvane_pgen_read_copies = 1L,
               korvane_append_container_calls = 5L, korvane_progress_start = 3L,
               korvane_progress_forward = 2L, korvane_write_container_block = 6L,
               korvane_read_container_calls = 10L, korvane_append_container_dosages = 4L,
               korvane_pgen_skip_phased_dosages = 3L, korvane_write_container_dosage_block = 9L,
               korvane_read_container_dosages = 9L, korvane_temporary_stem = 1L,
               korvane_publish_file = 4L, korvane_publish_fileset = 7L,
               korvane_recover_prefix = 3L, korvane_concat_pgen = 7L,
               korvane_scan_pvar = 3L, korvane_write_joined_pvar = 5L)
  expect_setequal(names(calls), c("KRV_PGEN_Geno_Import", "KRV_SetJobStatus",
                                  "KRV_PGEN_Writer_Open", "KRV_PGEN_Writer_Block",
                                  "KRV_PGEN_Writer_Close", names(helpers)))
  expect_equal(vapply(calls[names(helpers)], function(r) r$numParameters, integer(1)), helpers,
               ignore_attr = TRUE)
  expect_false(any(startsWith(names(helpers), "KRV_")))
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

test_that("the library exports only its routines, the call table, the progress reporter and the exception", {
  so <- getLoadedDLLs()[["korvane"]][["path"]]
  symbols <- system2("nm", c("-D", "--defined-only", "-C", shQuote(so)), stdout = TRUE)
  names <- sub("^[0-9a-f]+ [A-Za-z] ", "", symbols)
  others <- names[!startsWith(names, "ARX_")]
  expect_setequal(unique(others), c(
    "KRV_PGEN_Geno_Import", "KRV_SetJobStatus", "KRV_PGEN_Writer_Open", "KRV_PGEN_Writer_Block",
    "KRV_PGEN_Writer_Close", "R_init_korvane", "Init_ARX_Routines",
    grep("^korvane::CProgress::", others, value = TRUE),
    grep("^(typeinfo for |typeinfo name for |vtable for )?ArxKit::ErrArxKit", others, value = TRUE)))
  expect_true(all(c("korvane::CProgress::CProgress()", "korvane::CProgress::Forward(long)",
                    "ArxKit::ErrArxKit::ErrArxKit(char const*, ...)") %in% others))
  expect_false(any(grepl("PgenWriter|errorMessage|std::", others)))
})
