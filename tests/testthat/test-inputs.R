# The inputs users hold as they hold them: data.table and tibble tables, numeric
# IDs, haploid calls by sex and chromosome, genio's matrix layout, positions
# written as 1e+05, and the messages of the small mistakes.

fileset_files <- function(prefix) paste0(prefix, c(".pgen", ".pvar", ".psam"))

fileset_bytes <- function(prefix) lapply(fileset_files(prefix), file_bytes)

# PLINK 2's decoded GT fields, samples in columns.
plink2_calls <- function(prefix) {
  out <- tempfile("vcf_")
  log <- suppressWarnings(system2(plink2_binary(), c("--pfile", prefix, "--export", "vcf",
                                                     "--out", out, "--threads", "1"),
                                  stdout = TRUE, stderr = TRUE))
  if (!is.null(attr(log, "status"))) stop("PLINK 2 failed:\n", paste(log, collapse = "\n"))
  lines <- readLines(paste0(out, ".vcf"))
  body <- strsplit(lines[!startsWith(lines, "##")], "\t", fixed = TRUE)
  calls <- do.call(rbind, lapply(body[-1L], function(x) x[-(1:9)]))
  dimnames(calls) <- list(vapply(body[-1L], `[`, "", 3L), body[[1L]][-(1:9)])
  calls
}

test_that("data.table, tibble and data.frame tables write the same files", {
  skip_if_not_installed("data.table")
  skip_if_not_installed("tibble")
  variants <- data.frame(CHROM = "1", POS = c(100, 200), ID = c("v1", "v2"), REF = "A",
                         ALT = c("C", "G"), QUAL = c(30, NA), CM = c(0.1, 0.2))
  samples <- data.frame(FID = "f", IID = c("a", "b", "c"), SEX = c(1, 2, NA), pheno = 1:3)
  genotype <- array(c(0L, 1L, 1L, 1L, 0L, 0L, 1L, 0L, 0L, 0L, 1L, 1L), c(2, 3, 2))
  forms <- list(data.frame = identity, data.table = data.table::as.data.table,
                tibble = tibble::as_tibble)
  written <- lapply(forms, function(as_form) {
    prefix <- tempfile("form_")
    write_pgen(prefix, genotype, as_form(variants), as_form(samples), progress = FALSE)
    write_pvar_table(as_form(variants), paste0(prefix, ".table.pvar"))
    write_psam_table(as_form(samples), paste0(prefix, ".table.psam"))
    c(fileset_bytes(prefix), lapply(paste0(prefix, c(".table.pvar", ".table.psam")), file_bytes))
  })
  for (form in names(forms)[-1L]) expect_identical(written[[form]], written$data.frame, info = form)
  # What is read back is a plain data frame.
  prefix <- tempfile("form_")
  write_pgen(prefix, genotype, data.table::as.data.table(variants), progress = FALSE)
  expect_identical(class(read_pvar_table(paste0(prefix, ".pvar"))), "data.frame")
})

test_that("whole numbers are IDs, written in full; 0 and NA are unknown parents", {
  genotype <- array(0L, c(2, 3, 1))
  variants <- data.frame(CHROM = 1, POS = 1e5, ID = 1e5, REF = "A", ALT = "C")
  cases <- list(
    # gaston's @ped and bigsnpr's $fam hold integer families and parents.
    list(data.frame(FID = 1:3, IID = c(1001, 1002, 100000), PAT = c(0L, 0L, 1001L),
                    MAT = c(0L, NA, 0L)),
         c("#FID\tIID\tPAT\tMAT", "1\t1001\t0\t0", "2\t1002\t0\t0", "3\t100000\t1001\t0")),
    list(c(1e5, 2e5, 3e5), c("#IID", "100000", "200000", "300000")),
    list(data.frame(IID = c(7, 8, 9), FID = factor(c("a", "b", "c"))),
         c("#FID\tIID", "a\t7", "b\t8", "c\t9"))
  )
  for (case in cases) {
    prefix <- tempfile("ids_")
    write_pgen(prefix, genotype, variants, case[[1]], progress = FALSE)
    expect_identical(readLines(paste0(prefix, ".psam")), case[[2]])
    expect_identical(readLines(paste0(prefix, ".pvar"))[2], "1\t100000\t100000\tA\tC")
  }
  refused <- list(
    list(data.frame(FID = c(1, 1.5, 2), IID = c("a", "b", "c")),
         "Column 'FID' of 'samples' should hold character strings or whole numbers: sample 2 has 1.5."),
    list(data.frame(IID = c("a", "b", "c"), PAT = c(0, Inf, 0)),
         "Column 'PAT' of 'samples' should hold character strings or whole numbers: sample 2 has Inf."),
    list(data.frame(IID = c(1, 0, 2)), "Sample 2 has the IID '0'"),
    list(data.frame(IID = c(1, 2, 3), MAT = as.complex(1:3)),
         "Column 'MAT' of 'samples' should hold character strings or whole numbers.")
  )
  prefix <- tempfile("ids_")
  for (case in refused) {
    expect_error(write_pgen(prefix, genotype, variants, case[[1]], progress = FALSE), case[[2]],
                 fixed = TRUE)
    expect_false(any(file.exists(fileset_files(prefix))))
  }
})

# Three samples (a male, a female, one of unknown sex) on every kind of chromosome.
haploid_set <- function() {
  variants <- data.frame(CHROM = c("X", "X", "X", "Y", "MT", "MT", "1", "XY"),
                         POS = c(5e6, 1e5, 156e6, 3e6, 100, 200, 500, 600),
                         ID = paste0("v", 1:8), REF = "A",
                         ALT = c("C", "C", "C", "C", "C", "G,T", "C", "C"))
  samples <- data.frame(IID = c("m", "f", "u"), SEX = c("M", "F", NA))
  calls <- list(  # per variant: the calls of m, f and u, and what PLINK 2 prints
    list(c(1, NA, 0, 1, NA, 0), c("1", "0/1", "./.")),     # X outside the PARs
    list(c(0, 1, 1, 1, 0, 0), c("0/1", "1/1", "0/0")),     # PAR1 (hg38)
    list(c(0, 1, NA, 1, 0, 1), c("0/1", "./.", "0/1")),    # PAR2
    list(c(NA, 1, 0, NA, 1, 1), c("1", "0", "1")),         # Y: every sample haploid
    list(c(1, 1, 0, NA, NA, NA), c("1", "0", ".")),        # MT: every sample haploid
    list(c(2, NA, NA, 1, 2, 2), c("2", "1", "2")),         # MT, three alleles
    list(c(1, NA, 0, 1, 1, 1), c("./.", "0/1", "1/1")),    # an autosome
    list(c(0, 1, NA, 1, 1, 1), c("0/1", "./.", "1/1"))     # XY: diploid
  )
  genotype <- array(as.integer(unlist(lapply(calls, `[[`, 1L))), c(2, 3, length(calls)))
  expected <- do.call(rbind, lapply(calls, `[[`, 2L))
  dimnames(expected) <- list(variants$ID, samples$IID)
  list(genotype = genotype, variants = variants, samples = samples, expected = expected)
}

test_that("haploid calls follow the sample's sex and the chromosome, as PLINK 2 prints them", {
  h <- haploid_set()
  as_raw <- function(g) {
    g[is.na(g)] <- 255L
    array(as.raw(g), dim(g))
  }
  forms <- list(
    list(name = "integer", genotype = h$genotype),
    list(name = "double", genotype = h$genotype + 0),
    list(name = "raw", genotype = as_raw(h$genotype)),
    list(name = "blocks of 3", genotype = h$genotype, block_size = 3),
    list(name = "phased", genotype = h$genotype, phase = matrix(TRUE, 3, 8))
  )
  for (form in forms) {
    prefix <- tempfile("haploid_")
    expect_warning(
      write_pgen(prefix, form$genotype, h$variants, h$samples, phase = form$phase,
                 block_size = if (is.null(form$block_size)) NA else form$block_size,
                 build = "hg38", progress = FALSE),
      "4 calls with one missing allele were written as missing", fixed = TRUE)
    calls <- plink2_calls(prefix)
    # Phased heterozygous calls print with "|".
    expect_identical(gsub("|", "/", calls, fixed = TRUE), h$expected, info = form$name)
  }
})

test_that("a dosage of 1 at a haploid position is the ALT call, 2 the same call", {
  h <- haploid_set()
  keep <- c(1:5, 7:8)
  dosage <- matrix(c(1, 1, 0,   # X outside the PARs: m haploid ALT, f heterozygous
                     1, 2, 0,   # PAR1
                     2, NA, 1,  # PAR2 (PLINK 2 prints a male's homozygous X call haploid)
                     1, 0, 2,   # Y
                     2, 0, NA,  # MT
                     NA, 1, 2,  # autosome
                     1, NA, 2), nrow = 3)
  expected <- matrix(c("1", "0/1", "0/0", "0/1", "1/1", "0/0", "1", "./.", "0/1",
                       "1", "0", "1", "1", "0", ".", "./.", "0/1", "1/1",
                       "0/1", "./.", "1/1"), 7, 3, byrow = TRUE,
                     dimnames = list(h$variants$ID[keep], h$samples$IID))
  for (in_rows in c(FALSE, TRUE)) {
    prefix <- tempfile("haploid_dosage_")
    write_pgen(prefix, if (in_rows) t(dosage) else dosage, h$variants[keep, ], h$samples,
               variants_in_rows = in_rows, build = "hg38", progress = FALSE)
    expect_identical(plink2_calls(prefix), expected, info = in_rows)
  }
})

test_that("the haploid switch, the build and heterozygous haploid calls", {
  h <- haploid_set()
  write_calls <- function(..., genotype = h$genotype, variants = h$variants,
                          samples = h$samples) {
    prefix <- tempfile("haploid_")
    suppressWarnings(write_pgen(prefix, genotype, variants, samples, progress = FALSE, ...))
    plink2_calls(prefix)
  }
  # FALSE: every call diploid, half-missing ones missing; TRUE: every half call haploid.
  diploid <- write_calls(haploid = FALSE)
  expect_identical(diploid[c("v1", "v4"), "m"], c(v1 = ".", v4 = "."))  # missing, haploid
  expect_identical(write_calls(haploid = TRUE)["v7", "m"], "1/1")
  # Without SEX there is no rule unless asked for.
  expect_identical(write_calls(samples = h$samples["IID"])["v5", "f"], ".")
  # hg19's PAR1 ends before 2740000, hg38's after it.
  het <- h$genotype[, , 2, drop = FALSE]
  x <- data.frame(CHROM = "X", POS = 2740000, ID = "x1", REF = "A", ALT = "C")
  expect_identical(write_calls(genotype = het, variants = x, build = "hg38")[1, "m"], "0/1")
  refused <- list(
    list(list(build = "hg19", genotype = het, variants = x),
         "Variant 1 ('x1'), sample 1 ('m'): the call 0/1 is heterozygous, but this sample's calls are haploid here"),
    list(list(build = "none", genotype = het, variants = x), "the call 0/1 is heterozygous"),
    list(list(build = "hg38", genotype = {g <- h$genotype; g[, 2, 4] <- c(0L, 1L); g}),
         "Variant 4 ('v4'), sample 2 ('f'): the call 0/1 is heterozygous"),
    list(list(build = "hg38", genotype = {g <- h$genotype; g[, 1, 6] <- c(1L, 2L); g}),
         "Variant 6 ('v6'), sample 1 ('m'): the call 1/2 is heterozygous"),
    list(list(), "'build' should name the genome build"),
    list(list(build = "hg37"), "'build' should be one of \"hg19\" (GRCh37), \"hg38\" (GRCh38)"),
    list(list(haploid = "yes", build = "hg38"), "'haploid' should be \"auto\", TRUE or FALSE.")
  )
  prefix <- tempfile("haploid_")
  for (case in refused) {
    args <- list(prefix = prefix, genotype = h$genotype, variants = h$variants,
                 samples = h$samples, progress = FALSE)
    args[names(case[[1]])] <- case[[1]]
    expect_error(do.call(write_pgen, args), case[[2]], fixed = TRUE, class = "korvane_input_error")
    expect_false(any(file.exists(fileset_files(prefix))))
  }
  # Every sample female: no X rule, so no build is needed.
  expect_silent(write_pgen(tempfile(), h$genotype[, 2, 1:2, drop = FALSE], h$variants[1:2, ],
                           data.frame(IID = "f", SEX = 2), progress = FALSE))
})

test_that("the block writer counts the half calls it writes as missing", {
  path <- tempfile(fileext = ".pgen")
  w <- pgen_writer_open(path, 3, 2)
  on.exit(pgen_writer_close(w, finish = FALSE))
  blocks <- list(list(c(0L, NA, NA, 1L, 0L, 0L), 0), list(c(NA, NA, 0L, 0L, 1L, 1L), NULL))
  for (block in blocks) {
    if (is.null(block[[2]])) expect_silent(pgen_writer_append(w, block[[1]], 2L))
    else expect_warning(pgen_writer_append(w, block[[1]], 2L),
                        "2 calls with one missing allele were written as missing")
  }
  haploid <- pgen_writer_open(tempfile(), 3, 1)
  expect_silent(pgen_writer_append(haploid, blocks[[1]][[1]], 2L, haploid = TRUE))
  pgen_writer_close(haploid, finish = FALSE)
})

test_that("a dosage matrix in genio's layout is taken by its dimnames", {
  variants <- data.frame(CHROM = "1", POS = 1:3, ID = c("v1", "v2", "v3"), REF = "A", ALT = "C")
  by_sample <- matrix(c(0L, 1L, 2L, 1L, 1L, 0L, 2L, NA, 0L), 3,
                      dimnames = list(c("s1", "s2", "s3"), NULL))
  genio <- t(by_sample)
  dimnames(genio) <- list(variants$ID, c("s1", "s2", "s3"))
  reference <- tempfile("genio_")
  write_pgen(reference, by_sample, variants, progress = FALSE)
  cases <- list(
    list(genio, list()),                              # rows named by the variant IDs
    list(genio, list(variants_in_rows = TRUE)),
    list(t(genio), list()),                           # columns named by the variant IDs
    list(t(genio), list(variants_in_rows = FALSE))
  )
  for (case in cases) {
    prefix <- tempfile("genio_")
    do.call(write_pgen, c(list(prefix, case[[1]], variants, progress = FALSE), case[[2]]))
    expect_identical(fileset_bytes(prefix), fileset_bytes(reference))
  }
  expect_error(write_pgen(tempfile(), genio, variants, variants_in_rows = FALSE, progress = FALSE),
               paste("The row names of 'genotype' are the variant IDs of 'variants', but",
                     "variants_in_rows = FALSE says its variants are in columns"), fixed = TRUE)
  expect_error(write_pgen(tempfile(), t(genio), variants, variants_in_rows = TRUE, progress = FALSE),
               "The column names of 'genotype' are the variant IDs", fixed = TRUE)
})

test_that("positions such as 1e+05 read as the numbers they are; others name line and value", {
  dir <- withr::local_tempdir()
  bim <- function(positions) {
    path <- tempfile(tmpdir = dir, fileext = ".bim")
    writeLines(sprintf("1\trs%d\t0\t%s\tA\tC", seq_along(positions), positions), path)
    path
  }
  expect_identical(read_pvar_table(bim(c("1e+05", "200", "2.5e6", "1E3")))$POS,
                   c(100000L, 200L, 2500000L, 1000L))
  pvar <- file.path(dir, "x.pvar")
  writeLines(c("##source=x", "#CHROM\tPOS\tID\tREF\tALT", "1\t1e+05\tv1\tA\tC"), pvar)
  expect_identical(read_pvar_table(pvar)$POS, 100000L)
  refused <- list(list(c("100", "2.5"), "line 2 has '2.5'"),
                  list(c("1e+05", "abc"), "line 2 has 'abc'"),
                  list(c("-1", "5"), "line 1 has '-1'"),
                  list(c("1", "3e9"), "line 2 has '3e+09'"),
                  list(c("1", "1.5e0"), "line 2 has '1.5'"))
  for (case in refused)
    expect_error(read_pvar_table(bim(case[[1]])), case[[2]], fixed = TRUE)
  # A PLINK 1 fileset whose .bim R wrote that way reads and imports whole.
  prefix <- file.path(dir, "sci")
  write_pgen(prefix, array(c(0L, 1L, 1L, 1L), c(2, 1, 2)),
             data.frame(CHROM = "1", POS = c(1e5, 2e5), ID = c("a", "b"), REF = "A", ALT = "C"),
             "s1", progress = FALSE)
  log <- system2(plink2_binary(), c("--pfile", prefix, "--make-bed", "--out", prefix,
                                    "--threads", "1"), stdout = TRUE, stderr = TRUE)
  expect_null(attr(log, "status"))
  bim <- utils::read.table(paste0(prefix, ".bim"))
  bim$V4 <- as.numeric(bim$V4)  # as bigsnpr's positions are
  utils::write.table(bim, paste0(prefix, ".bim"), quote = FALSE, sep = "\t", row.names = FALSE,
                     col.names = FALSE)
  expect_match(readLines(paste0(prefix, ".bim"))[1], "\t1e\\+05\t")
  expect_identical(read_pgen(paste0(prefix, ".bed"))$variants$POS, c(100000L, 200000L))
  container <- file.path(dir, "sci.arx")
  pgen_import(paste0(prefix, ".bed"), container, progress = FALSE)
  expect_identical(read_container(container)$variants$POS, c(100000L, 200000L))
  expect_error(read_pvar_table(pvar_bad <- {
    writeLines(c("#CHROM\tPOS\tID\tREF\tALT", "1\t10\tv1\tA\tC", "1\tx\tv2\tA\tC"), pvar)
    pvar
  }), "Column POS of '.*' should hold whole numbers from 0 to 2147483647: line 3 has 'x'.")
})

test_that("the small mistakes are named with their numbers", {
  path <- tempfile(fileext = ".pgen")
  w <- pgen_writer_open(path, 2, 3, max_alleles = 3)
  on.exit(pgen_writer_close(w, finish = FALSE))
  cases <- list(
    list(array(0L, c(2, 2, 2)), 2L,
         "'allele_counts' has 1 count, one per variant, but the genotype block holds 2 variants (2 x 2 x 2)."),
    list(matrix(0L, 2, 1), c(2L, 2L),
         "'allele_counts' has 2 counts, one per variant, but the genotype block holds 1 variant (2 x 1)."),
    list(array(0L, c(2, 2, 1)), 5L,
         "Variant 1 (variant 1 of the block): Invalid number of alleles. The variant has 5 alleles; this writer takes 1 to 3 (max_alleles)."),
    list(matrix(TRUE, 2, 1), 2L, "'genotype' is a logical matrix; a dosage matrix holds the numbers")
  )
  for (case in cases)
    expect_error(pgen_writer_append(w, case[[1]], case[[2]]), case[[3]], fixed = TRUE)
  expect_error(write_pgen(tempfile(), matrix(c(TRUE, FALSE), 2, 1),
                          data.frame(CHROM = 1, POS = 1, ID = "v", REF = "A", ALT = "C")),
               "'genotype' is a logical matrix", fixed = TRUE)
  # Variants without ID are named by their number.
  prefix <- tempfile("noid_")
  variants <- data.frame(CHROM = "1", POS = 1:3, ID = ".", REF = "A", ALT = c("C", "G,T", "C"))
  write_pgen(prefix, array(0L, c(2, 2, 3)), variants, progress = FALSE)
  expect_error(read_pgen(prefix, dosage = TRUE),
               "Variant 2 has more than two alleles (1 selected variants have)", fixed = TRUE)
  container <- tempfile(fileext = ".arx")
  pgen_import(prefix, container, progress = FALSE)
  expect_error(read_container(container, dosage = TRUE),
               "Variant 2 has more than two alleles (1 selected variants have)", fixed = TRUE)
})

test_that("progress is TRUE, FALSE or a connection, with one look everywhere", {
  prefix <- tempfile("progress_")
  variants <- data.frame(CHROM = "1", POS = 1:4, ID = paste0("v", 1:4), REF = "A", ALT = "C")
  genotype <- array(0L, c(2, 2, 4))
  expect_silent(write_pgen(prefix, genotype, variants, progress = FALSE, block_size = 1))
  lines_of <- function(run) {
    log <- tempfile()
    con <- file(log, "w")
    run(con)
    close(con)
    readLines(log)
  }
  written <- lines_of(function(con) write_pgen(prefix, genotype, variants, progress = con,
                                               block_size = 1, overwrite = TRUE))
  imported <- lines_of(function(con) pgen_import(prefix, tempfile(fileext = ".arx"),
                                                 progress = con))
  exported <- lines_of(function(con) {
    container <- tempfile(fileext = ".arx")
    pgen_import(prefix, container, progress = FALSE)
    pgen_export(container, tempfile("back_"), progress = con, block_size = 1)
  })
  for (lines in list(written, imported, exported)) {
    expect_match(lines[length(lines)], "100%", fixed = TRUE)
    expect_match(lines[1L], "^\\[")
  }
  expect_silent(pgen_import(prefix, tempfile(fileext = ".arx"), progress = FALSE))
  expect_silent(pgen_import(prefix, tempfile(fileext = ".arx"), progress = NULL))
  for (bad in list("yes", NA, c(TRUE, FALSE)))
    expect_error(write_pgen(prefix, genotype, variants, progress = bad, overwrite = TRUE),
                 "'progress' should be TRUE, FALSE or a connection open for writing.", fixed = TRUE)
  expect_error(pgen_import(prefix, tempfile(fileext = ".arx"), progress = 1),
               "'progress' should be TRUE, FALSE or a connection open for writing.", fixed = TRUE)
})

test_that("tables come back from the fileset and the container with the types given", {
  dir <- withr::local_tempdir()
  variants <- data.frame(CHROM = "1", POS = c(100L, 200L, 300L), ID = c("a", "b", "c"),
                         REF = "A", ALT = "C", QUAL = c(36.2, NA, 50),
                         FILTER = c("PASS", NA, "q10"), INFO = c(NA, "DP=3", NA),
                         CM = c(0.1, 0.25, 1), GENE = c("BRCA2", "TP53", NA),
                         maf = c(0.1, 0.25, NA), n = c(1, 2, 3), code = c("1", "2", NA),
                         stringsAsFactors = FALSE)
  samples <- data.frame(IID = c("x", "y", "z"), SEX = c(1L, 2L, NA), whole = c(1, 2, NA),
                        height = c(1.5, NA, 1.75), case = c(TRUE, FALSE, NA),
                        count = c(1L, NA, 3L), pop = c("EUR", NA, "AFR"),
                        coded = c("1", NA, "3"), stringsAsFactors = FALSE)
  prefix <- file.path(dir, "typed")
  write_pgen(prefix, array(0L, c(2, 3, 3)), variants, samples, progress = FALSE)
  container <- file.path(dir, "typed.arx")
  pgen_import(prefix, container, progress = FALSE)
  without_header <- function(x) {
    attr(x, "header") <- NULL
    x
  }
  read_back <- list(fileset = read_pgen(prefix), container = read_container(container))
  for (source in names(read_back)) {
    expect_identical(without_header(read_back[[source]]$variants), variants, info = source)
    expect_identical(read_back[[source]]$samples, samples, info = source)
  }
  # The container writes the same tables back; PLINK 2 reads past the extra columns.
  pgen_export(container, file.path(dir, "back"), progress = FALSE)
  for (ext in c(".pvar", ".psam"))
    expect_identical(readLines(file.path(dir, paste0("back", ext))), readLines(paste0(prefix, ext)))
  log <- system2(plink2_binary(), c("--pfile", prefix, "--make-pgen", "--out",
                                    file.path(dir, "plink"), "--threads", "1"),
                 stdout = TRUE, stderr = TRUE)
  expect_null(attr(log, "status"))
  expect_identical(utils::read.delim(file.path(dir, "plink.psam"))$case, c(2L, 1L, NA))
  # The table writers declare the same types.
  write_pvar_table(variants, file.path(dir, "t.pvar"))
  write_psam_table(samples, file.path(dir, "t.psam"))
  expect_identical(without_header(read_pvar_table(file.path(dir, "t.pvar"))), variants)
  expect_identical(read_psam_table(file.path(dir, "t.psam")), samples)
  expect_error(write_pgen(file.path(dir, "bad"), array(0L, c(2, 3, 3)),
                          cbind(variants, note = c("a b", "c", "d")), progress = FALSE),
               "Column 'note' of 'variants' should hold fields without white space: variant 1 ('a') has 'a b'.",
               fixed = TRUE)
})
