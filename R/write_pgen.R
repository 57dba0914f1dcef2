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
#'   integer or double dosage matrix `n_samples x n_variants` (a matrix is
#'   always a dosage matrix), `n_variants x n_samples` with
#'   `variants_in_rows = TRUE`.
#' @param variants Data frame with one row per variant and the columns
#'   `CHROM`, `POS`, `ID`, `REF` and `ALT`, in upper or lower case (the `.pvar`
#'   and VCF names). `ALT` lists the alternate alleles separated by commas, or
#'   is `"."` for a variant with none. `POS` holds whole numbers from 0 to
#'   2147483646, as numbers or character strings. Optional columns: `QUAL`
#'   (numbers, `NA` missing), `FILTER` and `INFO` (character, `NA` missing; the
#'   INFO keys are declared in the `.pvar` header so that PLINK 2 keeps them)
#'   and `CM` (centimorgan positions). No field may be empty or contain white
#'   space, and the variants of a chromosome must be together (PLINK 2 refuses
#'   a "split chromosome"; `chr1` and `1`, or `X` and `23`, are the same
#'   chromosome to it). For a dosage matrix every variant has at most one
#'   alternate allele.
#' @param samples Character vector of sample IDs (IIDs), one per sample, all
#'   different; or a data frame with one row per sample, a column `IID` and
#'   optional columns `FID` (family ID), `SEX` (1 or `"M"`/`"male"`, 2 or
#'   `"F"`/`"female"`, `NA` or 0 unknown), `PAT` and `MAT` (parent IIDs, `NA` or
#'   `"0"` unknown); these names are taken in any case. Every other column is a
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
#' @param haploid If `TRUE`, a call with one missing allele is written as the
#'   homozygous call of the other allele.
#' @param block_size Number of variants converted and written at a time; `NA`
#'   picks a size of about 16 MB of allele bytes.
#' @param progress Whether to show a progress bar while the blocks are written
#'   (only when there is more than one block).
#' @param overwrite If `FALSE` (the default), an existing `.pgen`, `.pvar` or
#'   `.psam` of the prefix is an error; if `TRUE`, the existing fileset is
#'   replaced once the new one is complete.
#' @param compact Whether records may store their genotype codes as differences
#'   from an earlier variant's where that is smaller; see [pgen_writer_open()].
#' @param variants_in_rows For a dosage matrix: `TRUE` when its rows are the
#'   variants and its columns the samples.
#' @return Invisibly, the named integer vector of counts returned by
#'   [pgen_writer_close()].
#' @seealso [pgen_writer_open()] to write a PGEN file block by block.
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
                       haploid = FALSE, block_size = NA, progress = interactive(),
                       overwrite = FALSE, compact = TRUE, variants_in_rows = FALSE) {
  if (!is.character(prefix) || length(prefix) != 1L || is.na(prefix) || !nzchar(prefix))
    stop("'prefix' should be a single path prefix.", call. = FALSE)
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
  if (form == "dosage") check_dosage_variants(allele_counts, phase, variant_ids)
  if (!is.null(phase)) {
    if (!(is.logical(phase) || is.raw(phase)) ||
        !identical(as.integer(dim(phase)), c(n_samples, n_variants)))
      stop(sprintf("'phase' should be a logical matrix of %d samples x %d variants.",
                   n_samples, n_variants), call. = FALSE)
  }
  # The input is read in place, so a block costs no memory: it only sets how often
  # the progress bar moves.
  block_size <- variant_block_size(block_size, n_samples, n_variants, bytes = 2^24)

  counts <- write_fileset(prefix, samples, pvar_body, phased = !is.null(phase),
                          block_size = block_size, progress = progress, overwrite = overwrite,
                          compact = compact,
                          function(writer, first, last, whole) {
    write_genotype_block(writer, form, genotype, first, last, allele_counts, phase = phase,
                         haploid = haploid, variants_in_rows = variants_in_rows,
                         variant_ids = variant_ids, sample_ids = samples$IID)
  })
  invisible(counts)
}

# Numbers of samples and variants of the genotype input, with its "form"
# ("alleles" or "dosage") and the dimension that holds the samples ("sample_dim").
genotype_dims <- function(genotype, variants_in_rows = FALSE) {
  dims <- dim(genotype)
  dosage <- length(dims) == 2L && (is.numeric(genotype) || is.logical(genotype))
  if (!dosage && (!(is.numeric(genotype) || is.raw(genotype) || is.logical(genotype)) ||
                  length(dims) != 3L || dims[1L] != 2L))
    stop(paste("'genotype' should be an integer or raw array of dimensions 2 x samples x variants,",
               "or a dosage matrix of 0, 1, 2 and NA."), call. = FALSE)
  in_rows <- dosage && isTRUE(variants_in_rows)
  sample_dim <- if (!dosage) 2L else if (in_rows) 2L else 1L
  n <- c(samples = dims[sample_dim], variants = if (!dosage) dims[3L] else dims[3L - sample_dim])
  if (n[["samples"]] == 0L) stop("'genotype' has no sample.", call. = FALSE)
  if (n[["variants"]] == 0L) stop("'genotype' has no variant.", call. = FALSE)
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
    stop("'block_size' should be NA or a positive whole number of variants.", call. = FALSE)
  as.integer(min(block_size, n_variants))
}
