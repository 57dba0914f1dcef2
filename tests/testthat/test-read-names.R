# The names read_pgen() and read_container() give their results, and the
# selection of samples by IID, "FID_IID" and tables of FID and IID.

# A fileset whose IID "x" is in families "a" and "b", with a variant of ID "."
# and one of three alleles, and its container.
family_fileset <- function(dir) {
  prefix <- file.path(dir, "fam")
  genotype <- array(c(0L, 1L,  1L, 1L,  0L, 0L,  1L, 0L,  NA, NA,
                      0L, 2L,  1L, 2L,  2L, 2L,  0L, 0L,  0L, 1L,
                      1L, 1L,  0L, 1L,  0L, 0L,  1L, 1L,  0L, 0L),
                    dim = c(2L, 5L, 3L))
  phase <- matrix(FALSE, 5L, 3L)
  phase[c(1L, 4L), 1L] <- TRUE
  variants <- data.frame(CHROM = "1", POS = c(10L, 20L, 30L), ID = c("v1", ".", "v3"),
                         REF = c("A", "G", "T"), ALT = c("C", "A,T", "G"))
  samples <- data.frame(FID = c("a", "a", "b", "b", "c"), IID = c("x", "y", "x", "w", "z"))
  write_pgen(prefix, genotype, variants, samples = samples, phase = phase, progress = FALSE)
  container <- paste0(prefix, ".arx")
  pgen_import(prefix, container, verbose = FALSE)
  list(prefix = prefix, container = container)
}

readers <- function(set) list(
  read_pgen = function(...) read_pgen(set$prefix, ...),
  read_container = function(...) read_container(set$container, ...))

test_that("both readers name samples and variants in every form of their result", {
  set <- family_fileset(withr::local_tempdir())
  shown <- c("a_x", "a_y", "b_x", "b_w", "c_z")
  ids <- c("v1", ".", "v3")
  for (reader in names(readers(set))) {
    read <- readers(set)[[reader]]
    x <- read()
    expect_identical(dimnames(x$genotype), list(NULL, shown, ids), label = reader)
    expect_identical(dimnames(x$phase), list(shown, ids), label = reader)
    # IIDs alone where they are unique among the samples read.
    x <- read(variants = c(3L, 1L), samples = c(5L, 2L), dosage = TRUE)
    expect_identical(dimnames(x$genotype), list(c("z", "y"), c("v3", "v1")), label = reader)
    x <- read(samples = c(4L, 3L))
    expect_identical(dimnames(x$genotype), list(NULL, c("w", "x"), ids), label = reader)
    expect_identical(x$genotype[, "x", "v1"], c(0L, 0L), label = reader)
  }
})

test_that("what both readers return writes back through write_pgen(), dimnames and all", {
  dir <- withr::local_tempdir()
  set <- family_fileset(dir)
  for (reader in names(readers(set))) {
    read <- readers(set)[[reader]]
    for (case in list(list(), list(samples = c(4L, 1L)), list(variants = c(3L, 1L), dosage = TRUE))) {
      label <- paste(reader, deparse(case))
      x <- do.call(read, case)
      again <- file.path(dir, "again")
      do.call(write_pgen, c(list(again), x, progress = FALSE, overwrite = TRUE))
      y <- do.call(read_pgen, c(list(again), case[setdiff(names(case), c("samples", "variants"))]))
      expect_identical(y$genotype, x$genotype, label = label)
      expect_identical(y$phase, x$phase, label = label)
      expect_equal(y$samples, x$samples, label = label)
    }
  }
})

test_that("samples are selected by index, IID, FID_IID or a table of FID and IID", {
  set <- family_fileset(withr::local_tempdir())
  cases <- list(
    list(c(4L, 1L), c(4L, 1L)),
    list("z", 5L),
    list(c("b_x", "a_x"), c(3L, 1L)),
    list(c("y", "b_w"), c(2L, 4L)),
    list(factor("z"), 5L),
    list(data.frame(FID = c("b", "a"), IID = c("x", "y")), c(3L, 2L)),
    list(data.frame(IID = "x", FID = "b", PAT = "0"), 3L))
  errors <- list(
    list("x", "IID 'x' occurs in families 'a', 'b' of '.*'; select by FID and IID"),
    list("d_x", "IID 'd_x' is not in"),
    list(c("a_x", "a_x"), "'samples' selects row 1 more than once"),
    list(data.frame(FID = "c", IID = "x"), "FID 'c' IID 'x' is not in"),
    list(data.frame(IID = "z"), "should have the columns FID and IID"),
    list(data.frame(FID = character(), IID = character()), "'samples' selects nothing"),
    list(data.frame(FID = "a", IID = 1.5), "Column 'IID' of 'samples' should hold"),
    list(TRUE, "'samples' should be NULL, indices, IIDs"))
  whole <- read_pgen(set$prefix)
  for (reader in names(readers(set))) {
    read <- readers(set)[[reader]]
    for (case in cases) {
      x <- read(samples = case[[1L]])
      label <- paste(reader, deparse(case[[1L]]))
      expect_identical(unname(x$genotype), unname(whole$genotype[, case[[2L]], , drop = FALSE]),
                       label = label)
      expect_equal(x$samples, whole$samples[case[[2L]], ], ignore_attr = "row.names", label = label)
    }
    for (case in errors)
      expect_error(read(samples = case[[1L]]), case[[2L]], class = "korvane_input_error",
                   label = paste(reader, deparse(case[[1L]])))
  }
})

test_that("a fileset without FIDs has its samples in family 0; FID_IID read two ways is refused", {
  dir <- withr::local_tempdir()
  prefix <- file.path(dir, "plain")
  write_pgen(prefix, array(0L, c(2L, 3L, 1L)),
             data.frame(CHROM = "1", POS = 1L, ID = "v", REF = "A", ALT = "C"),
             samples = c("s1", "s2", "s3"), progress = FALSE)
  x <- read_pgen(prefix, samples = data.frame(FID = 0, IID = c("s3", "s1")))
  expect_identical(x$samples$IID, c("s3", "s1"))
  expect_identical(read_pgen(prefix, samples = "0_s2")$samples$IID, "s2")
  # "a_b_c" is FID "a_b" IID "c" and FID "a" IID "b_c".
  write_psam_table(data.frame(FID = c("a_b", "a", "a"), IID = c("c", "b_c", "c")),
                   paste0(prefix, ".psam"))
  expect_error(read_pgen(prefix, samples = "a_b_c"), "'a_b_c' names 2 samples of",
               class = "korvane_input_error")
  expect_identical(read_pgen(prefix, samples = "a_c")$samples$FID, "a")
  expect_identical(dimnames(read_pgen(prefix)$genotype)[[2L]], c("a_b_c", "a_b_c", "a_c"))
})
