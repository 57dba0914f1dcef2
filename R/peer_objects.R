#' Genotype objects of gaston, bigsnpr, genio and vcfR as input of write_pgen()
#'
#' [write_pgen()] takes the genotype objects of four packages as they are,
#' with their variant and sample tables: `write_pgen("x", obj)` writes
#' `x.pgen`, `x.pvar` and `x.psam`. `as_pgen_input()` is the conversion it
#' runs: it takes the tables from the object and says how its genotypes are read,
#' without reading them. The genotypes are read and written a block of variants
#' at a time, so an object larger than memory (a bigsnpr `bigSNP` backed by its
#' file) is never held whole.
#'
#' \describe{
#'   \item{gaston `bed.matrix`}{The calls count copies of `A2`: `REF` is `A1`,
#'     `ALT` is `A2` (`gaston::read.vcf()` sets `A1` to the VCF's REF). Read a
#'     range of variants at a time with `gaston::as.matrix()`. Variants from
#'     `@snps` (`chr`, `pos`, `id`, `A1`, `A2`, and `dist` as `CM` where it is not
#'     all 0), samples from `@ped` (`famid`, `id`, `father`, `mother`, `sex`,
#'     `pheno`).}
#'   \item{bigsnpr `bigSNP`}{The codes of `$genotypes` (an `FBM.code256`)
#'     count copies of `allele1`: `REF` is `allele2`, `ALT` is `allele1` (for a
#'     `.bed` read by `bigsnpr::snp_readBed()` that is PLINK's A1 as ALT, as
#'     PLINK 2 takes it). The file-backed matrix is read a block of variants at
#'     a time from its backing file. Variants from `$map`, samples from `$fam`.
#'     Imputed genotypes (a code of fractional dosages) are written as dosages.}
#'   \item{genio `read_plink()` list}{`X` (variants in rows) counts copies of
#'     the `alt` allele of `bim`: `REF` is `ref`, `ALT` is `alt` (PLINK's A2
#'     and A1). `X` is read in place; fractional values are written as dosages.
#'     Samples from `fam`.}
#'   \item{vcfR `vcfR`}{The `GT` field of `@gt` is read as allele indices, a
#'     block of variants at a time: `|` marks a phased call, `.` a missing
#'     allele, a call of one allele (`1`, a haploid call) is taken as the
#'     homozygous call, as PLINK 2 takes it; multiallelic variants keep all their
#'     alleles. A call of more than two alleles is refused. Variants from `@fix`
#'     (with `QUAL`, `FILTER` and `INFO`; a missing ID or ALT is `"."`), the
#'     sample IDs from the columns of `@gt`. A variant whose `FORMAT` has no `GT`
#'     is written as missing.}
#' }
#'
#' The samples of gaston, bigsnpr and genio come with their PLINK 1 columns:
#' family, parents (0 unknown) and sex (1 male, 2 female, 0 unknown), so that
#' [write_pgen()] follows the sex on X, Y and MT (`haploid = "auto"`, which then
#' needs `build` where males have calls on X); the phenotype is written as
#' `PHENO1`, case/control where it holds only 1, 2 and missing (0, -9), a number
#' otherwise, and left out where every value is missing.
#'
#' Back out: [read_pgen()] gives the calls as matrices with sample and variant
#' dimnames, from which each package's object is made again:
#' `gaston::as.bed.matrix(read_pgen(p, dosage = TRUE)$genotype)`, a genio `X`
#' as `t(read_pgen(p, dosage = TRUE)$genotype)`; for bigsnpr and vcfR, PLINK 2
#' converts the fileset (`plink2 --pfile p --make-bed` for
#' `bigsnpr::snp_readBed()`, `--export vcf` for `vcfR::read.vcfR()`).
#' [pgen_import()] takes the fileset into a container in one call.
#'
#' @param x A gaston `bed.matrix`, a bigsnpr `bigSNP`, a list returned by
#'   `genio::read_plink()` (elements `X`, `bim` and `fam`), a vcfR `vcfR` object,
#'   or an object `as_pgen_input()` returned.
#' @param ... Unused.
#' @return An object of class `korvane_pgen_input`: a list with the `variants`
#'   and `samples` tables [write_pgen()] writes (a table given to
#'   [write_pgen()] takes the place of the object's), the numbers of samples and
#'   variants, and how the genotypes are read.
#' @seealso [write_pgen()].
#' @examples
#' if (requireNamespace("gaston", quietly = TRUE)) {
#'   bm <- gaston::as.bed.matrix(
#'     matrix(c(0L, 1L, 2L, NA, 1L, 1L), nrow = 3),
#'     fam = data.frame(famid = "f", id = c("g1", "g2", "g3"), father = 0, mother = 0,
#'                      sex = 0, pheno = NA),
#'     bim = data.frame(chr = 3, id = c("m1", "m2"), dist = 0, pos = c(10, 20),
#'                      A1 = c("A", "C"), A2 = c("G", "T")))
#'   as_pgen_input(bm)$variants
#'   prefix <- tempfile("gaston")
#'   write_pgen(prefix, bm)
#'   read_pgen(prefix, dosage = TRUE)$genotype
#' }
#' @export
as_pgen_input <- function(x, ...) UseMethod("as_pgen_input")

#' @export
as_pgen_input.default <- function(x, ...) {
  abort_input(paste("'genotype' should be an allele array, a dosage matrix, or a genotype",
                    "object of another package: a gaston bed.matrix, a bigsnpr bigSNP, a",
                    "genio read_plink() list or a vcfR object."))
}

#' @export
as_pgen_input.korvane_pgen_input <- function(x, ...) x

#' @export
as_pgen_input.bed.matrix <- function(x, ...) {
  need_package("gaston", "a gaston bed.matrix")
  snps <- x@snps
  ped <- x@ped
  variants <- data.frame(CHROM = snps$chr, POS = snps$pos, ID = snps$id, REF = snps$A1,
                         ALT = snps$A2, stringsAsFactors = FALSE)
  variants <- with_cm(variants, snps$dist)
  pgen_input(variants, plink1_samples(ped$famid, ped$id, ped$father, ped$mother, ped$sex,
                                      ped$pheno),
             form = "dosage", read_block = function(first, last)
               list(genotype = gaston::as.matrix(x[, first:last])))
}

#' @export
as_pgen_input.bigSNP <- function(x, ...) {
  need_package("bigstatsr", "a bigsnpr bigSNP")
  map <- x$map
  fam <- x$fam
  genotypes <- x$genotypes
  variants <- data.frame(CHROM = map$chromosome, POS = map$physical.pos, ID = map$marker.ID,
                         REF = map$allele2, ALT = map$allele1, stringsAsFactors = FALSE)
  variants <- with_cm(variants, map$genetic.dist)
  if (!identical(dim(genotypes), c(nrow(fam), nrow(variants))))
    abort_input(sprintf(
      "The bigSNP's genotypes are %s, but its fam and map tables have %d and %d rows.",
      paste(dim(genotypes), collapse = " x "), nrow(fam), nrow(variants)))
  # Imputed genotypes are stored as bytes whose code is a fractional dosage.
  code <- genotypes$code256
  pgen_input(variants, plink1_samples(fam$family.ID, fam$sample.ID, fam$paternal.ID,
                                      fam$maternal.ID, fam$sex, fam$affection),
             form = "dosage", read_block = function(first, last)
               list(genotype = genotypes[, first:last, drop = FALSE]),
             dosage = any(!is.na(code) & code != round(code)))
}

# A genio read_plink() list: X (variants x samples), bim and fam.
#' @export
as_pgen_input.list <- function(x, ...) {
  if (!all(c("X", "bim", "fam") %in% names(x)))
    abort_input(paste("A list given as 'genotype' should be one genio::read_plink() returns,",
                      "with elements X, bim and fam."))
  bim <- x$bim
  fam <- x$fam
  if (!is.matrix(x$X) || !identical(dim(x$X), c(nrow(bim), nrow(fam))))
    abort_input(sprintf("X should be a matrix of the %d variants of bim x the %d samples of fam.",
                        nrow(bim), nrow(fam)))
  variants <- data.frame(CHROM = bim$chr, POS = bim$pos, ID = bim$id, REF = bim$ref,
                         ALT = bim$alt, stringsAsFactors = FALSE)
  variants <- with_cm(variants, bim$posg)
  pgen_input(variants, plink1_samples(fam$fam, fam$id, fam$pat, fam$mat, fam$sex, fam$pheno),
             form = "dosage", genotype = x$X, variants_in_rows = TRUE,
             dosage = is.double(x$X) && .Call(korvane_has_fractional_dosage, x$X))
}

#' @export
as_pgen_input.vcfR <- function(x, ...) {
  fix <- x@fix
  gt <- x@gt
  if (ncol(gt) < 2L) abort_input("The vcfR object has no sample.")
  missing_dot <- function(v) ifelse(is.na(v), ".", v)
  variants <- data.frame(CHROM = fix[, "CHROM"], POS = fix[, "POS"],
                         ID = missing_dot(fix[, "ID"]), REF = fix[, "REF"],
                         ALT = missing_dot(fix[, "ALT"]),
                         QUAL = suppressWarnings(as.numeric(fix[, "QUAL"])),
                         FILTER = fix[, "FILTER"], INFO = fix[, "INFO"],
                         stringsAsFactors = FALSE)
  if (all(is.na(variants$QUAL))) variants$QUAL <- NULL
  if (all(is.na(variants$FILTER))) variants$FILTER <- NULL
  if (all(is.na(variants$INFO))) variants$INFO <- NULL
  read_block <- function(first, last)
    vcf_gt_block(gt[first:last, , drop = FALSE], first)
  pgen_input(variants, data.frame(IID = colnames(gt)[-1L], stringsAsFactors = FALSE),
             form = "alleles", read_block = read_block,
             phased = any_phased_call(gt), block_bytes = 2^21)
}

#' @export
print.korvane_pgen_input <- function(x, ...) {
  cat(sprintf("<write_pgen() input> %d samples x %d variants, %s%s, %s\n", x$n_samples,
              x$n_variants, if (x$form == "dosage") "alternate-allele counts" else "allele pairs",
              if (x$phased) " with phase" else "",
              if (is.null(x$genotype)) "read a block of variants at a time" else "read in place"))
  invisible(x)
}

# The input of write_pgen() that an object describes: its tables, and either the
# whole genotype input (read in place, as write_pgen() reads a matrix) or
# read_block(first, last), which returns list(genotype, phase) of those
# variants only; `dosage` says it may hold fractional dosages, which make a file
# with dosages. `block_bytes` sets the default block size (see variant_block_size()).
pgen_input <- function(variants, samples, form, genotype = NULL, variants_in_rows = FALSE,
                       read_block = NULL, phased = FALSE, dosage = FALSE,
                       block_bytes = 2^21) {
  structure(list(variants = variants, samples = samples, n_samples = nrow(samples),
                 n_variants = nrow(variants), form = form, genotype = genotype,
                 variants_in_rows = variants_in_rows, read_block = read_block,
                 phased = phased, dosage = dosage,
                 block_bytes = if (is.null(genotype)) block_bytes else 2^24),
            class = "korvane_pgen_input")
}

# Whether write_pgen() was given an object to convert rather than an array or matrix.
is_genotype_object <- function(x) is.list(x) || isS4(x)

need_package <- function(package, what) {
  if (!requireNamespace(package, quietly = TRUE))
    abort_input(sprintf("Reading %s needs the package %s, which is not installed.", what, package))
}

# PLINK's centimorgan column, where it holds any position.
with_cm <- function(variants, cm) {
  if (!is.null(cm) && any(!is.na(cm) & cm != 0)) variants$CM <- as.numeric(cm)
  variants
}

# The sample table of PLINK 1 .fam columns (IDs as character strings or whole
# numbers, parents 0 unknown, sex 1/2/0). The phenotype: case/control where it
# holds only 1, 2 and missing (0, -9, NA), else numbers with -9 missing.
plink1_samples <- function(fid, iid, pat, mat, sex, phenotype) {
  samples <- data.frame(FID = plain_ids(fid), IID = plain_ids(iid), PAT = plain_ids(pat),
                        MAT = plain_ids(mat), SEX = as.integer(sex), stringsAsFactors = FALSE)
  samples$SEX[!samples$SEX %in% 1:2] <- NA_integer_
  if (!is.null(phenotype)) {
    value <- suppressWarnings(as.numeric(phenotype))
    if (length(value) == nrow(samples) && !all(is.na(value) | value %in% c(0, -9))) {
      samples$PHENO1 <- if (all(is.na(value) | value %in% c(0, 1, 2, -9)))
        ifelse(value %in% c(1, 2), value == 2, NA)
      else ifelse(value %in% -9, NA_real_, value)
    }
  }
  samples
}

plain_ids <- function(x) if (is.factor(x)) as.character(x) else x

# Whether any GT field of the vcfR genotype matrix is phased, looked for a
# block of rows at a time so that a phased file stops at its first rows.
any_phased_call <- function(gt) {
  rows_per_block <- max(1L, 2^20 %/% ncol(gt))
  for (first in seq(1L, nrow(gt), by = rows_per_block)) {
    rows <- first:min(nrow(gt), first + rows_per_block - 1L)
    if (any(grepl("^[^:]*\\|", gt[rows, -1L]))) return(TRUE)
  }
  FALSE
}

# The calls of a block of vcfR genotype rows (FORMAT, then one column per
# sample) as list(genotype = 2 x samples x variants allele indices, phase).
# A file holds few distinct GT fields, so each is parsed once and the calls
# are looked up; every step is vectorised over the block. `first` is the
# block's first variant, for messages.
vcf_gt_block <- function(rows, first) {
  n_samples <- ncol(rows) - 1L
  n_variants <- nrow(rows)
  format <- rows[, 1L]
  has_gt <- !is.na(format) & (format == "GT" | startsWith(format, "GT:"))
  cells <- as.vector(t(rows[, -1L, drop = FALSE]))  # samples x variants, the output's order
  end <- regexpr(":", cells, fixed = TRUE)
  end[!is.na(end) & end < 0L] <- .Machine$integer.max
  gt <- substr(cells, 1L, end - 1L)
  gt[is.na(gt) | rep(!has_gt, each = n_samples)] <- "."
  distinct <- unique(gt)
  call <- match(gt, distinct)
  separator <- regexpr("[/|]", distinct, perl = TRUE)
  diploid <- separator > 0L
  allele1 <- ifelse(diploid, substr(distinct, 1L, separator - 1L), distinct)
  allele2 <- ifelse(diploid, substr(distinct, separator + 1L, nchar(distinct)), distinct)
  bad <- which(!grepl("^([0-9]+|\\.)$", allele1) | !grepl("^([0-9]+|\\.)$", allele2))
  if (length(bad)) {
    at <- match(bad[1L], call)
    sample <- (at - 1L) %% n_samples + 1L
    variant <- (at - 1L) %/% n_samples + 1L
    abort_input(sprintf(paste("Variant %d, sample %d ('%s'): the GT field '%s' is not a call of",
                              "one or two allele indices."), first + variant - 1L, sample,
                        colnames(rows)[sample + 1L], distinct[bad[1L]]))
  }
  index <- function(allele) suppressWarnings(as.integer(allele))  # "." is missing
  genotype <- rbind(index(allele1)[call], index(allele2)[call])
  dim(genotype) <- c(2L, n_samples, n_variants)
  phased <- diploid & substr(distinct, separator, separator) == "|"
  list(genotype = genotype, phase = matrix(phased[call], n_samples, n_variants))
}

# write_pgen() of a genotype object (see as_pgen_input()): its tables unless
# the caller gave others, its genotypes read a block of variants at a time.
write_pgen_object <- function(prefix, input, variants, samples, phase, haploid, block_size,
                              progress, overwrite, compact, build) {
  if (!is.null(phase))
    abort_input("The phase of a genotype object comes from the object; 'phase' should be NULL.")
  if (is.null(variants)) variants <- input$variants
  if (is.null(samples)) samples <- input$samples
  n_samples <- input$n_samples
  n_variants <- input$n_variants
  if (n_samples == 0L) abort_input("'genotype' has no sample.")
  if (n_variants == 0L) abort_input("'genotype' has no variant.")
  samples <- check_sample_ids(samples, n_samples)
  pvar_body <- pvar_body_columns(variants, n_variants)
  allele_counts <- attr(pvar_body, "allele_counts")
  variant_ids <- attr(pvar_body, "ids")
  if (input$form == "dosage") check_dosage_variants(allele_counts, NULL, variant_ids)
  block_size <- variant_block_size(block_size, n_samples, n_variants, bytes = input$block_bytes)
  ploidy <- haploid_rule(haploid, build, samples, pvar_body[[1L]], pvar_body[[2L]])

  half_missing <- 0
  counts <- write_fileset(prefix, samples, pvar_body, phased = input$phased,
                          block_size = block_size, progress = progress, overwrite = overwrite,
                          compact = compact, dosage = input$dosage,
                          function(writer, first, last, whole) {
    half_missing <<- half_missing +
      write_object_block(writer, input, first, last, allele_counts, ploidy, variant_ids,
                         samples$IID)
  })
  warn_half_calls(half_missing)
  invisible(counts)
}

# Writes variants first..last of a genotype object: in place from its whole
# genotype input, or from the block its reader returns.
write_object_block <- function(writer, input, first, last, allele_counts, ploidy, variant_ids,
                               sample_ids) {
  if (!is.null(input$genotype))
    return(write_genotype_block(writer, input$form, input$genotype, first, last, allele_counts,
                                haploid = ploidy$flag, variants_in_rows = input$variants_in_rows,
                                variant_ids = variant_ids, sample_ids = sample_ids,
                                haploid_rule = ploidy$rule))
  block <- input$read_block(first, last)
  rows <- first:last
  rule <- ploidy$rule
  if (!is.null(rule)) rule[[1L]] <- rule[[1L]][rows]
  write_genotype_block(writer, input$form, block$genotype, 1L, length(rows), allele_counts[rows],
                       phase = if (input$phased) block$phase, haploid = ploidy$flag,
                       variants_in_rows = input$variants_in_rows, variant_ids = variant_ids,
                       sample_ids = sample_ids, haploid_rule = rule, variant_offset = first - 1L)
}
