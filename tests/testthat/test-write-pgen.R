# write_pgen(): the checks of its inputs, the three files it writes, its
# blocks and what it leaves behind when it fails.

small_set <- function() {
  list(genotype = array(c(0L, 0L, 0L, 1L, 1L, 1L,
                          0L, 2L, NA, NA, 2L, 1L), c(2, 3, 2)),
       variants = data.frame(chrom = c("1", "X"), pos = c(100, 2e5), id = c("v1", "v2"),
                             ref = c("A", "G"), alt = c("C", "T,AC")))
}

fileset <- function(prefix) paste0(prefix, c(".pgen", ".pvar", ".psam"))

test_that("the variant table and the sample IDs are written for PLINK 2", {
  d <- small_set()
  prefix <- tempfile()
  on.exit(unlink(fileset(prefix)))
  counts <- write_pgen(prefix, d$genotype, d$variants, samples = c("a", "b", "c"),
                       progress = FALSE)
  expect_identical(names(counts), c("variants", "plain", "one_bit", "difflist",
                                    "multiallelic", "phased", "record_length_bytes",
                                    "ld_compressed"))
  expect_identical(counts[["variants"]], 2L)
  expect_identical(counts[["multiallelic"]], 1L)
  expect_identical(readLines(paste0(prefix, ".pvar")),
                   c("#CHROM\tPOS\tID\tREF\tALT", "1\t100\tv1\tA\tC", "X\t200000\tv2\tG\tT,AC"))
  expect_identical(readLines(paste0(prefix, ".psam")), c("#IID", "a", "b", "c"))
  # Sample IDs default to the genotype's dimnames, then to numbered names.
  dimnames(d$genotype) <- list(NULL, c("x", "y", "z"), NULL)
  write_pgen(prefix, d$genotype, d$variants, progress = FALSE, overwrite = TRUE)
  expect_identical(readLines(paste0(prefix, ".psam")), c("#IID", "x", "y", "z"))
  dimnames(d$genotype) <- NULL
  write_pgen(prefix, d$genotype, d$variants, progress = FALSE, overwrite = TRUE)
  expect_identical(readLines(paste0(prefix, ".psam")), c("#IID", "sample1", "sample2", "sample3"))
})

test_that("blocks, raw input and phase slicing give the same file as one block", {
  set.seed(11)
  n <- 7L
  m <- 23L
  geno <- array(sample(c(0:3, NA), 2 * n * m, replace = TRUE), c(2, n, m))
  variants <- data.frame(chrom = "1", pos = seq_len(m), id = paste0("v", seq_len(m)),
                         ref = "A", alt = "C,G,T")
  phase <- matrix(stats::runif(n * m) < 0.5, n, m)
  one <- tempfile()
  many <- tempfile()
  raw_input <- tempfile()
  on.exit(unlink(c(fileset(one), fileset(many), fileset(raw_input))))
  raw_geno <- geno
  raw_geno[is.na(raw_geno)] <- 255L
  raw_geno <- array(as.raw(raw_geno), dim(geno))
  for (compact in c(TRUE, FALSE)) {
    expected <- quiet_half_calls(write_pgen(one, geno, variants, phase = phase, progress = FALSE,
                                            overwrite = TRUE, compact = compact))
    expect_identical(quiet_half_calls(write_pgen(many, geno, variants, phase = phase,
                                                 block_size = 5, progress = FALSE,
                                                 overwrite = TRUE, compact = compact)), expected)
    quiet_half_calls(write_pgen(raw_input, raw_geno, variants, phase = phase, block_size = 4,
                                progress = FALSE, overwrite = TRUE, compact = compact))
    expect_identical(file_bytes(paste0(many, ".pgen")), file_bytes(paste0(one, ".pgen")))
    expect_identical(file_bytes(paste0(raw_input, ".pgen")), file_bytes(paste0(one, ".pgen")))
    expect_gt(expected[["phased"]], 0L)
  }
})

test_that("a progress bar is shown over several blocks only", {
  d <- small_set()
  prefix <- tempfile()
  on.exit(unlink(fileset(prefix)))
  expect_output(write_pgen(prefix, d$genotype, d$variants, block_size = 1, progress = TRUE),
                "100%")
  expect_silent(write_pgen(prefix, d$genotype, d$variants, progress = TRUE, overwrite = TRUE))
  expect_silent(write_pgen(prefix, d$genotype, d$variants, block_size = 1, progress = FALSE,
                           overwrite = TRUE))
})

test_that("inputs that do not fit together are refused before any file is made", {
  d <- small_set()
  g <- d$genotype
  v <- d$variants
  with_col <- function(name, value) {
    v[[name]] <- value
    v
  }
  cases <- list(
    list(list(genotype = as.vector(g)), "'genotype' should be an integer or raw array"),
    list(list(genotype = array(g, c(3, 2, 2))), "dimensions 2 x samples x variants"),
    list(list(genotype = array("0", c(2, 3, 2))), "'genotype' should be an integer or raw"),
    list(list(genotype = array(0L, c(2, 0, 2))), "'genotype' has no sample."),
    list(list(genotype = array(0L, c(2, 3, 0)), variants = v[0, ]), "'genotype' has no variant."),
    list(list(variants = as.list(v)), "'variants' should be a data frame with columns"),
    list(list(variants = v[c("chrom", "pos", "id", "ref")]), "columns chrom, pos, id, ref and alt"),
    list(list(variants = v[1, ]), "'variants' has 1 rows but 'genotype' has 2 variants."),
    list(list(variants = with_col("pos", c(1, NA))), "Column 'pos'"),
    list(list(variants = with_col("pos", c(1, -5))), "Column 'pos'"),
    list(list(variants = with_col("pos", c(1, 2.5))), "Column 'pos'"),
    list(list(variants = with_col("pos", c("1", "2x"))), "Column 'pos'"),
    list(list(variants = with_col("id", c("v1", "v 2"))), "Column 'id'"),
    list(list(variants = with_col("id", c("v1", NA))), "Column 'id'"),
    list(list(variants = with_col("chrom", c("1", ""))), "Column 'chrom'"),
    list(list(variants = with_col("alt", c("C", "T,,A"))), "Variant 2 has an empty, missing or repeated"),
    list(list(variants = with_col("alt", c("C", "T,T"))), "Variant 2 has an empty"),
    list(list(variants = with_col("alt", c("C", "T,G"))), "Variant 2 has an empty"),
    list(list(variants = with_col("alt", c("A", "T"))), "Variant 1 has an empty"),
    list(list(variants = with_col("alt", c("C", ".,T"))), "Variant 2 has an empty"),
    list(list(variants = with_col("alt", c("C", paste(rep("C", 255), collapse = ",")))),
         "Variant 2 has 256 alleles; PLINK 2 supports at most 255."),
    list(list(samples = c("a", "b")), "'samples' should be a character vector of 3 sample IDs"),
    list(list(samples = c(1, 2.5, 3)), "Column 'IID' of 'samples' should hold character strings or whole numbers: sample 2 has 2.5."),
    list(list(samples = c("a", "b", "a")), "Sample ID 'a' occurs more than once."),
    list(list(samples = c("a", "b c", "d")), "Sample IDs should be non-empty"),
    list(list(samples = c("a", NA, "d")), "Sample IDs should be non-empty"),
    list(list(phase = matrix(TRUE, 2, 3)), "'phase' should be a logical matrix of 3 samples x 2 variants."),
    list(list(phase = matrix(1, 3, 2)), "'phase' should be a logical matrix"),
    list(list(phase = rep(TRUE, 6)), "'phase' should be a logical matrix"),
    list(list(block_size = 0), "'block_size' should be NA or a positive whole number"),
    list(list(block_size = 1.5), "'block_size' should be NA"),
    list(list(prefix = c("a", "b")), "'prefix' should be a single path prefix.")
  )
  prefix <- tempfile()
  for (case in cases) {
    args <- list(prefix = prefix, genotype = g, variants = v, progress = FALSE)
    args[names(case[[1]])] <- case[[1]]
    expect_error(do.call(write_pgen, args), case[[2]], fixed = TRUE)
    expect_false(any(file.exists(fileset(prefix))))
  }
})

test_that("a failure on the way leaves none of the three files", {
  d <- small_set()
  prefix <- tempfile()
  bad <- d$genotype
  bad[1, 1, 2] <- 3L  # variant 2 has alleles 0 to 2
  for (block_size in c(NA, 1)) {
    expect_error(write_pgen(prefix, bad, d$variants, block_size = block_size, progress = FALSE),
                 "Variant 2 ('v2'), sample 1 ('sample1'): allele index 3 but the variant has 3 alleles.",
                 fixed = TRUE)
    expect_false(any(file.exists(fileset(prefix))))
  }
  bad[1, 1, 2] <- -1L
  expect_error(write_pgen(prefix, bad, d$variants, progress = FALSE),
               "Allele indices should be between 0 and 254", fixed = TRUE)
  expect_false(any(file.exists(fileset(prefix))))
  missing_dir <- file.path(tempfile(), "x")
  expect_error(write_pgen(missing_dir, d$genotype, d$variants, progress = FALSE),
               "Fail to create", fixed = TRUE)
  expect_false(dir.exists(dirname(missing_dir)))
})

test_that("255 marks a missing allele in integer arrays as NA does", {
  d <- small_set()
  with_na <- tempfile()
  with_255 <- tempfile()
  on.exit(unlink(c(fileset(with_na), fileset(with_255))))
  write_pgen(with_na, d$genotype, d$variants, progress = FALSE)
  coded <- d$genotype
  coded[is.na(coded)] <- 255L
  write_pgen(with_255, coded, d$variants, progress = FALSE)
  expect_identical(readBin(fileset(with_255)[1], "raw", 1000),
                   readBin(fileset(with_na)[1], "raw", 1000))
  coded[1, 1, 1] <- 256L
  expect_error(write_pgen(with_255, coded, d$variants, progress = FALSE, overwrite = TRUE),
               "Allele indices should be between 0 and 254, or NA (or 255) for missing.",
               fixed = TRUE)
})
