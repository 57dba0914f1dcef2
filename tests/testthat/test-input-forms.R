# The genotype input forms of write_pgen() and pgen_writer_append(): allele-index
# arrays (integer, double, raw) and 0/1/2 dosage matrices (samples or variants in
# rows), the sample IDs taken from their dimnames, and the errors that name the
# variant and the sample of a bad value.

fileset <- function(prefix) paste0(prefix, c(".pgen", ".pvar", ".psam"))

# 70 samples: converters work 16 calls at a time, so samples 65 to 70 are a tail.
# Biallelic variants, the last with ALT "." (reference allele only).
biallelic_set <- function(n = 70L, m = 9L) {
  geno <- array(sample(c(0L, 0L, 0L, 1L, NA), 2 * n * m, replace = TRUE), c(2, n, m))
  geno[, , m][!is.na(geno[, , m])] <- 0L
  variants <- data.frame(chrom = "1", pos = seq_len(m), id = paste0("v", seq_len(m)),
                         ref = "A", alt = c(rep("C", m - 1L), "."))
  list(geno = geno, variants = variants, samples = paste0("s", seq_len(n)))
}

dosage_of <- function(geno) {
  d <- geno[1, , ] + geno[2, , ]
  dim(d) <- dim(geno)[2:3]
  d
}

as_raw_alleles <- function(geno) {
  x <- geno
  x[is.na(x)] <- 255L
  array(as.raw(x), dim(geno))
}

test_that("every input form gives the same file, in one block or many", {
  set.seed(21)
  d <- biallelic_set()
  dosage <- dosage_of(d$geno)
  with_255 <- d$geno
  with_255[is.na(with_255)] <- 255L
  forms <- list(
    integer_alleles = list(d$geno),
    alleles_255 = list(with_255),
    double_alleles = list(array(as.double(d$geno), dim(d$geno))),
    raw_alleles = list(as_raw_alleles(d$geno)),
    dosage = list(dosage),
    double_dosage = list(array(as.double(dosage), dim(dosage))),
    dosage_variants_in_rows = list(t(dosage), variants_in_rows = TRUE),
    double_dosage_variants_in_rows = list(t(dosage) + 0, variants_in_rows = TRUE)
  )
  reference <- tempfile()
  prefix <- tempfile()
  path <- tempfile(fileext = ".pgen")
  on.exit(unlink(c(fileset(reference), fileset(prefix), path)))
  counts <- c(rep(2L, 8), 1L)
  for (compact in c(TRUE, FALSE)) {
    quiet_half_calls(write_pgen(reference, as_raw_alleles(d$geno), d$variants,
                                samples = d$samples, progress = FALSE, overwrite = TRUE,
                                compact = compact))
    expected <- file_bytes(fileset(reference)[1])
    for (name in names(forms)) {
      for (block_size in c(NA, 1, 4)) {
        args <- c(list(prefix, forms[[name]][[1]], d$variants, samples = d$samples,
                       block_size = block_size, progress = FALSE, overwrite = TRUE,
                       compact = compact),
                  forms[[name]][-1])
        quiet_half_calls(do.call(write_pgen, args))
        expect(identical(file_bytes(fileset(prefix)[1]), expected),
               sprintf("%s in blocks of %s, compact %s: a different .pgen", name, block_size,
                       compact))
      }
    }

    # The block writer takes the same forms, one block after another.
    w <- pgen_writer_open(path, 70, 9, compact = compact, overwrite = TRUE)
    quiet_half_calls(pgen_writer_append(w, d$geno[, , 1:3], counts[1:3]))
    pgen_writer_append(w, dosage[, 4:5], counts[4:5])
    pgen_writer_append(w, t(dosage[, 6:7]), counts[6:7], variants_in_rows = TRUE)
    quiet_half_calls(pgen_writer_append(w, as.vector(as_raw_alleles(d$geno[, , 8:9])),
                                        counts[8:9]))
    pgen_writer_close(w)
    expect_identical(file_bytes(path), expected)
  }
})

test_that("multiallelic, phased and haploid calls from double arrays match integer ones", {
  set.seed(22)
  n <- 37L
  m <- 6L
  geno <- array(sample(c(0:3, NA), 2 * n * m, replace = TRUE), c(2, n, m))
  variants <- data.frame(chrom = "1", pos = seq_len(m), id = paste0("v", seq_len(m)),
                         ref = "A", alt = "C,G,T")
  phase <- matrix(stats::runif(n * m) < 0.5, n, m)
  phase[1, 1] <- NA  # NA is not phased
  one <- tempfile()
  other <- tempfile()
  on.exit(unlink(c(fileset(one), fileset(other))))
  for (args in list(list(), list(phase = phase), list(haploid = TRUE))) {
    quiet_half_calls(do.call(write_pgen, c(list(one, geno, variants, progress = FALSE, overwrite = TRUE), args)))
    quiet_half_calls(do.call(write_pgen, c(list(other, geno + 0, variants, block_size = 2, progress = FALSE,
                               overwrite = TRUE), args)))
    expect_identical(file_bytes(fileset(other)[1]), file_bytes(fileset(one)[1]))
  }
})

test_that("dimnames supply the sample IDs of every form", {
  d <- biallelic_set(n = 3L, m = 2L)
  dosage <- dosage_of(d$geno)
  ids <- c("x", "y", "z")
  alleles <- d$geno
  dimnames(alleles) <- list(NULL, ids, NULL)
  by_rows <- dosage
  rownames(by_rows) <- ids
  by_columns <- t(dosage)
  colnames(by_columns) <- ids
  prefix <- tempfile()
  on.exit(unlink(fileset(prefix)))
  cases <- list(list(alleles), list(by_rows), list(by_columns, variants_in_rows = TRUE))
  for (case in cases) {
    quiet_half_calls(do.call(write_pgen, c(list(prefix, case[[1]], d$variants, progress = FALSE,
                               overwrite = TRUE), case[-1])))
    expect_identical(readLines(fileset(prefix)[3]), c("#IID", ids))
  }
  # Given IDs win over dimnames.
  write_pgen(prefix, by_rows, d$variants, samples = c("a", "b", "c"), progress = FALSE,
             overwrite = TRUE)
  expect_identical(readLines(fileset(prefix)[3]), c("#IID", "a", "b", "c"))
})

test_that("a bad value is an error naming its variant and sample, and leaves no file", {
  d <- biallelic_set()
  three <- d$variants
  three$alt[4] <- "C,G"
  dosage <- dosage_of(d$geno)
  range <- "Allele indices should be between 0 and 254, or NA (or 255) for missing."
  # genotype changed at call (variant, sample) or dosage at (sample, variant).
  cases <- list(
    list("integer", 2, 3, -1L, sprintf("Variant 2 ('v2'), sample 3 ('s3'): allele index -1 is negative. %s", range)),
    list("integer", 5, 70, 256L, "Variant 5 ('v5'), sample 70 ('s70'): allele index 256 is above 254."),
    list("integer", 1, 40, 2L, "Variant 1 ('v1'), sample 40 ('s40'): allele index 2 but the variant has 2 alleles."),
    list("integer", 9, 1, 1L, "Variant 9 ('v9'), sample 1 ('s1'): allele index 1 but the variant has 1 allele."),
    list("integer", 4, 66, 3L, "Variant 4 ('v4'), sample 66 ('s66'): allele index 3 but the variant has 3 alleles.", three),
    list("double", 2, 17, 1.5, "Variant 2 ('v2'), sample 17 ('s17'): allele index 1.5 is not a whole number."),
    list("double", 3, 70, -0.5, "Variant 3 ('v3'), sample 70 ('s70'): allele index -0.5 is not a whole number."),
    list("double", 6, 8, Inf, "Variant 6 ('v6'), sample 8 ('s8'): allele index Inf is above 254."),
    list("double", 1, 2, 2, "Variant 1 ('v1'), sample 2 ('s2'): allele index 2 but the variant has 2 alleles."),
    list("raw", 2, 3, as.raw(2), "Variant 2 ('v2'), sample 3 ('s3'): allele index 2 but the variant has 2 alleles."),
    list("dosage", 2, 3, 3L, "Variant 2 ('v2'), sample 3 ('s3'): dosage 3 is not 0, 1, 2 or NA."),
    list("dosage", 8, 70, -1L, "Variant 8 ('v8'), sample 70 ('s70'): dosage -1 is not 0, 1, 2 or NA."),
    list("dosage", 9, 20, 1L, "Variant 9 ('v9'), sample 20 ('s20'): dosage 1 but the variant has no alternate allele."),
    list("double dosage", 5, 33, 2.5, "Variant 5 ('v5'), sample 33 ('s33'): dosage 2.5 is outside [0, 2]."),
    list("double dosage", 6, 12, 3, "Variant 6 ('v6'), sample 12 ('s12'): dosage 3 is not 0, 1, 2 or NA."),
    list("dosage in rows", 7, 50, 4L, "Variant 7 ('v7'), sample 50 ('s50'): dosage 4 is not 0, 1, 2 or NA.")
  )
  prefix <- tempfile()
  for (case in cases) {
    form <- case[[1]]
    v <- case[[2]]
    s <- case[[3]]
    variants <- if (length(case) > 5) case[[6]] else d$variants
    input <- switch(form,
      integer = { g <- d$geno; g[1, s, v] <- case[[4]]; g },
      double = { g <- d$geno + 0; g[2, s, v] <- case[[4]]; g },
      raw = { g <- as_raw_alleles(d$geno); g[, s, v] <- c(as.raw(0), case[[4]]); g },
      dosage = { x <- dosage; x[s, v] <- case[[4]]; x },
      "double dosage" = { x <- dosage + 0; x[s, v] <- case[[4]]; x },
      "dosage in rows" = { x <- t(dosage); x[v, s] <- case[[4]]; x })
    for (block_size in c(NA, 1)) {
      expect_error(write_pgen(prefix, input, variants, samples = d$samples,
                              block_size = block_size, progress = FALSE,
                              variants_in_rows = form == "dosage in rows"),
                   case[[5]], fixed = TRUE)
      expect_false(any(file.exists(fileset(prefix))))
    }
  }
  # The same faults with phase, or haploid, where calls go through the allele bytes.
  bad <- d$geno
  bad[2, 3, 2] <- -1L
  expect_error(write_pgen(prefix, bad, d$variants, samples = d$samples,
                          phase = matrix(TRUE, 70, 9), progress = FALSE),
               "Variant 2 ('v2'), sample 3 ('s3'): allele index -1 is negative.", fixed = TRUE)
  expect_error(write_pgen(prefix, bad, d$variants, samples = d$samples, haploid = TRUE,
                          progress = FALSE),
               "Variant 2 ('v2'), sample 3 ('s3'): allele index -1 is negative.", fixed = TRUE)
  expect_false(any(file.exists(fileset(prefix))))
})

test_that("a dosage matrix is biallelic and unphased, and its shape must fit", {
  d <- biallelic_set(n = 4L, m = 3L)
  dosage <- dosage_of(d$geno)
  multi <- d$variants
  multi$alt[2] <- "C,G"
  prefix <- tempfile()
  cases <- list(
    list(list(variants = multi),
         "Variant 2 ('v2') has 3 alleles, but a dosage matrix holds biallelic variants only."),
    list(list(phase = matrix(TRUE, 4, 3)), "A dosage matrix holds unphased calls; 'phase' should be NULL."),
    list(list(genotype = t(dosage)), "'variants' has 3 rows but 'genotype' has 4 variants."),
    list(list(genotype = matrix("0", 4, 3)), "or a dosage matrix of 0, 1, 2 and NA."),
    list(list(genotype = matrix(0L, 0, 3)), "'genotype' has no sample.")
  )
  for (case in cases) {
    args <- list(prefix = prefix, genotype = dosage, variants = d$variants, progress = FALSE)
    args[names(case[[1]])] <- case[[1]]
    expect_error(do.call(write_pgen, args), case[[2]], fixed = TRUE)
    expect_false(any(file.exists(fileset(prefix))))
  }

  path <- tempfile(fileext = ".pgen")
  on.exit(unlink(path))
  w <- pgen_writer_open(path, 4, 3)
  expect_error(pgen_writer_append(w, dosage[, 1:2], 2L),
               "'allele_counts' has 1 count, one per variant, but the genotype block holds 2 variants (4 x 2).",
               fixed = TRUE)
  expect_error(pgen_writer_append(w, dosage[1:2, ], rep(2L, 6)),
               "Invalid dimension of the genotype array.", fixed = TRUE)
  expect_error(pgen_writer_append(w, dosage, c(2L, 3L, 2L)),
               "Variant 2 has 3 alleles, but a dosage matrix holds biallelic variants only.",
               fixed = TRUE)
  bad <- dosage
  bad[3, 2] <- 7L
  # Without IDs the positions name the call; the variants before it are written.
  expect_error(pgen_writer_append(w, bad, rep(2L, 3)),
               "Variant 2 (variant 2 of the block), sample 3: dosage 7 is not 0, 1, 2 or NA.",
               fixed = TRUE)
  # A writer without dosage mode takes no fractional dosage.
  expect_error(pgen_writer_append(w, matrix(0.5, 4, 3), rep(2L, 3)),
               "sample 1: dosage 0.5 is not 0, 1, 2 or NA. Fractional dosages are written by a writer opened with dosage = TRUE",
               fixed = TRUE)
  expect_output(print(w), "open, 1 of 3 variants written")
  pgen_writer_close(w, finish = FALSE)
})
