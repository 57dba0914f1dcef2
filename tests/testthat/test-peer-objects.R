# Genotype objects of gaston, bigsnpr, genio and vcfR given to write_pgen() as
# they are, on each package's shipped data: PLINK 2 and pgenlibr read back the
# object's calls (with phase for vcfR), and the alleles PLINK 2 names are those
# of the package's own source file (the .bed or VCF it was read from), so REF
# and ALT are the right way round.

# PLINK 2's calls of its input (`args`: --pfile, --bfile or --vcf) as a VCF:
# the variant columns and, per sample and variant, the allele indices, the
# separator and the unordered pair of allele letters ("A/G").
plink2_calls <- function(args) {
  out <- tempfile("peer_vcf_")
  log <- system2(plink2_binary(), c(args, "--allow-extra-chr", "--export", "vcf",
                                    "--out", out, "--threads", "1"),
                 stdout = TRUE, stderr = TRUE)
  status <- attr(log, "status")
  if (!is.null(status) && status != 0L)
    stop("PLINK 2 could not read ", paste(args, collapse = " "), ":\n", paste(log, collapse = "\n"))
  lines <- readLines(paste0(out, ".vcf"))
  unlink(paste0(out, c(".vcf", ".log")))
  body <- do.call(rbind, strsplit(lines[!startsWith(lines, "#")], "\t", fixed = TRUE))
  gt <- t(body[, -(1:9), drop = FALSE])  # samples x variants
  allele <- function(x) suppressWarnings(as.integer(x))
  a <- array(allele(sub("[/|].*$", "", gt)), dim(gt))
  b <- array(allele(sub("^.*[/|]", "", gt)), dim(gt))
  alleles <- strsplit(paste(body[, 4L], body[, 5L], sep = ","), ",", fixed = TRUE)
  letter <- function(index) {
    v <- col(index)
    vapply(seq_along(index), function(k)
      if (is.na(index[k])) NA_character_ else alleles[[v[k]]][index[k] + 1L], "")
  }
  la <- letter(a)
  lb <- letter(b)
  letters <- matrix(ifelse(is.na(la) | is.na(lb), NA, paste(pmin(la, lb), pmax(la, lb), sep = "/")),
                    nrow(gt))
  list(id = body[, 3L], ref = body[, 4L], alt = body[, 5L], a = a, b = b,
       phase_shown = array(grepl("|", gt, fixed = TRUE), dim(gt)), letters = letters)
}

# Allele pairs (2 x samples x variants) of a samples x variants dosage matrix.
dosage_pairs <- function(dosage) {
  dosage <- unname(as.matrix(dosage))
  geno <- rbind(as.vector(ifelse(dosage == 2, 1L, 0L)), as.vector(ifelse(dosage >= 1, 1L, 0L)))
  dim(geno) <- c(2L, dim(dosage))
  geno
}

# The calls of a vcfR object's GT fields, parsed one by one: 2 x samples x
# variants allele indices and the phase of every call.
vcfr_calls <- function(obj) {
  gt <- t(obj@gt[, -1L, drop = FALSE])
  gt <- sub(":.*$", "", gt)
  gt[is.na(gt)] <- "./."
  parts <- strsplit(gt, "[/|]")
  index <- function(k) vapply(parts, function(p) suppressWarnings(as.integer(p[min(k, length(p))])), 0L)
  geno <- rbind(index(1L), index(2L))
  dim(geno) <- c(2L, dim(gt))
  list(genotype = geno, phase = matrix(grepl("|", gt, fixed = TRUE), nrow(gt)))
}

# Every object of the table, as write_pgen() is given it, with the calls it
# holds (allele pairs and phase), its sample IDs, the allele it counts and
# its source: the PLINK 2 arguments that read the file it was made from.
peer_object_cases <- list(
  gaston = list(package = "gaston", make = function() {
    bed <- system.file("extdata", "LCT.bed", package = "gaston")
    x <- gaston::read.bed.matrix(sub("\\.bed$", "", bed), verbose = FALSE)
    list(object = x, genotype = dosage_pairs(gaston::as.matrix(x)), phase = NULL,
         iid = x@ped$id, sex = x@ped$sex, counted = x@snps$A2, source = c("--bfile", sub("\\.bed$", "", bed)))
  }),
  bigsnpr = list(package = "bigsnpr", make = function() {
    bed <- system.file("extdata", "example.bed", package = "bigsnpr")
    rds <- bigsnpr::snp_readBed(bed, backingfile = tempfile("bigsnp_"))
    x <- bigsnpr::snp_attach(rds)
    list(object = x, genotype = dosage_pairs(x$genotypes[]), phase = NULL,
         iid = as.character(x$fam$sample.ID), sex = x$fam$sex, counted = x$map$allele1,
         source = c("--bfile", sub("\\.bed$", "", bed)))
  }),
  genio = list(package = "genio", make = function() {
    bed <- system.file("extdata", "sample.bed", package = "genio")
    x <- genio::read_plink(sub("\\.bed$", "", bed), verbose = FALSE)
    list(object = x, genotype = dosage_pairs(t(x$X)), phase = NULL, iid = x$fam$id,
         sex = x$fam$sex, counted = x$bim$alt, source = c("--bfile", sub("\\.bed$", "", bed)))
  }),
  vcfR = list(package = "vcfR", make = function() {
    shipped <- new.env()
    utils::data("vcfR_example", package = "vcfR", envir = shipped)  # vcf, dna and gff
    vcf <- shipped$vcf
    file <- tempfile("vcfr_", fileext = ".vcf.gz")
    vcfR::write.vcf(vcf, file)
    calls <- vcfr_calls(vcf)
    list(object = vcf, genotype = calls$genotype, phase = calls$phase,
         iid = colnames(vcf@gt)[-1L], counted = NULL, source = c("--vcf", file))
  })
)

for (name in names(peer_object_cases)) {
  test_that(sprintf("a %s object is written with its calls, samples and alleles", name), {
    case <- peer_object_cases[[name]]
    skip_if_not_installed(case$package)
    x <- case$make()
    n_variants <- dim(x$genotype)[3L]
    expected <- expected_calls(x$genotype, x$phase, haploid = FALSE)
    source <- plink2_calls(x$source)
    # One block, and blocks that do not divide the variants.
    for (block_size in c(NA, 37)) {
      prefix <- tempfile(paste0("peer_", name, "_"))
      on.exit(unlink(paste0(prefix, c(".pgen", ".pvar", ".psam"))), add = TRUE)
      counts <- write_pgen(prefix, x$object, progress = FALSE, block_size = block_size)
      expect_identical(counts[["variants"]], n_variants)
      psam <- read_psam_table(paste0(prefix, ".psam"))
      expect_identical(as.character(psam$IID), as.character(x$iid))
      if (!is.null(x$sex))
        expect_identical(psam$SEX, ifelse(x$sex %in% 1:2, as.integer(x$sex), NA_integer_))

      ours <- plink2_calls(c("--pfile", prefix))
      # In a variant of more than two alleles without a phased call PLINK 2
      # prints the separators of the previous variant.
      alleles <- lengths(strsplit(ours$alt, ",", fixed = TRUE)) + 1L
      stale <- col(expected$het) %in% which(alleles > 2L & colSums(expected$phased) == 0L)
      mismatch <- first_mismatch("PLINK 2", expected, ours$a, ours$b, ours$phase_shown,
                                 phase_read = !stale)
      expect(is.null(mismatch), mismatch)
      lib <- read_with_pgenlibr(prefix)
      mismatch <- first_mismatch("pgenlibr", expected, lib$a, lib$b, lib$phase_shown,
                                 lib$phase_read)
      expect(is.null(mismatch), mismatch)
      # The allele the package counts is ALT, and the alleles of every call are
      # those PLINK 2 reads from the file the object came from.
      if (!is.null(x$counted)) expect_identical(ours$alt, as.character(x$counted))
      expect_identical(ours$letters, source$letters)
      if (!is.null(x$phase)) {
        het <- expected$het & !stale
        expect_identical(ours$phase_shown[het], source$phase_shown[het])
      }
    }
  })
}

# A vcfR object of the given GT cells (samples in columns) and FORMAT per variant.
small_vcfr <- function(cells, format = rep("GT:DP", nrow(cells)), alt = "C,G,T") {
  fix <- cbind(CHROM = "1", POS = as.character(seq_len(nrow(cells)) * 10L),
               ID = paste0("v", seq_len(nrow(cells))), REF = "A", ALT = alt, QUAL = NA,
               FILTER = "PASS", INFO = NA)
  gt <- cbind(FORMAT = format, cells)
  colnames(gt) <- c("FORMAT", paste0("s", seq_len(ncol(cells))))
  methods::new("vcfR", meta = "##fileformat=VCFv4.2", fix = fix, gt = gt)
}

test_that("GT fields of every kind become the calls they write", {
  skip_if_not_installed("vcfR")
  # The GT field of a sample, and the call it is: alleles, phased or not.
  cases <- data.frame(
    gt = c("0|1:7", "1|0", "2/1", "3|2:.", "1/1", "./.", ".", NA, "2", "0/.", "1|."),
    a = c(0L, 1L, 1L, 3L, 1L, NA, NA, NA, 2L, NA, NA),
    b = c(1L, 0L, 2L, 2L, 1L, NA, NA, NA, 2L, NA, NA),
    phased = c(TRUE, TRUE, FALSE, TRUE, FALSE, FALSE, FALSE, FALSE, FALSE, FALSE, FALSE),
    stringsAsFactors = FALSE)
  # Variant 2 repeats them without GT in its FORMAT: all missing.
  obj <- small_vcfr(rbind(cases$gt, cases$gt), format = c("GT:DP", "DP"))
  prefix <- tempfile("vcfr_cases_")
  on.exit(unlink(paste0(prefix, c(".pgen", ".pvar", ".psam"))))
  expect_warning(write_pgen(prefix, obj, progress = FALSE), class = "korvane_half_call_warning")
  geno <- array(NA_integer_, c(2L, nrow(cases), 2L))
  geno[1L, , 1L] <- cases$a
  geno[2L, , 1L] <- cases$b
  phase <- cbind(cases$phased, FALSE)
  expected <- expected_calls(geno, phase, haploid = FALSE)
  plink <- read_with_plink2(prefix)
  mismatch <- first_mismatch("PLINK 2", expected, plink$a, plink$b, plink$phase_shown)
  expect(is.null(mismatch), mismatch)
  expect_identical(plink$id, c("v1", "v2"))
  expect_identical(plink$samples, paste0("s", seq_len(nrow(cases))))
})

test_that("objects that cannot be written are refused before anything is written", {
  skip_if_not_installed("vcfR")
  cases <- list(
    polyploid = list(small_vcfr(matrix(c("0/1", "0/1/1"), 1L)), "Variant 1, sample 2 \\('s2'\\)"),
    not_a_call = list(small_vcfr(matrix(c("0/1", "A|C"), 1L)), "'A\\|C'"),
    allele_beyond_alt = list(small_vcfr(matrix(c("0/1", "0|4"), 1L)), "sample 2"),
    list_of_other_things = list(list(a = 1, b = 2), "genio::read_plink"),
    genio_list_of_wrong_dims = list(list(X = matrix(0L, 2, 3), bim = data.frame(id = 1:3),
                                         fam = data.frame(id = 1:2)), "X should be a matrix"),
    data_frame = list(data.frame(x = 1), "genotype object"))
  for (name in names(cases)) {
    prefix <- tempfile("refused_")
    expect_error(write_pgen(prefix, cases[[name]][[1L]], progress = FALSE),
                 cases[[name]][[2L]], class = "korvane_input_error", info = name)
    expect_false(any(file.exists(paste0(prefix, c(".pgen", ".pvar", ".psam")))), info = name)
  }
  # A block read alone names the variant by its place in the object.
  obj <- small_vcfr(matrix(c("0|1", "0/0", "1|1", "0|4"), 2L))
  expect_error(write_pgen(tempfile(), obj, block_size = 1, progress = FALSE),
               "Variant 2 \\('v2'\\), sample 2 \\('s2'\\): allele index 4 but the variant has 4 alleles",
               class = "korvane_input_error")
  obj <- small_vcfr(matrix(c("0|1", "1|1"), 1L))
  expect_error(write_pgen(tempfile(), obj, phase = matrix(TRUE, 2, 1), progress = FALSE),
               "'phase' should be NULL", class = "korvane_input_error")
})

test_that("tables given to write_pgen() take the place of the object's", {
  skip_if_not_installed("vcfR")
  obj <- small_vcfr(matrix(c("0|1", "0/0", "1", "1/1"), 2L), alt = "C")
  obj@fix[, "CHROM"] <- "X"
  obj@fix[, "POS"] <- c("5000000", "6000000")  # outside PAR1
  prefix <- tempfile("vcfr_tables_")
  on.exit(unlink(paste0(prefix, c(".pgen", ".pvar", ".psam"))))
  # With the sexes, the male's haploid call is his, and a heterozygous one refused.
  samples <- data.frame(IID = c("s1", "s2"), SEX = c("F", "M"))
  write_pgen(prefix, obj, samples = samples, build = "hg38", progress = FALSE)
  expect_identical(read_psam_table(paste0(prefix, ".psam"))$SEX, c(2L, 1L))
  expect_equal(unname(read_pgen(prefix, dosage = TRUE)$genotype), matrix(c(1L, 2L, 0L, 2L), 2L))
  obj@gt[1L, 3L] <- "0|1"
  expect_error(write_pgen(prefix, obj, samples = samples, build = "hg38", overwrite = TRUE,
                          progress = FALSE),
               "Variant 1 \\('v1'\\), sample 2 \\('s2'\\)", class = "korvane_input_error")
  variants <- as_pgen_input(obj)$variants
  variants$ID <- c("x1", "x2")
  write_pgen(prefix, obj, variants, overwrite = TRUE, progress = FALSE)
  expect_identical(read_pvar_table(paste0(prefix, ".pvar"))$ID, c("x1", "x2"))
})

# A list as genio::read_plink() returns it, made here (no package needed).
genio_list <- function(X, pheno = 0, sex = 0) {
  list(X = X,
       bim = data.frame(chr = "1", id = paste0("m", seq_len(nrow(X))), posg = 0,
                        pos = seq_len(nrow(X)) * 100, alt = "G", ref = "A"),
       fam = data.frame(fam = 0, id = seq_len(ncol(X)) + 1000, pat = 0, mat = 0, sex = sex,
                        pheno = pheno))
}

test_that("the PLINK 1 sample columns of an object become the sample table", {
  X <- matrix(c(0L, 1L, 2L, NA, 1L, 0L), nrow = 2)  # 2 variants x 3 samples
  prefix <- tempfile("genio_list_")
  on.exit(unlink(paste0(prefix, c(".pgen", ".pvar", ".psam"))))
  # The phenotype as PLINK 1 codes it, and what the sample table holds.
  cases <- list(
    case_control = list(pheno = c(1, 2, -9), PHENO1 = c(FALSE, TRUE, NA)),
    with_zero = list(pheno = c(2, 0, 1), PHENO1 = c(TRUE, NA, FALSE)),
    quantitative = list(pheno = c(1.5, -9, 3), PHENO1 = c(1.5, NA, 3)),
    all_missing = list(pheno = c(-9, 0, -9), PHENO1 = NULL))
  for (name in names(cases)) {
    write_pgen(prefix, genio_list(X, pheno = cases[[name]]$pheno, sex = c(1, 2, 0)),
               progress = FALSE, overwrite = TRUE)
    input <- as_pgen_input(genio_list(X, pheno = cases[[name]]$pheno, sex = c(1, 2, 0)))
    expect_identical(input$samples$PHENO1, cases[[name]]$PHENO1, info = name)
    psam <- read_psam_table(paste0(prefix, ".psam"))
    expect_identical(as.character(psam$IID), c("1001", "1002", "1003"), info = name)
    expect_identical(psam$SEX, c(1L, 2L, NA), info = name)
    expect_identical("PHENO1" %in% names(psam), !is.null(cases[[name]]$PHENO1), info = name)
  }
  # X is read in place, variants in rows, over blocks of any size.
  for (block_size in c(NA, 1)) {
    write_pgen(prefix, genio_list(X), progress = FALSE, overwrite = TRUE, block_size = block_size)
    expect_equal(unname(read_pgen(prefix, dosage = TRUE)$genotype), t(X))
  }
  # A bad call names its variant and sample by ID.
  X[2L, 3L] <- 3L
  expect_error(write_pgen(prefix, genio_list(X), progress = FALSE, overwrite = TRUE),
               "Variant 2 \\('m2'\\), sample 3 \\('1003'\\)", class = "korvane_input_error")
})

test_that("an imputed bigSNP is written with its dosages", {
  skip_if_not_installed("bigsnpr")
  bed <- system.file("extdata", "example.bed", package = "bigsnpr")
  x <- bigsnpr::snp_attach(bigsnpr::snp_readBed(bed, backingfile = tempfile("imputed_")))
  x$genotypes[c(1, 7, 9), 1:50] <- as.raw(3)  # missing calls, then imputed as means
  x$genotypes <- bigsnpr::snp_fastImputeSimple(x$genotypes, method = "mean2")
  dosage <- x$genotypes[, 1:60]
  expect_true(any(dosage != round(dosage)))
  prefix <- tempfile("imputed_")
  on.exit(unlink(paste0(prefix, c(".pgen", ".pvar", ".psam"))))
  write_pgen(prefix, x, progress = FALSE, block_size = 25)
  require_pgenlibr()
  pgen <- pgenlibr::NewPgen(paste0(prefix, ".pgen"))
  on.exit(pgenlibr::ClosePgen(pgen), add = TRUE)
  # Dosages are stored in units of 1/16384.
  expect_equal(pgenlibr::ReadList(pgen, 1:60), dosage, tolerance = 1 / 16384,
               ignore_attr = TRUE)
})

test_that("a bigSNP's genotypes are read a block of variants at a time, never whole", {
  skip_if_not_installed("bigstatsr")
  # A stand-in for the file-backed matrix that records the columns asked for.
  n <- 30L
  m <- 250L
  asked <- list()
  values <- matrix(sample(c(0, 1, 2, NA), n * m, replace = TRUE), n, m)
  fbm <- structure(list(code256 = c(0, 1, 2, rep(NA, 253))), class = "recording_fbm")
  registerS3method("dim", "recording_fbm", function(x) c(n, m))
  registerS3method("[", "recording_fbm", function(x, i, j, drop = TRUE) {
    asked[[length(asked) + 1L]] <<- j
    values[, j, drop = FALSE]
  })
  snp <- structure(list(
    genotypes = fbm,
    fam = data.frame(family.ID = "f", sample.ID = seq_len(n), paternal.ID = 0L,
                     maternal.ID = 0L, sex = 0L, affection = -9L),
    map = data.frame(chromosome = 1L, marker.ID = paste0("v", seq_len(m)), genetic.dist = 0,
                     physical.pos = seq_len(m), allele1 = "G", allele2 = "A")),
    class = "bigSNP")
  prefix <- tempfile("blocks_")
  on.exit(unlink(paste0(prefix, c(".pgen", ".pvar", ".psam"))))
  write_pgen(prefix, snp, progress = FALSE, block_size = 64)
  expect_identical(unlist(asked), seq_len(m))
  expect_true(all(lengths(asked) <= 64L))
  expect_equal(unname(read_pgen(prefix, dosage = TRUE)$genotype), values)
})
