# Every failure reaches R as a condition whose class says its kind, whatever
# raised it (an R function, a helper routine, one of the writer routines or the
# import); an interrupt seen by native code arrives as R's own interrupt.

new_dir <- function() {
  dir <- tempfile("conditions-")
  dir.create(dir)
  dir
}

test_that("each kind of failure arrives with its class", {
  dir <- new_dir()
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  prefix <- file.path(dir, "x")
  calls <- array(0L, c(2L, 3L, 2L))
  variants <- data.frame(CHROM = "1", POS = c(10, 20), ID = c("a", "b"), REF = "A", ALT = "C")
  write_pgen(prefix, calls, variants, progress = FALSE)
  not_pgen <- file.path(dir, "bad")
  write_pgen(not_pgen, calls, variants, progress = FALSE)
  writeBin(as.raw(1:40), paste0(not_pgen, ".pgen"))
  cases <- list(
    list(what = "a bad argument of an R function", class = "korvane_input_error",
         run = function() write_pgen(1, calls, variants)),
    list(what = "a bad allele index", class = "korvane_input_error",
         run = function() write_pgen(file.path(dir, "y"), array(5L, c(2L, 3L, 2L)), variants,
                                     progress = FALSE)),
    list(what = "a bad argument of a helper routine", class = "korvane_input_error",
         run = function() .Call(korvane:::korvane_pgen_open, 1, 1, 1, NULL, NULL, FALSE)),
    list(what = "a writer routine's own refusal", class = "korvane_input_error",
         run = function() pgen_writer_open(file.path(dir, "z.pgen"), 0, 1)),
    list(what = "an existing fileset", class = "korvane_file_exists_error",
         run = function() write_pgen(prefix, calls, variants, progress = FALSE)),
    list(what = "an existing container", class = "korvane_file_exists_error",
         run = function() {
           file.create(file.path(dir, "c.arx"))
           pgen_import(prefix, file.path(dir, "c.arx"), verbose = FALSE)
         }),
    list(what = "a damaged .pgen read", class = "korvane_damaged_source_error",
         run = function() read_pgen(not_pgen)),
    list(what = "a damaged .pgen imported", class = "korvane_damaged_source_error",
         run = function() pgen_import(not_pgen, file.path(dir, "d.arx"), verbose = FALSE)),
    list(what = "a file the writer cannot create", class = "korvane_file_system_error",
         reason = "No such file or directory",
         run = function() pgen_writer_open(file.path(dir, "none", "w.pgen"), 1, 1)))
  for (case in cases) {
    e <- tryCatch({
      case$run()
      NULL
    }, error = identity)
    expect_s3_class(e, c(case$class, "korvane_error", "error", "condition"), exact = TRUE)
    if (!is.null(case$reason)) expect_identical(e$reason, case$reason)
  }
})

test_that("a writer failing on the file system keeps its text, with the reason", {
  skip_if_not(file.exists("/dev/full"))
  # Opened in place, as a writer opens its temporary file.
  e <- tryCatch(korvane:::open_writer("/dev/full", "/dev/full", 1L, 1L, FALSE, 2L, FALSE),
                error = identity)
  expect_s3_class(e, "korvane_file_system_error")
  expect_identical(e$reason, "No space left on device")
  expect_identical(conditionMessage(e), "Fail to write the PGEN file. (No space left on device)")
})

test_that("a failing block is a block error of its kind", {
  dir <- new_dir()
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  w <- pgen_writer_open(file.path(dir, "b.pgen"), 2, 2)
  on.exit(pgen_writer_close(w, finish = FALSE), add = TRUE)
  pgen_writer_append(w, array(0L, c(2L, 2L, 1L)), 2L)
  e <- tryCatch(pgen_writer_append(w, array(0L, c(2L, 2L, 2L)), c(2L, 2L)), error = identity)
  expect_s3_class(e, "korvane_block_error")
  expect_s3_class(e, "korvane_input_error")
  expect_identical(conditionMessage(e), "Variant 3 (variant 2 of the block): More variants than expected.")
})

test_that("an interrupt seen by native code arrives as R's interrupt", {
  log <- file(tempfile(), "w")
  on.exit(close(log))
  reporter <- .Call(korvane:::korvane_progress_start, 2, log, FALSE)
  outcome <- tryCatch({
    Sys.sleep(1.1)  # the check runs once the clock has moved on a second
    tools::pskill(Sys.getpid(), tools::SIGINT)
    .Call(korvane:::korvane_progress_forward, reporter, 1)
    "no interrupt"
  }, interrupt = function(i) "interrupt", error = function(e) "error")
  expect_identical(outcome, "interrupt")
})

# A reader of a one-variant fileset written in `dir`, closed when the calling
# test ends.
one_variant_reader <- function(dir, env = parent.frame()) {
  source <- file.path(dir, "s")
  write_pgen(source, array(0L, c(2L, 1L, 1L)),
             data.frame(CHROM = "1", POS = 1L, ID = "v", REF = "A", ALT = "C"),
             samples = "s1", progress = FALSE)
  reader <- .Call(native("korvane_pgen_open"), paste0(source, ".pgen"), 1, 1, 2L, "v", FALSE)
  withr::defer(.Call(native("korvane_pgen_close"), reader), envir = env)
  reader
}

test_that("a helper routine given a foreign external pointer refuses it", {
  dir <- new_dir()
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  writer <- pgen_writer_open(file.path(dir, "p.pgen"), 2, 1)
  on.exit(pgen_writer_close(writer, finish = FALSE), add = TRUE)
  log <- file(tempfile(), "w")
  on.exit(close(log), add = TRUE)
  progress <- .Call(korvane:::korvane_progress_start, 1, log, FALSE)
  file <- arxlib::arx_create(file.path(dir, "f.arx"))
  on.exit(arxlib::arx_close(file), add = TRUE)
  root <- arxlib::arx_root(file)
  reader <- one_variant_reader(dir)
  foreign <- list(writer = writer$ptr, progress = progress, container = unclass(file)$ptr,
                  reader = reader,
                  symbol = getNativeSymbolInfo("korvane_progress_forward", "korvane")$address)
  calls <- integer(4)
  # Each routine with a pointer argument, as function(p) of that pointer; the
  # other arguments are valid, so the pointer is the only thing to refuse.
  writer_routines <- list(
    korvane_writer_set_compact = function(p) list(p, TRUE),
    korvane_writer_base_diff_count = function(p) list(p),
    korvane_write_allele_block = function(p) list(p, calls, 0, 1, 2L, NULL, FALSE),
    korvane_write_dosage_block = function(p) list(p, matrix(0L, 2, 1), FALSE, 0, 1, 2L),
    korvane_write_container_block = function(p) list(p, root, 0, NULL, 1L, 2L))
  root_routines <- list(
    korvane_append_container_calls = function(p) list(p, reader, 1, 1, -1),
    korvane_write_container_block = function(p) list(writer$ptr, p, 0, NULL, 1L, 2L),
    korvane_write_container_block = function(p) list(writer$ptr, p, 0, 0, 1L, 2L),
    korvane_read_container_calls = function(p) list(p, array(0L, c(2L, 2L, 1L)), NULL, 1L, 1L,
                                                    2L, 2L, NULL, 1024, NULL),
    korvane_append_container_dosages = function(p) list(p, reader, 1L, 1L),
    korvane_read_container_dosages = function(p) list(p, matrix(0, 1, 1), 1L, 1L, 0L, 1L, NULL,
                                                      1024, NULL))
  progress_routines <- list(korvane_progress_forward = function(p) list(p, 1))
  reader_routines <- list(
    korvane_pgen_tracks = function(p) list(p),
    korvane_pgen_select_samples = function(p) list(p, 1L),
    korvane_pgen_read_calls = function(p) list(p, 1L, FALSE, NULL, NULL),
    korvane_pgen_read_dosages = function(p) list(p, 1L, FALSE),
    korvane_pgen_allele_count = function(p) list(list(p, integer(1), 1L, 2L, integer(1))),
    korvane_pgen_read_copies = function(p) list(list(p, integer(1), 1L, 2L, integer(1))),
    korvane_append_container_calls = function(p) list(root, p, 1, 1, -1),
    korvane_append_container_dosages = function(p) list(root, p, 1L, 1L),
    korvane_pgen_skip_phased_dosages = function(p) list(p, 1L, 1L),
    korvane_pgen_close = function(p) list(p))
  refuse <- function(routines, own) {
    for (k in seq_along(routines))
      for (kind in setdiff(names(foreign), own)) {
        args <- routines[[k]](foreign[[kind]])
        e <- tryCatch(do.call(.Call, c(list(native(names(routines)[k])), args)), error = identity)
        expect_s3_class(e, "korvane_input_error")
      }
  }
  refuse(writer_routines, "writer")
  refuse(root_routines, character())
  refuse(progress_routines, "progress")
  refuse(reader_routines, "reader")
  # The state queries answer NA for anything but a writer.
  for (kind in setdiff(names(foreign), "writer")) {
    expect_identical(.Call(native("korvane_writer_is_open"), foreign[[kind]]), NA)
    expect_identical(.Call(native("korvane_writer_written"), foreign[[kind]]), NA_integer_)
  }
})

test_that("a helper routine's count of another type is never an unclassed error; past 2^53 it is bad input", {
  dir <- new_dir()
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  log <- file(tempfile(), "w")
  on.exit(close(log), add = TRUE)
  file <- arxlib::arx_create(file.path(dir, "f.arx"))
  on.exit(arxlib::arx_close(file), add = TRUE)
  root <- arxlib::arx_root(file)
  writer <- pgen_writer_open(file.path(dir, "p.pgen"), 2, 1)
  on.exit(pgen_writer_close(writer, finish = FALSE), add = TRUE)
  progress <- function() .Call(native("korvane_progress_start"), 1, log, FALSE)
  reader <- one_variant_reader(dir)
  calls <- integer(4)
  source <- file.path(dir, "s")  # the reader's fileset
  part <- file.path(dir, "j.pgen.part")
  # Each routine as function(x) of the count in question; the other arguments are valid.
  cases <- list(
    korvane_pgen_skip_phased_dosages = function(x) list(reader, x, 1L),
    korvane_pgen_skip_phased_dosages = function(x) list(reader, 1L, x),
    korvane_append_container_dosages = function(x) list(root, reader, x, 1L),
    korvane_read_container_dosages = function(x) list(root, NULL, 1L, 1L, 0L, x, NULL, 1024, NULL),
    korvane_concat_pgen = function(x) list(paste0(source, ".pgen"), list(2L), x, part, part, NULL,
                                           NULL),
    korvane_progress_start = function(x) list(x, log, FALSE),
    korvane_progress_forward = function(x) list(progress(), x),
    korvane_pgen_open = function(x) list(file.path(dir, "p.pgen"), x, 2, NULL, NULL, FALSE),
    korvane_pgen_open = function(x) list(file.path(dir, "p.pgen"), 1, x, NULL, NULL, FALSE),
    korvane_append_container_calls = function(x) list(root, reader, x, 1, -1),
    korvane_append_container_calls = function(x) list(root, reader, 1, x, -1),
    korvane_append_container_calls = function(x) list(root, reader, 1, 1, x),
    korvane_write_allele_block = function(x) list(writer$ptr, calls, x, 1, 2L, NULL, FALSE, NULL))
  # R's own coercion of a raw vector, a list or a symbol raised an unclassed error;
  # such a value is now NA, which each routine refuses or takes as "none".
  for (k in seq_along(cases)) for (x in list(as.raw(1), list(1), quote(n), 2^64, Inf)) {
    e <- tryCatch(do.call(.Call, c(list(native(names(cases)[k])), cases[[k]](x)), quote = TRUE),
                  error = identity)
    if (is.numeric(x)) expect_s3_class(e, "korvane_input_error")
    else expect_false(inherits(e, "error") && !inherits(e, "korvane_error"))
  }
  # The length of a file-name list that is no vector at all.
  e <- tryCatch(.Call(native("korvane_publish_fileset"), dir, "x", new.env(), "a", "b", FALSE, 0),
                error = identity)
  expect_s3_class(e, "korvane_input_error")
})

test_that("the container dosage reader: a sample count the container does not store, an empty selection", {
  dir <- new_dir()
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  prefix <- file.path(dir, "d")
  write_pgen(prefix, matrix(c(0.25, 1.5), 40, 2),
             data.frame(CHROM = "1", POS = 1:2, ID = c("a", "b"), REF = "A", ALT = "C"),
             progress = FALSE)
  pgen_import(prefix, file.path(dir, "d.arx"), verbose = FALSE)
  file <- arxlib::arx_open(file.path(dir, "d.arx"))
  on.exit(arxlib::arx_close(file), add = TRUE)
  read <- function(samples, n) {
    tryCatch(.Call(native("korvane_read_container_dosages"), arxlib::arx_root(file), NULL, 1L,
                   c(1L, 1L), c(40L, 40L), n, samples, 2^20, NULL),
             error = identity)
  }
  expect_equal(read(1:2, 40L), matrix(c(0.25, 1.5)), tolerance = 1e-4)
  # A sample count the container does not store is refused before the result and
  # buffers of that count are made (they exhausted memory).
  for (samples in list(1L, NULL))
    expect_s3_class(read(samples, .Machine$integer.max), "korvane_damaged_source_error")
  # An empty selection reads nothing: it was taken for every sample, written into
  # the empty result (R's heap, which then failed).
  for (i in 1:100) {
    empty <- read(integer(), 40L)
    filler <- lapply(1:50, function(k) c(k, k))
  }
  expect_identical(dim(empty), c(0L, 1L))
})

test_that("an allocation failure is a memory error, from a writer routine and a helper", {
  if (grepl("libasan", Sys.getenv("LD_PRELOAD"), fixed = TRUE)) {
    # AddressSanitizer needs far more address space than a limited child allows:
    # under it, only the class the boundary gives a memory failure is checked.
    e <- tryCatch(korvane:::raise_failure("memory", "std::bad_alloc"), error = identity)
    expect_s3_class(e, c("korvane_memory_error", "korvane_error", "error", "condition"),
                    exact = TRUE)
    return(invisible())
  }
  # In a child process whose address space is limited to 2 GB: 2e9 samples for the
  # writer's open, a 1e12-byte read buffer for read_container().
  script <- tempfile(fileext = ".R")
  writeLines(c(
    "library(korvane)",
    "class_of <- function(expr) tryCatch({ expr; 'none' }, error = function(e) class(e)[1])",
    "prefix <- tempfile()",
    "write_pgen(prefix, array(0L, c(2, 2, 1)), data.frame(CHROM = '1', POS = 1, ID = 'v',",
    "          REF = 'A', ALT = 'C'), progress = FALSE)",
    "pgen_import(prefix, paste0(prefix, '.arx'), verbose = FALSE)",
    "cat(class_of(pgen_writer_open(tempfile(fileext = '.pgen'), 2e9, 10)),",
    "    class_of(korvane:::read_container_pieces(paste0(prefix, '.arx'), NULL, NULL, FALSE, 1e12)),",
    "    sep = '\\n')"), script)
  out <- system(sprintf("ulimit -v 2000000; R_LIBS=%s %s --vanilla %s",
                        shQuote(paste(.libPaths(), collapse = ":")),
                        shQuote(file.path(R.home("bin"), "Rscript")), shQuote(script)),
                intern = TRUE)
  expect_identical(out, c("korvane_memory_error", "korvane_memory_error"))
})

test_that("the import's own failures reach the caller classed", {
  dir <- new_dir()
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  prefix <- file.path(dir, "x")
  small_fileset(prefix)
  pvar <- readLines(paste0(prefix, ".pvar"))
  fields <- strsplit(pvar[3], "\t")[[1]]
  fields[5] <- paste(alt_allele_names[1:127], collapse = ",")  # 128 alleles
  pvar[3] <- paste(fields, collapse = "\t")
  writeLines(pvar, paste0(prefix, ".pvar"))
  e <- tryCatch(pgen_import(prefix, file.path(dir, "out.arx"), verbose = FALSE),
                error = identity)
  expect_s3_class(e, "korvane_input_error")
  # The writer routine's refusal of an unwritten variant, through write_pgen()'s writer.
  w <- pgen_writer_open(file.path(dir, "short.pgen"), 1, 2)
  pgen_writer_append(w, array(0L, c(2L, 1L, 1L)), 2L)
  e <- tryCatch(pgen_writer_close(w), error = identity)
  expect_s3_class(e, "korvane_input_error")
  expect_identical(conditionMessage(e), "Fewer variants than expected.")
  pgen_writer_close(w, finish = FALSE)
})

test_that("arguments the R functions passed on unchecked are refused as bad input", {
  dir <- new_dir()
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  prefix <- file.path(dir, "x")
  calls <- array(0L, c(2L, 3L, 1L))
  variants <- data.frame(CHROM = "1", POS = 10, ID = "a", REF = "A", ALT = "C")
  write_pgen(prefix, calls, variants, progress = FALSE)
  pgen_import(prefix, file.path(dir, "x.arx"), verbose = FALSE)
  not_text <- paste0(dir, "/\xff\xfe")  # file.path() itself refuses to translate it
  cases <- list(
    function() write_pgen(file.path(dir, "y"), calls, variants, progress = FALSE, compact = NA),
    function() write_pgen(file.path(dir, "y"), calls, variants, progress = FALSE, compact = 1:2),
    function() pgen_export(file.path(dir, "x.arx"), file.path(dir, "e"), progress = FALSE,
                           compact = NULL),
    function() write_pgen(not_text, calls, variants, progress = FALSE),
    function() pgen_writer_open(paste0(not_text, ".pgen"), 3, 1),
    function() pgen_import(prefix, not_text, verbose = FALSE),
    function() pgen_export(file.path(dir, "x.arx"), not_text, progress = FALSE),
    function() write_pvar_table(variants, not_text),
    function() write_psam_table(data.frame(IID = "a"), not_text))
  for (run in cases) expect_s3_class(tryCatch(run(), error = identity), "korvane_input_error")
  expect_false(any(grepl("^[ye]\\.|\xff", list.files(dir, all.files = TRUE), useBytes = TRUE)))
})
