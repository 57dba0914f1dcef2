# The import under faults and hostile input: the native loop's edge cases, and
# pgen_import() on damaged sources, full disks, interrupts and clashing paths.

test_that("allele counts below 2 with zero samples append one empty plane each", {
  # The allele buffer of zero samples has no storage; clearing it must not touch it.
  for (alleles in list(0L, 1L, c(1L, 0L, 2L))) {
    path <- tempfile(fileext = ".arx")
    import_native(alleles, rep(list(list(integer())), length(alleles)), path = path)
    got <- read_genotype_nodes(path)
    expect_equal(got$planes, rep(1L, length(alleles)))
    expect_length(got$data, 0)
  }
})

test_that("a progress connection closed by the import's calls gets no further line", {
  log <- tempfile()
  other <- tempfile()
  held <- new.env()
  held$con <- file(log, "w")
  # On the last variant, close the progress connection and open another one,
  # which R may give the freed number and memory.
  close_progress <- bquote({
    if (variant == 3L) {
      close(get("con", .(held)))
      assign("other", file(.(other), "w"), .(held))
    }
    2L
  })
  import_native(rep(2L, 3), rep(list(list(c(1L, 0L))), 3), samples = 2L,
                nallele_call = close_progress, progress = held$con)
  close(held$other)
  expect_equal(readLines(log), sprintf("[%s]  0%%, ETC: ---", strrep(".", 50)))
  expect_length(readLines(other), 0)
})

# ---- pgen_import() ---------------------------------------------------------------

local_fileset <- function(env = parent.frame(), ...) {
  dir <- tempfile("faults-")
  dir.create(dir)
  withr::defer(unlink(dir, recursive = TRUE), envir = env)
  prefix <- file.path(dir, "x")
  small_fileset(prefix, ...)
  prefix
}

leftovers <- function(dir) list.files(dir, pattern = "\\.part$", all.files = TRUE)

test_that("a container path that is one of the source files is refused, the source kept", {
  prefix <- local_fileset()
  before <- lapply(paste0(prefix, c(".pgen", ".pvar", ".psam")), file_bytes)
  for (target in paste0(prefix, c(".pgen", ".pvar", ".psam")))
    expect_error(pgen_import(prefix, target, overwrite = TRUE, verbose = FALSE),
                 "is one of the files of the fileset", fixed = TRUE)
  # Also when reached through a link to its directory.
  link <- tempfile("link-")
  file.symlink(dirname(prefix), link)
  on.exit(unlink(link))
  expect_error(pgen_import(prefix, file.path(link, "x.pgen"), overwrite = TRUE, verbose = FALSE),
               "is one of the files of the fileset", fixed = TRUE)
  expect_identical(lapply(paste0(prefix, c(".pgen", ".pvar", ".psam")), file_bytes), before)
  expect_error(pgen_import(prefix, file.path(dirname(prefix), "no", "x.arx"), verbose = FALSE),
               "The directory of '.*x\\.arx' does not exist\\.")
})

test_that("a container name too long for its temporary file is a file-system error naming it", {
  prefix <- local_fileset()
  # A name of 250 bytes fits the directory, its temporary name (a dot, a random
  # part and ".part" more) does not; in a directory whose path is near the
  # system's limit, the temporary path itself is too long for R.
  deep <- dirname(prefix)
  while (nchar(deep) < 3900) {
    deep <- file.path(deep, strrep("d", 100))
    dir.create(deep)
  }
  targets <- c(file.path(dirname(prefix), paste0(strrep("c", 246), ".arx")),
               file.path(deep, paste0(strrep("c", 4090 - nchar(deep) - 5), ".arx")))
  for (target in targets) {
    err <- expect_error(pgen_import(prefix, target, verbose = FALSE), class = "korvane_file_system_error")
    expect_true(startsWith(conditionMessage(err), sprintf("Cannot create the container '%s'", target)))
    expect_false(is.na(err$reason))
    expect_length(leftovers(dirname(target)), 0)
  }
})

test_that("a failed import leaves no container, and overwrite keeps the old one until done", {
  prefix <- local_fileset()
  dir <- dirname(prefix)
  target <- file.path(dir, "out.arx")
  pgen_import(prefix, target, verbose = FALSE)
  old <- file_bytes(target)
  # A source whose record bytes fail while reading (the index is intact).
  bytes <- file_bytes(paste0(prefix, ".pgen"))
  bad <- file.path(dir, "bad")
  file.copy(paste0(prefix, c(".pvar", ".psam")), paste0(bad, c(".pvar", ".psam")))
  bytes[29] <- as.raw(0xff)  # variant 2's record, a one-byte difflist: now a broken length
  writeBin(bytes, paste0(bad, ".pgen"))
  err <- expect_error(pgen_import(bad, target, overwrite = TRUE, verbose = FALSE))
  expect_match(conditionMessage(err), "'.*bad\\.pgen' is damaged at variant 2 ")
  expect_s3_class(err, "korvane_damaged_source_error")
  expect_identical(file_bytes(target), old)
  expect_error(pgen_import(bad, file.path(dir, "new.arx"), verbose = FALSE))
  expect_false(file.exists(file.path(dir, "new.arx")))
  expect_length(leftovers(dir), 0)
})

test_that("damaged or mismatched .pgen files are refused with what is wrong", {
  prefix <- local_fileset()
  dir <- dirname(prefix)
  good <- file_bytes(paste0(prefix, ".pgen"))
  n <- length(good)
  poke <- function(at, value) { b <- good; b[at] <- as.raw(value); b }
  cases <- list(
    list(bytes = good[1:2], message = "is truncated: it has 2 bytes"),
    list(bytes = good[1:11], message = "fewer than the 12 of a PGEN header"),
    list(bytes = good[1:16], message = "is truncated: its header needs 20 bytes"),
    list(bytes = good[-n], message = "is truncated: its variant index adds up to"),
    list(bytes = c(good, as.raw(0)), message = "is damaged: its variant index adds up to"),
    list(bytes = poke(1, 0x6d), message = "does not start with the bytes 0x6c 0x1b"),
    list(bytes = poke(3, 0x02), message = "has storage mode 0x02"),
    list(bytes = poke(4, 5), message = "has 5 variants in its header, but the .pvar file lists 4"),
    list(bytes = poke(8, 6), message = "has 6 samples in its header, but the .psam file lists 5"),
    list(bytes = poke(12, 0x4f), message = "unknown control byte 0x4f"),
    list(bytes = poke(13, 0), message = "block 1 of its variant index starts at byte 0"),
    list(bytes = poke(23, 0x7f), message = "the record of variant 1 takes 127 bytes"),
    list(bytes = poke(21, 0x50), message = "variant 2 has the reserved record type 5"),
    list(bytes = poke(21, 0x72), message = "first variant is stored relative to a previous one"),
    list(bytes = poke(22, 0x08), message = "variant 3 has a multiallelic track but 2 alleles"))
  for (case in cases) {
    writeBin(case$bytes, paste0(prefix, ".pgen"))
    target <- file.path(dir, "out.arx")
    expect_error(pgen_import(prefix, target, verbose = FALSE), case$message, fixed = TRUE)
    expect_false(file.exists(target))
  }
})

test_that("an interrupt reaches the caller as an interrupt, after the cleanup", {
  # An import of some seconds (a million variants of one sample), interrupted from
  # another process while it runs (the import checks for interrupts once the clock
  # moved on).
  prefix <- local_fileset(samples = 1L, variants = 1000000L)
  target <- file.path(dirname(prefix), "out.arx")
  log <- tempfile()
  con <- file(log, "w")
  system2("sh", c("-c", shQuote(sprintf("sleep 1.5; kill -INT %d", Sys.getpid()))), wait = FALSE)
  outcome <- tryCatch({
    try(pgen_import(prefix, target, progress = con, verbose = FALSE), silent = TRUE)
    "swallowed"
  }, interrupt = function(i) "interrupt")
  close(con)
  expect_equal(outcome, "interrupt")
  expect_false(file.exists(target))
  expect_length(leftovers(dirname(prefix)), 0)
})

test_that("more than 127 alleles fail with the variant named and its allele count", {
  prefix <- local_fileset()
  pvar <- readLines(paste0(prefix, ".pvar"))
  fields <- strsplit(pvar[3], "\t")[[1]]
  fields[5] <- paste(alt_allele_names[1:127], collapse = ",")  # 128 alleles
  pvar[3] <- paste(fields, collapse = "\t")
  writeLines(pvar, paste0(prefix, ".pvar"))
  expect_error(pgen_import(prefix, file.path(dirname(prefix), "out.arx"), verbose = FALSE),
               "variant 2 ('rs2') has 128 alleles; the container stores at most 127 alleles per variant",
               fixed = TRUE)
})

test_that("a container of no variant is refused by export, saying why", {
  prefix <- local_fileset()
  target <- file.path(dirname(prefix), "none.arx")
  pgen_import(prefix, target, count = 0, verbose = FALSE)
  expect_error(pgen_export(target, file.path(dirname(prefix), "back"), progress = FALSE),
               "holds no variant (an import of count = 0 makes such a container)", fixed = TRUE)
})

test_that("an import onto a full disk fails cleanly, leaves nothing and R exits normally", {
  # The container's planes are compressed: 3,000 variants of random calls still take
  # about 2.5 MB, well past the 1 MiB left on the disk.
  prefix <- local_fileset(samples = 2000L, variants = 3000L)
  run <- run_on_full_disk(sprintf('
    target <- file.path(dir, "x.arx")
    failure <- tryCatch({
      korvane::pgen_import(%s, target, verbose = FALSE)
      NULL
    }, error = conditionMessage)
    list(failure = failure, left = list.files(dir, all.files = TRUE, no.. = TRUE))
  ', deparse(prefix)))
  expect_equal(run$status, 0L, info = paste(run$output, collapse = "\n"))
  expect_match(run$value$failure, "No space left on device|File too large")
  expect_length(run$value$left, 0)
})

test_that("an import onto a disk too full to create the container leaves no part file", {
  prefix <- local_fileset()
  run <- run_on_full_disk(sprintf('
    filler <- file.path(dir, "filler")
    system2("dd", c("if=/dev/zero", paste0("of=", filler), "bs=4096", "count=1000"),
            stdout = FALSE, stderr = FALSE)
    failure <- tryCatch({
      korvane::pgen_import(%s, file.path(dir, "x.arx"), verbose = FALSE)
      NULL
    }, error = conditionMessage)
    list(failure = failure, left = setdiff(list.files(dir, all.files = TRUE, no.. = TRUE), "filler"))
  ', deparse(prefix)))
  expect_equal(run$status, 0L, info = paste(run$output, collapse = "\n"))
  expect_match(run$value$failure, "No space left on device|File too large")
  expect_length(run$value$left, 0)
})
