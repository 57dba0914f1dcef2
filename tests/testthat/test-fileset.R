# Writing a fileset never loses data: an existing fileset is replaced only on
# request and only by a complete new one; a failure, an interrupt or a full disk
# leaves it byte-identical and no temporary file behind.

tiny_set <- function() {
  list(genotype = array(c(0L, 1L, 1L, 1L, 0L, 0L,
                          0L, 2L, NA, NA, 2L, 1L), c(2, 3, 2)),
       variants = data.frame(chrom = "1", pos = c(100, 200), id = c("v1", "v2"),
                             ref = c("A", "G"), alt = c("C", "T,AC")),
       samples = c("a", "b", "c"))
}

set_paths <- function(prefix) paste0(prefix, c(".pgen", ".pvar", ".psam"))

snapshot <- function(paths) lapply(paths, file_bytes)

# Writes a fileset at prefix and returns the bytes of its three files.
existing_fileset <- function(prefix) {
  d <- tiny_set()
  write_pgen(prefix, d$genotype, d$variants, samples = d$samples, progress = FALSE)
  snapshot(set_paths(prefix))
}

# A container with two biallelic variants of three samples, as the import writes it.
small_container <- function(path) {
  f <- arxlib::arx_create(path)
  on.exit(arxlib::arx_close(f))
  for (node in c("sample.id", "variant.id", "chromosome", "allele"))
    arxlib::arx_add_node(f, node, "string")
  arxlib::arx_add_node(f, "position", "int32")
  arxlib::arx_append(f, "sample.id", c("a", "b", "c"))
  arxlib::arx_append(f, "variant.id", c("v1", "v2"))
  arxlib::arx_append(f, "chromosome", c("1", "1"))
  arxlib::arx_append(f, "allele", c("A,C", "G,T"))
  arxlib::arx_append(f, "position", c(10L, 20L))
  arxlib::arx_add_node(f, "genotype/data", "bit2")
  arxlib::arx_add_node(f, "genotype/@data", "uint8")
  arxlib::arx_append(f, "genotype/@data", c(1L, 1L))
  arxlib::arx_append(f, "genotype/data", c(0L, 1L, 1L, 1L, 0L, 0L, 1L, 0L, 0L, 0L, 1L, 1L))
  path
}

test_that("an existing fileset is replaced only with overwrite = TRUE", {
  d <- tiny_set()
  dir <- tempfile("fs-")
  dir.create(dir)
  prefix <- file.path(dir, "x")
  container <- small_container(file.path(dir, "c.arx"))
  writers <- list(
    write_pgen = function(overwrite) write_pgen(prefix, d$genotype, d$variants,
                                                samples = d$samples, progress = FALSE,
                                                overwrite = overwrite),
    pgen_export = function(overwrite) pgen_export(container, prefix, progress = FALSE,
                                                  overwrite = overwrite))
  for (name in names(writers)) {
    for (ext in c(".pgen", ".pvar", ".psam")) {
      # Any one of the three files is enough to refuse.
      unlink(set_paths(prefix))
      writeLines("old", paste0(prefix, ext))
      expect_error(writers[[name]](FALSE), sprintf("'%s' exists; use overwrite = TRUE",
                                                   paste0(prefix, ext)), fixed = TRUE,
                   info = paste(name, ext))
      expect_identical(readLines(paste0(prefix, ext)), "old")
      expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE),
                       sort(c("c.arx", paste0("x", ext))), info = paste(name, ext))
    }
    writers[[name]](TRUE)
    expect_identical(readLines(paste0(prefix, ".psam")), c("#IID", "a", "b", "c"))
    expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE),
                     c("c.arx", "x.pgen", "x.psam", "x.pvar"))
  }
})

test_that("a prefix ending in .pgen names the fileset without it", {
  d <- tiny_set()
  dir <- tempfile("fs-")
  dir.create(dir)
  write_pgen(file.path(dir, "x.pgen"), d$genotype, d$variants, progress = FALSE)
  expect_setequal(list.files(dir, all.files = TRUE, no.. = TRUE),
                  c("x.pgen", "x.pvar", "x.psam"))
  pgen_export(small_container(file.path(dir, "c.arx")), file.path(dir, "y.pgen"),
              progress = FALSE)
  expect_true(all(file.exists(set_paths(file.path(dir, "y")))))
})

test_that("a failing write over an existing fileset leaves it byte-identical", {
  d <- tiny_set()
  bad <- d$genotype
  bad[1, 3, 2] <- 3L  # variant 2 has alleles 0 to 2
  dir <- tempfile("fs-")
  dir.create(dir)
  prefix <- file.path(dir, "x")
  before <- existing_fileset(prefix)
  for (block_size in c(NA, 1)) {
    expect_error(write_pgen(prefix, bad, d$variants, samples = d$samples, progress = FALSE,
                            block_size = block_size, overwrite = TRUE),
                 "Variant 2 ('v2'), sample 3 ('c'): allele index 3 but the variant has 3 alleles.",
                 fixed = TRUE)
    expect_identical(snapshot(set_paths(prefix)), before)
    expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE),
                     c("x.pgen", "x.psam", "x.pvar"))
  }
})

test_that("a full disk leaves an existing fileset byte-identical, for both writers", {
  d <- tiny_set()
  disk <- small_disk(64)
  prefix <- file.path(disk, "x")
  before <- existing_fileset(prefix)
  container <- small_container(tempfile(fileext = ".arx"))
  on.exit(unlink(container), add = TRUE)
  # Room for the small .pvar and .psam but not for the .pgen header of many
  # variants; then no room at all.
  many <- 20000L
  variants <- data.frame(chrom = "1", pos = seq_len(many), id = paste0("v", seq_len(many)),
                         ref = "A", alt = "C")
  genotype <- array(0L, c(2, 3, many))
  for (left in c(4, 0)) {
    filler <- fill_disk(disk, left)
    expect_error(write_pgen(prefix, genotype, variants, progress = FALSE, overwrite = TRUE),
                 "No space left on device", fixed = TRUE)
    expect_identical(snapshot(set_paths(prefix)), before)
    expect_error(pgen_export(container, prefix, progress = FALSE, overwrite = TRUE),
                 "No space left on device", fixed = TRUE)
    expect_identical(snapshot(set_paths(prefix)), before)
    expect_setequal(list.files(disk, all.files = TRUE, no.. = TRUE),
                    c("x.pgen", "x.psam", "x.pvar", "filler"))
    unlink(filler)
  }
})

test_that("an interrupt reaches the caller as an interrupt, after the cleanup", {
  d <- tiny_set()
  dir <- tempfile("fs-")
  dir.create(dir)
  prefix <- file.path(dir, "x")
  before <- existing_fileset(prefix)
  samples <- korvane:::check_sample_ids(d$samples, 3L)
  pvar <- korvane:::pvar_body_lines(d$variants, 2L)
  interrupts <- list(
    signal = function(writer, first, last, whole) {
      tools::pskill(Sys.getpid(), tools::SIGINT)
      Sys.sleep(1)
    },
    # Seen by native code: the progress reporter's interrupt check.
    native = function(writer, first, last, whole) {
      log <- file(tempfile(), "w")
      on.exit(close(log))
      reporter <- .Call(korvane:::korvane_progress_start, 2, log, FALSE)
      Sys.sleep(1.1)  # the check runs once the clock has moved on a second
      tools::pskill(Sys.getpid(), tools::SIGINT)
      .Call(korvane:::korvane_progress_forward, reporter, 1)
    })
  for (name in names(interrupts)) {
    caught <- tryCatch({
      try(korvane:::write_fileset(prefix, samples, pvar, phased = FALSE, block_size = 1L,
                                  progress = FALSE, interrupts[[name]], overwrite = TRUE),
          silent = TRUE)
      "not interrupted"
    }, interrupt = function(e) "interrupt", error = function(e) conditionMessage(e))
    expect_identical(caught, "interrupt", info = name)
    expect_identical(snapshot(set_paths(prefix)), before)
    expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE),
                     c("x.pgen", "x.psam", "x.pvar"))
  }
})

test_that("a fileset that cannot be created says why", {
  d <- tiny_set()
  missing_dir <- file.path(tempfile(), "x")
  expect_error(write_pgen(missing_dir, d$genotype, d$variants, progress = FALSE),
               sprintf("Fail to create '%s.pgen': the directory '%s' does not exist.",
                       missing_dir, dirname(missing_dir)), fixed = TRUE)
  read_only <- small_disk(64, read_only = TRUE)
  expect_error(write_pgen(file.path(read_only, "x"), d$genotype, d$variants, progress = FALSE),
               sprintf("Fail to create '%s'. (Read-only file system)",
                       file.path(read_only, "x.pgen")), fixed = TRUE)
})

test_that("a .pvar written from its columns holds the bytes of its lines, and a full disk says why", {
  tables <- list(
    plain = data.frame(chrom = c("1", "1", "2"), pos = c(10, 20, 5), id = c("a", "b", "c"),
                       ref = c("A", "G", "T"), alt = c("C", "T,A", ".")),
    full = data.frame(CHROM = "1", POS = 1:3, ID = c("a", "b", "c"), REF = "A", ALT = "C",
                      QUAL = c(NA, 30.5, 1e-3), FILTER = c("PASS", NA, "q10;lowdp"),
                      INFO = c("DP=3;X", NA, "AF=0.5"), CM = c(0, 1.5, 123456.789012)))
  for (name in names(tables)) {
    lines <- korvane:::pvar_body_lines(tables[[name]], 3L)
    columns <- korvane:::pvar_body_columns(tables[[name]], 3L)
    expect_identical(attributes(lines), attributes(columns)[names(attributes(lines))], info = name)
    from_lines <- tempfile()
    from_columns <- tempfile()
    korvane:::write_text_file(c(attr(lines, "header"), lines), from_lines, "x.pvar")
    korvane:::write_text_columns(attr(columns, "header"), columns, from_columns, "x.pvar")
    expect_identical(readBin(from_columns, "raw", 1e5), readBin(from_lines, "raw", 1e5),
                     info = name)
    unlink(c(from_lines, from_columns))
  }
  many <- 20000L
  variants <- data.frame(chrom = "1", pos = seq_len(many), id = paste0("v", seq_len(many)),
                         ref = "A", alt = "C")
  columns <- korvane:::pvar_body_columns(variants, many)
  disk <- small_disk(64)
  expect_error(korvane:::write_text_columns(attr(columns, "header"), columns,
                                            file.path(disk, "x.pvar.part"), "x.pvar"),
               "Fail to write 'x.pvar' (Error writing to connection:  No space left on device).",
               fixed = TRUE)
})
