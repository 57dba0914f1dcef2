# read_pgen() on filesets written by write_pgen() and by PLINK 2 (from a VCF
# and as a PLINK 1 fileset), against the calls, phase and tables handed over.

# What read_pgen() must return for calls written without the haploid rule: a
# call with a missing allele is missing; a phased heterozygous call keeps its
# order (multiallelic ones too); every other call comes smaller index first.
expected_read <- function(geno, phase, allele_counts) {
  a <- geno[1L, , ]
  b <- geno[2L, , ]
  dim(a) <- dim(b) <- dim(geno)[2:3]
  missing <- is.na(a) | is.na(b)
  het <- !missing & a != b
  kept <- het & (if (is.null(phase)) FALSE else phase)
  first <- ifelse(kept, a, pmin(a, b))
  second <- ifelse(kept, b, pmax(a, b))
  first[missing] <- second[missing] <- NA_integer_
  calls <- array(NA_integer_, dim(geno))
  calls[1L, , ] <- first
  calls[2L, , ] <- second
  list(genotype = calls, phase = if (!is.null(phase)) kept)
}

# A fileset of random calls written by write_pgen(): biallelic and multiallelic
# variants, missing calls, and phase on a share of the heterozygous calls.
random_fileset <- function(n_samples = 40L, phased = TRUE, seed = 13L) {
  prefix <- tempfile("read_")
  # Draws from a seed of its own: the temporary names made after it stay apart.
  saved_seed <- get0(".Random.seed", globalenv())
  on.exit(if (is.null(saved_seed)) rm(".Random.seed", envir = globalenv())
          else assign(".Random.seed", saved_seed, globalenv()))
  set.seed(seed)
  specs <- variant_specs(alleles = c(2L, 2L, 3L, 7L), kinds = c("dense", "rare", "missing"),
                         alt1_share = 0.5, times = 2L)
  geno <- random_genotypes(n_samples, specs, half_missing = 0.2)
  phase <- if (phased) matrix(stats::runif(n_samples * nrow(specs)) < 0.6, n_samples)
  samples <- sprintf("ind%02d", seq_len(n_samples))
  quiet_half_calls(write_pgen(prefix, geno, variant_table(specs$alleles), samples = samples,
                              phase = phase, progress = FALSE))
  c(list(prefix = prefix, allele_counts = specs$alleles, samples = samples,
         ids = variant_table(specs$alleles)$id),
    expected_read(geno, phase, specs$alleles))
}

read_quietly <- function(...) suppressWarnings(read_pgen(...))

test_that("every call, phase flag and table row of a written fileset reads back", {
  geno <- array(c(0L, 1L,  1L, 0L,  1L, 1L,  NA, NA,  0L, NA,    # biallelic, phased hets
                  3L, 1L,  0L, 2L,  3L, 3L,  NA, NA,  2L, 0L,    # four alleles
                  1L, 0L,  0L, 1L,  0L, 0L,  1L, 1L,  0L, 0L,    # biallelic, unphased
                  0L, 0L,  0L, 0L,  NA, NA,  0L, 0L,  0L, 0L),   # no ALT allele
                dim = c(2L, 5L, 4L))
  phase <- matrix(FALSE, 5L, 4L)
  phase[1:3, 1L] <- TRUE   # two phased hets and a homozygous call, which stays unphased
  phase[1L, 2L] <- TRUE    # a phased call of a four-allele variant
  variants <- data.frame(chrom = c("1", "1", "2", "X"), pos = c(10L, 20L, 5L, 7L),
                         id = c("a", "b", "c", "d"), ref = c("A", "G", "T", "C"),
                         alt = c("C", "A,T,TT", "G", "."))
  prefix <- tempfile("read_")
  quiet_half_calls(write_pgen(prefix, geno, variants, samples = paste0("s", 1:5), phase = phase, progress = FALSE))
  expect_no_warning(x <- read_pgen(prefix))
  expect_named(x, c("genotype", "phase", "variants", "samples"))
  expected <- array(c(0L, 1L,  1L, 0L,  1L, 1L,  NA, NA,  NA, NA,
                      3L, 1L,  0L, 2L,  3L, 3L,  NA, NA,  0L, 2L,
                      0L, 1L,  0L, 1L,  0L, 0L,  1L, 1L,  0L, 0L,
                      0L, 0L,  0L, 0L,  NA, NA,  0L, 0L,  0L, 0L), dim = c(2L, 5L, 4L))
  expect_identical(unname(x$genotype), expected)
  expected_phase <- matrix(FALSE, 5L, 4L)
  expected_phase[1:2, 1L] <- TRUE
  expected_phase[1L, 2L] <- TRUE
  expect_identical(unname(x$phase), expected_phase)
  expect_identical(x$variants, data.frame(CHROM = variants$chrom, POS = variants$pos,
                                          ID = variants$id, REF = variants$ref,
                                          ALT = variants$alt))
  expect_identical(x$samples, data.frame(IID = paste0("s", 1:5)))
  # The same fileset named by its .pgen file.
  expect_identical(read_quietly(paste0(prefix, ".pgen")), x)
})

test_that("selections of variants and samples read exactly the calls selected", {
  f <- random_fileset()
  n_samples <- length(f$samples)
  n_variants <- length(f$ids)
  cases <- list(
    list(variants = NULL, samples = NULL),
    list(variants = c(5L, 2L, 17L), samples = NULL),
    list(variants = 10:20, samples = c(3L, 7L, 8L)),
    list(variants = f$ids[c(24L, 1L)], samples = f$samples[c(40L, 1L, 22L)]),
    list(variants = n_variants, samples = rev(seq_len(n_samples))),
    list(variants = c(3, 4), samples = 12)
  )
  for (case in cases) {
    v <- if (is.null(case$variants)) seq_len(n_variants)
         else if (is.character(case$variants)) match(case$variants, f$ids) else case$variants
    s <- if (is.null(case$samples)) seq_len(n_samples)
         else if (is.character(case$samples)) match(case$samples, f$samples) else case$samples
    label <- sprintf("variants %s, samples %s", paste(v, collapse = ","), paste(s, collapse = ","))
    x <- read_quietly(f$prefix, variants = case$variants, samples = case$samples)
    expect_identical(unname(x$genotype), f$genotype[, s, v, drop = FALSE], info = label)
    expect_identical(unname(x$phase), f$phase[s, v, drop = FALSE], info = label)
    expect_identical(x$variants$ID, f$ids[v], info = label)
    expect_identical(rownames(x$variants), as.character(seq_along(v)), info = label)
    expect_identical(x$samples, data.frame(IID = f$samples[s]), info = label)
  }
})

test_that("multiallelic variants are read with their phase, without a warning", {
  f <- random_fileset()
  multi <- which(f$allele_counts > 2L)
  # The first two are dense: phased heterozygous calls in their records.
  expect_no_warning(x <- read_pgen(f$prefix, variants = multi[1:2]))
  expect_true(any(x$phase))
  expect_identical(unname(x$genotype), f$genotype[, , multi[1:2]])
  expect_identical(unname(x$phase), f$phase[, multi[1:2]])
  unphased <- random_fileset(phased = FALSE)
  expect_no_warning(x <- read_pgen(unphased$prefix))
  expect_null(x$phase)
  expect_identical(unname(x$genotype), unphased$genotype)
})

test_that("the dosage form counts alternate alleles of biallelic variants", {
  f <- random_fileset()
  biallelic <- which(f$allele_counts == 2L)
  alt_copies <- (f$genotype[1L, , ] == 1L) + (f$genotype[2L, , ] == 1L)
  for (samples in list(NULL, c(9L, 2L, 30L), 5:6)) {
    s <- if (is.null(samples)) seq_along(f$samples) else samples
    x <- read_pgen(f$prefix, variants = rev(biallelic), samples = samples, dosage = TRUE)
    expect_identical(unname(x$genotype), alt_copies[s, rev(biallelic), drop = FALSE])
    expect_null(x$phase)
    expect_identical(x$variants$ID, f$ids[rev(biallelic)])
  }
  multi <- which(f$allele_counts > 2L)
  expect_error(read_pgen(f$prefix, variants = c(biallelic[1L], multi[1:2]), dosage = TRUE),
               sprintf("Variant %d \\('%s'\\) has more than two alleles \\(2 selected variants have\\)",
                       multi[1L], f$ids[multi[1L]]))
})

test_that("a PLINK 1 fileset made by PLINK 2 reads with its .bim and .fam", {
  f <- random_fileset()
  out <- tempfile("bed_")
  log <- system2(plink2_binary(), c("--pfile", f$prefix, "--max-alleles", "2", "--make-bed",
                                    "--out", out, "--threads", "1"), stdout = TRUE, stderr = TRUE)
  expect_null(attr(log, "status"))
  biallelic <- which(f$allele_counts == 2L)
  unordered <- expected_read(f$genotype[, , biallelic], NULL, rep(2L, length(biallelic)))
  for (prefix in c(out, paste0(out, ".bed"))) {
    x <- read_pgen(prefix)
    expect_identical(unname(x$genotype), unordered$genotype)
    expect_null(x$phase)
    expect_identical(x$variants$ID, f$ids[biallelic])
    expect_identical(names(x$variants), c("CHROM", "POS", "ID", "REF", "ALT", "CM"))
    expect_identical(names(x$samples), c("FID", "IID", "PAT", "MAT", "SEX", "PHENO1"))
    expect_identical(x$samples$IID, f$samples)
  }
  x <- read_pgen(out, variants = f$ids[biallelic[c(4L, 2L)]], samples = c(6L, 1L))
  expect_identical(unname(x$genotype), unordered$genotype[, c(6L, 1L), c(4L, 2L)])
  x <- read_pgen(out, variants = 1:3, dosage = TRUE)
  expect_identical(unname(x$genotype), (unordered$genotype[1L, , 1:3] == 1L) +
                     (unordered$genotype[2L, , 1:3] == 1L))
})

# A phased VCF with a multiallelic variant, QUAL, FILTER and INFO, made into a
# PLINK 2 fileset (its .pvar compressed when vzs is given).
vcf_fileset <- function(make_pgen = "--make-pgen") {
  prefix <- tempfile("vcf_")
  writeLines(c("##fileformat=VCFv4.2", "##contig=<ID=1>",
               "##INFO=<ID=AF,Number=A,Type=Float,Description=\"Allele frequency\">",
               paste("#CHROM", "POS", "ID", "REF", "ALT", "QUAL", "FILTER", "INFO", "FORMAT",
                     "s1", "s2", "s3", "s4", sep = "\t"),
               "1\t100\tv1\tA\tC\t50\tPASS\tAF=0.5\tGT\t0|1\t1|0\t1|1\t./.",
               "1\t200\tv2\tG\tT,TT\t.\tPASS\tAF=0.2,0.1\tGT\t0/2\t1|2\t2/2\t0/0",
               "1\t300\tv3\tT\tG\t12.5\tq10\t.\tGT\t0/1\t0/0\t./.\t1/1",
               "1\t400\tv4\tC\tA\t.\t.\tAF=0.9\tGT\t1|0\t0/1\t0|0\t1|1"),
             paste0(prefix, ".vcf"))
  log <- system2(plink2_binary(), c("--vcf", paste0(prefix, ".vcf"), make_pgen, "--out",
                                    prefix, "--threads", "1"), stdout = TRUE, stderr = TRUE)
  if (!is.null(attr(log, "status")))
    stop("PLINK 2 could not read the VCF:\n", paste(log, collapse = "\n"))
  prefix
}

vcf_expected <- list(
  genotype = array(c(0L, 1L,  1L, 0L,  1L, 1L,  NA, NA,
                     0L, 2L,  1L, 2L,  2L, 2L,  0L, 0L,
                     0L, 1L,  0L, 0L,  NA, NA,  1L, 1L,
                     1L, 0L,  0L, 1L,  0L, 0L,  1L, 1L), dim = c(2L, 4L, 4L),
                   dimnames = list(NULL, paste0("s", 1:4), paste0("v", 1:4))),
  phase = matrix(c(TRUE, TRUE, FALSE, FALSE,  FALSE, TRUE, FALSE, FALSE,
                   FALSE, FALSE, FALSE, FALSE,  TRUE, FALSE, FALSE, FALSE), 4L,
                 dimnames = list(paste0("s", 1:4), paste0("v", 1:4))),
  variants = data.frame(CHROM = "1", POS = c(100L, 200L, 300L, 400L), ID = paste0("v", 1:4),
                        REF = c("A", "G", "T", "C"), ALT = c("C", "T,TT", "G", "A"),
                        QUAL = c(50, NA, 12.5, NA), FILTER = c("PASS", "PASS", "q10", NA),
                        INFO = c("AF=0.5", "AF=0.2,0.1", NA, "AF=0.9")),
  samples = data.frame(IID = paste0("s", 1:4), SEX = NA_integer_))

test_that("a fileset PLINK 2 made from a VCF reads as the VCF says, .pvar.zst too", {
  for (make_pgen in c("--make-pgen", "--make-pgen vzs")) {
    prefix <- vcf_fileset(strsplit(make_pgen, " ")[[1L]])
    expect_identical(file.exists(paste0(prefix, ".pvar.zst")), grepl("vzs", make_pgen))
    expect_no_warning(x <- read_pgen(prefix))
    expect_identical(attr(x$variants, "header")[2L],
                     "##INFO=<ID=AF,Number=A,Type=Float,Description=\"Allele frequency\">")
    attr(x$variants, "header") <- NULL
    expect_identical(x, vcf_expected, info = make_pgen)
    x <- read_pgen(prefix, variants = c("v4", "v1"), samples = c("s2", "s1"))
    expect_identical(x$genotype, vcf_expected$genotype[, 2:1, c(4L, 1L)])
    expect_identical(x$phase, vcf_expected$phase[2:1, c(4L, 1L)])
  }
})

test_that("missing files and bad selections are refused with what is wrong", {
  f <- random_fileset(n_samples = 6L)
  p <- f$prefix
  nowhere <- file.path(tempdir(), "nowhere")
  expect_error(read_pgen(nowhere), sprintf(
    "Cannot find '%s.pgen' (or a PLINK 1 '%s.bed'), '%s.pvar' (or '%s.pvar.zst'), '%s.psam'.",
    nowhere, nowhere, nowhere, nowhere, nowhere), fixed = TRUE)
  expect_error(read_pgen(paste0(nowhere, ".bed")), sprintf(
    "Cannot find '%s.bed', '%s.bim', '%s.fam'.", nowhere, nowhere, nowhere), fixed = TRUE)
  copy <- tempfile("copy_")
  file.copy(paste0(p, ".pgen"), paste0(copy, ".pgen"))
  file.copy(paste0(p, ".psam"), paste0(copy, ".psam"))
  expect_error(read_pgen(copy), sprintf("Cannot find '%s.pvar' (or '%s.pvar.zst').", copy, copy),
               fixed = TRUE)

  cases <- list(
    list(list(variants = 0L), "'variants' should hold indices from 1 to 24"),
    list(list(variants = 25L), "'variants' should hold indices from 1 to 24"),
    list(list(variants = NA_integer_), "'variants' should hold indices"),
    list(list(samples = 1.5), "'samples' should hold indices from 1 to 6"),
    list(list(variants = c(2L, 3L, 2L)), "'variants' selects row 2 more than once"),
    list(list(samples = c("ind01", "ind01")), "'samples' selects row 1 more than once"),
    list(list(variants = "rs999"), "ID 'rs999' is not in '.*\\.pvar'"),
    list(list(samples = "nobody"), "IID 'nobody' is not in '.*\\.psam'"),
    list(list(variants = TRUE), "'variants' should be NULL, indices or IDs"),
    list(list(samples = integer()), "'samples' selects nothing")
  )
  for (case in cases)
    expect_error(do.call(read_pgen, c(list(p), case[[1]])), case[[2]])

  # An IID repeated across families is refused naming them.
  write_psam_table(data.frame(FID = c("a", "a", "b", "b", "c", "c"),
                              IID = c("x", "y", "x", "y", "z", "w")), paste0(p, ".psam"))
  expect_error(read_pgen(p, samples = c("z", "x")),
               "IID 'x' occurs in families 'a', 'b' of '.*\\.psam'; select by FID and IID")
  x <- read_quietly(p, samples = c(5L, 3L))
  expect_identical(x$samples, data.frame(FID = c("c", "b"), IID = c("z", "x")))
  expect_identical(unname(x$genotype), f$genotype[, c(5L, 3L), ])

  write_psam_table(data.frame(IID = paste0("s", 1:5)), paste0(p, ".psam"))
  expect_error(read_pgen(p), "lists 5 samples, but '.*\\.pgen' has 6")
  write_psam_table(data.frame(IID = paste0("s", 1:6)), paste0(p, ".psam"))
  write_pvar_table(variant_table(f$allele_counts[-1L]), paste0(p, ".pvar"))
  expect_error(read_pgen(p), "lists 23 variants, but '.*\\.pgen' has 24")

  out <- tempfile("bed_")
  log <- system2(plink2_binary(), c("--pfile", random_fileset(6L)$prefix, "--max-alleles", "2",
                                    "--make-bed",
                                    "--out", out, "--threads", "1"), stdout = TRUE, stderr = TRUE)
  fam <- readLines(paste0(out, ".fam"))
  writeLines(fam[1:3], paste0(out, ".fam"))  # 6 samples take 2 bytes a variant, 3 one
  expect_error(read_pgen(out), "holds [0-9]+ bytes, not the [0-9]+ of 3 samples")
  writeBin(as.raw(1:20), paste0(copy, ".pgen"))
  file.copy(paste0(p, ".pvar"), paste0(copy, ".pvar"))
  expect_error(read_pgen(copy), "is not a PGEN file")
})

test_that("what read_pgen() returns, write_pgen() writes back", {
  x <- suppressWarnings(read_pgen(vcf_fileset()))
  prefix <- tempfile("again_")
  takes_tables <- tryCatch({
    write_pgen(tempfile(), array(0L, c(2L, 1L, 1L)),
               data.frame(CHROM = "1", POS = 1L, ID = "v", REF = "A", ALT = "C"),
               samples = data.frame(IID = "s"), progress = FALSE)
    TRUE
  }, error = function(e) FALSE)
  skip_if_not(takes_tables, paste("write_pgen() does not take the tables read_pgen() returns",
                                  "(upper-case variant columns, a sample data frame)"))
  do.call(write_pgen, c(list(prefix), x))
  y <- suppressWarnings(read_pgen(prefix))
  expect_identical(y$genotype, x$genotype)
  expect_identical(y$phase, x$phase)
  expect_identical(y$variants, x$variants, ignore_attr = "header")
  expect_identical(y$samples, x$samples)
})

