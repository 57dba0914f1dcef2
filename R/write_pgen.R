#' Write a PLINK 2 fileset in one call
#'
#' Writes the genotypes of a whole data set as the three files PLINK 2 opens
#' with `--pfile prefix`: `prefix.pgen` (the genotypes), `prefix.pvar` (the
#' variant table) and `prefix.psam` (the sample IDs). The genotypes are handed
#' to the PGEN writer in blocks of consecutive variants, so only one block at a
#' time is converted to the writer's byte layout.
#'
#' Genotypes come in one of two forms. Allele indices: 0 the reference
#' allele, k the k-th alternate allele of the variant's `alt` column, `NA` or
#' 255 a missing allele. The allele count of every variant is one more than the
#' number of its alternate alleles; a genotype naming an allele the variant
#' does not have is an error, as is a value that is not a whole number from 0
#' to 254 (or 255). Or a dosage matrix: the number of copies of the alternate
#' allele, 0 (homozygous reference), 1, 2 or `NA` (missing), for biallelic
#' unphased variants, as `pgenlibr::ReadList()`, gaston and bigsnpr give
#' them (samples in rows) or genio does (variants in rows). Every value is
#' checked; a bad one is an error naming its variant and sample.
#'
#' A double dosage matrix may hold imputed, fractional ALT dosages from 0 to 2
#' (`NA` and `NaN` both missing). When any value is fractional, the `.pgen`
#' carries them as PLINK 2 and pgenlibr's `AppendDosages()` do: each dosage in
#' units of 1/16384 (rounded half up), its hardcall the nearest whole number where
#' that is at most 0.1 away (else missing), and a dosage track listing the samples
#' whose dosage is not exactly their hardcall; `pgenlibr::ReadList()` and
#' `plink2 --export A` give the dosages back, hardcall readers the hardcalls. A value
#' outside [0, 2] or a fractional dosage of a variant without alternate allele is an
#' error naming its variant and sample. A matrix of whole numbers only writes the
#' same bytes as its integer form.
#'
#' The genotypes are converted natively and handed to the PGEN writer in blocks
#' of consecutive variants, read in place: no copy of the input is made.
#'
#' The three files are written under temporary names in the target directory
#' and renamed into place only when all of them are complete. If anything
#' fails on the way (a bad allele index, a full disk, an interrupt), the
#' temporary files are removed: an existing fileset of the same prefix is left
#' byte for byte as it was, and no part of the new one remains. An error names
#' the variant (its position and ID) and, for a bad allele index, the sample
#' and the variant's allele count; an interrupt reaches the caller as an
#' interrupt after this cleanup.
#'
#' @param prefix Path prefix of the fileset; `.pgen`, `.pvar` and `.psam` are
#'   appended to it. A prefix ending in `.pgen` is taken without it.
#' @param genotype Either an integer, double or raw array of dimensions
#'   `c(2, n_samples, n_variants)`: the two allele indices of every call; or an
#'   integer or double dosage matrix `n_samples x n_variants` (a numeric matrix is
#'   always a dosage matrix; a logical one is refused), `n_variants x n_samples`
#'   with `variants_in_rows = TRUE`; a double one may hold fractional dosages.
#'   Or the genotype object of another package, with
#'   its variant and sample tables: a gaston `bed.matrix`, a bigsnpr `bigSNP`, a
#'   `genio::read_plink()` list or a vcfR object (see [as_pgen_input()]: which
#'   allele each counts, how its tables are made); `variants` and `samples` then
#'   default to the object's, and its genotypes are read a block of variants at
#'   a time.
#' @param variants Data frame with one row per variant and the columns
#'   `CHROM`, `POS`, `ID`, `REF` and `ALT`, in upper or lower case (the `.pvar`
#'   and VCF names). `ALT` lists the alternate alleles separated by commas, or
#'   is `"."` for a variant with none. `POS` holds whole numbers from 0 to
#'   2147483646, as numbers or character strings. Optional columns: `QUAL`
#'   (numbers, `NA` missing), `FILTER` and `INFO` (character, `NA` missing; the
#'   INFO keys are declared in the `.pvar` header so that PLINK 2 keeps them)
#'   and `CM` (centimorgan positions). Other columns (a gene, a frequency) are
#'   written as further `.pvar` columns, which PLINK 2 reads past, and read back
#'   by [read_pgen()] and [read_container()] with their types. No field may be
#'   empty or contain white
#'   space, and the variants of a chromosome must be together (PLINK 2 refuses
#'   a "split chromosome"; `chr1` and `1`, or `X` and `23`, are the same
#'   chromosome to it). For a dosage matrix every variant has at most one
#'   alternate allele.
#' @param samples Character vector of sample IDs (IIDs), one per sample, all
#'   different; or a data frame with one row per sample, a column `IID` and
#'   optional columns `FID` (family ID), `SEX` (1 or `"M"`/`"male"`, 2 or
#'   `"F"`/`"female"`, `NA` or 0 unknown), `PAT` and `MAT` (parent IIDs, `NA` or
#'   `"0"` unknown); these names are taken in any case. ID columns hold
#'   character strings or whole numbers (written in full, never `1e+05`; a parent
#'   0 or `NA` is unknown); a data.table or tibble is taken as a data frame. Every other column is a
#'   phenotype: numbers (`NA` missing), logical for case (`TRUE`) and control
#'   (`FALSE`), or character categories. A sample is identified by (`FID`,
#'   `IID`), so one IID may occur in two families. By default the sample
#'   `dimnames` of `genotype` (the second of an allele array; the row names of a
#'   dosage matrix, its column names with `variants_in_rows = TRUE`), or
#'   `sample1`, `sample2`, ... when there are none.
#' @param phase `NULL` (nothing phased), or a logical matrix
#'   `n_samples x n_variants` that is `TRUE` where a heterozygous call is
#'   phased, its first allele being on the first haplotype. A fileset with
#'   phase records phase for those calls only. Not for a dosage matrix.
#' @param haploid Which calls are haploid. `"auto"` (the default where
#'   `samples` has a `SEX` column; `FALSE` otherwise) follows the sample's sex and
#'   the chromosome as PLINK 2 does: the calls of males on X outside the
#'   pseudo-autosomal regions PAR1 and PAR2 (whose bounds `build` names), and
#'   every sample's calls on Y and MT. There a call with one missing allele,
#'   `(1, NA)`, or a dosage of 1 is the haploid call of that allele, stored
#'   homozygous (PLINK 2 prints it haploid, `1`); a homozygous call or a dosage
#'   of 2 is the same call; a heterozygous call is an error naming the variant
#'   and the sample. A fractional dosage there of at most 1 is the haploid ALT
#'   dosage and is stored doubled (0.25 as 0.5), as a dosage of 1 is stored 2; one
#'   between 1 and 2 is an error. PLINK 2 keeps females' calls on Y in the file and prints
#'   them haploid too, but leaves them out of its counts (`--freq`, `--missing`
#'   count males only), so they are written as given by the same rule; samples
#'   of unknown sex are diploid on X. `TRUE` makes every call with one missing
#'   allele the homozygous call of the other (and refuses nothing); `FALSE`
#'   writes every call as diploid. Wherever a call with one missing allele is
#'   written as missing, one warning gives their number.
#' @param block_size Number of variants converted and written at a time; `NA`
#'   picks a size of about 16 MB of allele bytes.
#' @param progress `TRUE` to show a progress bar on the console while the blocks
#'   are written (only when there is more than one block), `FALSE` for none, or a
#'   connection open for writing that receives the progress lines; the same bar
#'   as [pgen_import()]'s.
#' @param overwrite If `FALSE` (the default), an existing `.pgen`, `.pvar` or
#'   `.psam` of the prefix is an error (of two writers of a new prefix, exactly
#'   one succeeds); if `TRUE`, the existing fileset is replaced as a unit once
#'   the new one is complete: a write cut short at any moment leaves the old
#'   fileset, or the new one whole, or no `.pgen` until the next call on the
#'   prefix brings the old fileset back.
#' @param compact Whether records may store their genotype codes as differences
#'   from an earlier variant's where that is smaller; see [pgen_writer_open()].
#' @param variants_in_rows For a dosage matrix: `TRUE` when its rows are the
#'   variants and its columns the samples. Where the matrix's row (or column)
#'   names are the variant IDs of `variants`, as in genio's layout, they decide
#'   the orientation, and a `variants_in_rows` given against them is an error. A
#'   logical matrix is no dosage matrix and is refused.
#' @param build The genome build whose pseudo-autosomal regions of X are diploid
#'   for males: `"hg38"` (GRCh38, PAR1 up to 2781479, PAR2 from 155701383),
#'   `"hg19"` (GRCh37: 2699520, 154931044), `"hg18"`, or `"none"` for all of X
#'   (PLINK 2's bounds of `--split-par`). Needed only when `haploid = "auto"`
#'   meets males and variants on X. Variants on chromosome `XY` (or `PAR1`,
#'   `PAR2`) are diploid whatever the build.
#' @return Invisibly, the named integer vector of counts returned by
#'   [pgen_writer_close()].
#' @seealso [pgen_writer_open()] to write a PGEN file block by block;
#'   [as_pgen_input()] for the objects of gaston, bigsnpr, genio and vcfR.
#' @examples
#' genotype <- array(c(0L, 0L, 0L, 1L, 1L, 1L,
#'                     0L, 2L, NA, NA, 0L, 1L), dim = c(2, 3, 2))
#' variants <- data.frame(chrom = "1", pos = c(100, 200), id = c("v1", "v2"),
#'                        ref = c("A", "G"), alt = c("C", "T,A"))
#' prefix <- tempfile("example")
#' write_pgen(prefix, genotype, variants, samples = c("s1", "s2", "s3"))
#' list.files(dirname(prefix), basename(prefix))
#' read_pgen(prefix)$genotype[, , 2]
#' # PLINK 2 reads the fileset, where it is installed.
#' if (nzchar(Sys.which("plink2"))) {
#'   system2("plink2", c("--pfile", prefix, "--freq", "--out", prefix), stdout = FALSE)
#'   print(read.delim(paste0(prefix, ".afreq"), check.names = FALSE))
#' }
#' # The same samples as alternate-allele counts of two biallelic variants.
#' dosage <- matrix(c(0L, 1L, 2L, 0L, NA, 1L), nrow = 3,
#'                  dimnames = list(c("s1", "s2", "s3"), NULL))
#' variants$alt <- c("C", "T")
#' write_pgen(prefix, dosage, variants, overwrite = TRUE)
#' read_pgen(prefix, dosage = TRUE)$genotype
#' @export
write_pgen <- function(prefix, genotype, variants, samples = NULL, phase = NULL,
                       haploid = NULL, block_size = NA, progress = interactive(),
                       overwrite = FALSE, compact = TRUE, variants_in_rows = FALSE,
                       build = NULL) {
  if (!is.character(prefix) || length(prefix) != 1L || is.na(prefix) || !nzchar(prefix))
    abort_input("'prefix' should be a single path prefix.")
  if (is_genotype_object(genotype))
    return(write_pgen_object(prefix, as_pgen_input(genotype), if (!missing(variants)) variants,
                             samples, phase, haploid, block_size, progress, overwrite, compact,
                             build))
  if (is.matrix(genotype) && !is.raw(genotype))
    variants_in_rows <- dosage_orientation(genotype, variants, variants_in_rows,
                                           given = !missing(variants_in_rows))
  dims <- genotype_dims(genotype, variants_in_rows)
  n_samples <- dims[["samples"]]
  n_variants <- dims[["variants"]]
  form <- attr(dims, "form")
  if (is.null(samples)) samples <- dimnames(genotype)[[attr(dims, "sample_dim")]]
  if (is.null(samples)) samples <- paste0("sample", seq_len(n_samples))
  samples <- check_sample_ids(samples, n_samples)
  pvar_body <- pvar_body_columns(variants, n_variants)
  allele_counts <- attr(pvar_body, "allele_counts")
  variant_ids <- attr(pvar_body, "ids")
  if (form == "dosage")
    check_dosage_variants(allele_counts, phase, variant_ids, genotype, variants_in_rows,
                          samples$IID)
  # Fractional values make a file with dosages; a matrix of 0, 1, 2 gives the file of
  # its hardcalls, byte for byte the one an integer matrix gives.
  dosage <- form == "dosage" && .Call(korvane_has_fractional_dosage, genotype)
  if (!is.null(phase)) {
    if (!(is.logical(phase) || is.raw(phase)) ||
        !identical(as.integer(dim(phase)), c(n_samples, n_variants)))
      abort_input(sprintf("'phase' should be a logical matrix of %d samples x %d variants.",
                                                      n_samples, n_variants))
  }
  # The input is read in place, so a block costs no memory: it only sets how often
  # the progress bar moves.
  block_size <- variant_block_size(block_size, n_samples, n_variants, bytes = 2^24)
  ploidy <- haploid_rule(haploid, build, samples, pvar_body[[1L]], pvar_body[[2L]])

  half_missing <- 0
  counts <- write_fileset(prefix, samples, pvar_body, phased = !is.null(phase),
                          block_size = block_size, progress = progress, overwrite = overwrite,
                          compact = compact, dosage = dosage,
                          function(writer, first, last, whole) {
    half_missing <<- half_missing +
      write_genotype_block(writer, form, genotype, first, last, allele_counts, phase = phase,
                           haploid = ploidy$flag, variants_in_rows = variants_in_rows,
                           variant_ids = variant_ids, sample_ids = samples$IID,
                           haploid_rule = ploidy$rule)
  })
  warn_half_calls(half_missing)
  invisible(counts)
}

# Whether a dosage matrix holds its variants in rows. Its dimnames decide where
# they name the variants (genio's layout has the variant IDs as row names): a
# matrix whose row names are the variant IDs has its variants in rows, one whose
# column names are has them in columns. Without such names, `variants_in_rows`
# as given; given against the names, it is refused.
dosage_orientation <- function(genotype, variants, variants_in_rows, given) {
  if (!is.logical(variants_in_rows) || length(variants_in_rows) != 1L || is.na(variants_in_rows))
    abort_input("'variants_in_rows' should be TRUE or FALSE.")
  ids <- tryCatch(variant_id_column(variants), error = function(e) NULL)
  if (is.null(ids) || all(ids == ".")) return(variants_in_rows)
  names_ids <- function(x) length(x) == length(ids) && all(x == ids)
  in_rows <- names_ids(rownames(genotype))
  in_columns <- names_ids(colnames(genotype))
  if (in_rows == in_columns) return(variants_in_rows)
  if (given && variants_in_rows != in_rows)
    abort_input(sprintf(paste("The %s names of 'genotype' are the variant IDs of 'variants',",
                                            "but variants_in_rows = %s says its variants are in %s; set",
                                            "variants_in_rows = %s (or drop the dimnames)."),
                                      if (in_rows) "row" else "column", variants_in_rows,
                                      if (variants_in_rows) "rows" else "columns", in_rows))
  in_rows
}

# The ID column of a variant table as text, without checking the table.
variant_id_column <- function(variants) {
  if (!is.data.frame(variants)) return(NULL)
  column <- match("ID", toupper(names(variants)))
  if (is.na(column)) NULL else field_text(variants[[column]])
}

# Numbers of samples and variants of the genotype input, with its "form"
# ("alleles" or "dosage") and the dimension that holds the samples ("sample_dim").
genotype_dims <- function(genotype, variants_in_rows = FALSE) {
  dims <- dim(genotype)
  refuse_logical_matrix(genotype)
  dosage <- length(dims) == 2L && (is.numeric(genotype) || is.logical(genotype))
  if (!dosage && (!(is.numeric(genotype) || is.raw(genotype) || is.logical(genotype)) ||
                  length(dims) != 3L || dims[1L] != 2L))
    abort_input(paste("'genotype' should be an integer or raw array of dimensions 2 x samples x variants,",
                                                  "or a dosage matrix of 0, 1, 2 and NA."))
  in_rows <- dosage && isTRUE(variants_in_rows)
  sample_dim <- if (!dosage) 2L else if (in_rows) 2L else 1L
  n <- c(samples = dims[sample_dim], variants = if (!dosage) dims[3L] else dims[3L - sample_dim])
  if (n[["samples"]] == 0L) abort_input("'genotype' has no sample.")
  if (n[["variants"]] == 0L) abort_input("'genotype' has no variant.")
  n <- vapply(n, as.integer, integer(1))
  structure(n, form = if (dosage) "dosage" else "alleles", sample_dim = sample_dim)
}

# About `bytes` allele bytes per block unless the caller chose a size: blocks
# this small keep memory use low where a block is read or rebuilt in R.
variant_block_size <- function(block_size, n_samples, n_variants, bytes = 2^20) {
  if (length(block_size) == 1L && is.na(block_size))
    return(as.integer(min(n_variants, max(1, floor(bytes / (2 * n_samples))))))
  if (!is.numeric(block_size) || length(block_size) != 1L || block_size < 1 ||
      block_size != round(block_size))
    abort_input("'block_size' should be NA or a positive whole number of variants.")
  as.integer(min(block_size, n_variants))
}
