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
#' If anything fails on the way (a bad allele index, a full disk, an
#' interrupt), the writer is abandoned and none of the three files is left
#' behind.
#'
#' @param prefix Path prefix of the fileset; `.pgen`, `.pvar` and `.psam` are
#'   appended to it.
#' @param genotype Either an integer, double or raw array of dimensions
#'   `c(2, n_samples, n_variants)`: the two allele indices of every call; or an
#'   integer or double dosage matrix `n_samples x n_variants` (a matrix is
#'   always a dosage matrix), `n_variants x n_samples` with
#'   `variants_in_rows = TRUE`.
#' @param variants Data frame with one row per variant and the columns
#'   `chrom`, `pos`, `id`, `ref` and `alt`. `alt` lists the alternate alleles
#'   separated by commas, or is `"."` for a variant with none. No field may be
#'   empty or contain white space. For a dosage matrix every variant has at
#'   most one alternate allele.
#' @param samples Character vector of sample IDs, one per sample, all
#'   different. By default the sample `dimnames` of `genotype` (the second of
#'   an allele array; the row names of a dosage matrix, its column names with
#'   `variants_in_rows = TRUE`), or `sample1`, `sample2`, ... when there are none.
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
#' @param variants_in_rows For a dosage matrix: `TRUE` when its rows are the
#'   variants and its columns the samples.
#' @return Invisibly, the named integer vector of seven counts returned by
#'   [pgen_writer_close()].
#' @seealso [pgen_writer_open()] to write a PGEN file block by block.
#' @examples
#' genotype <- array(c(0L, 0L, 0L, 1L, 1L, 1L,
#'                     0L, 2L, NA, NA, 1L, 0L), dim = c(2, 3, 2))
#' variants <- data.frame(chrom = "1", pos = c(100, 200), id = c("v1", "v2"),
#'                        ref = c("A", "G"), alt = c("C", "T,A"))
#' prefix <- file.path(tempdir(), "example")
#' write_pgen(prefix, genotype, variants, samples = c("s1", "s2", "s3"))
#' # The same samples as alternate-allele counts of two biallelic variants.
#' dosage <- matrix(c(0L, 1L, 2L, 0L, NA, 1L), nrow = 3,
#'                  dimnames = list(c("s1", "s2", "s3"), NULL))
#' variants$alt <- c("C", "T")
#' write_pgen(prefix, dosage, variants)
#' @export
write_pgen <- function(prefix, genotype, variants, samples = NULL, phase = NULL,
                       haploid = FALSE, block_size = NA, progress = interactive(),
                       variants_in_rows = FALSE) {
  if (!is.character(prefix) || length(prefix) != 1L || is.na(prefix) || !nzchar(prefix))
    stop("'prefix' should be a single path prefix.", call. = FALSE)
  dims <- genotype_dims(genotype, variants_in_rows)
  n_samples <- dims[["samples"]]
  n_variants <- dims[["variants"]]
  form <- attr(dims, "form")
  if (is.null(samples)) samples <- dimnames(genotype)[[attr(dims, "sample_dim")]]
  if (is.null(samples)) samples <- paste0("sample", seq_len(n_samples))
  samples <- check_sample_ids(samples, n_samples)
  pvar_body <- pvar_body_lines(variants, n_variants)
  allele_counts <- attr(pvar_body, "allele_counts")
  variant_ids <- as.character(variants$id)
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
                          block_size = block_size, progress = progress,
                          function(writer, first, last, whole) {
    write_genotype_block(writer, form, genotype, first, last, allele_counts, phase = phase,
                         haploid = haploid, variants_in_rows = variants_in_rows,
                         variant_ids = variant_ids, sample_ids = samples)
  })
  invisible(counts)
}

# Writes the fileset prefix.pgen/.pvar/.psam: the .pvar body lines (with their
# "allele_counts") and sample IDs first, then the .pgen through our writer, one
# block of variants per call of append_block(writer, first, last, whole), where
# whole says the block is every variant. Any failure abandons the writer and
# removes all three files. Returns the writer's seven counts.
write_fileset <- function(prefix, samples, pvar_body, phased, block_size, progress,
                          append_block) {
  allele_counts <- attr(pvar_body, "allele_counts")
  n_variants <- length(pvar_body)
  paths <- paste0(path.expand(prefix), c(".pgen", ".pvar", ".psam"))
  writer <- tryCatch(
    pgen_writer_open(paths[1L], length(samples), n_variants, phased = phased,
                     max_alleles = max(2L, allele_counts)),
    error = function(e) {
      # A short write while reserving the header leaves a partial file behind.
      if (identical(conditionMessage(e), "Fail to write the PGEN file.")) unlink(paths[1L])
      stop(e)
    })
  finished <- FALSE
  bar <- NULL
  on.exit({
    if (!is.null(bar)) close(bar)
    if (!finished) {
      pgen_writer_close(writer, finish = FALSE)
      unlink(paths)
    }
  })
  writeLines(c("#CHROM\tPOS\tID\tREF\tALT", pvar_body), paths[2L])
  writeLines(c("#IID", samples), paths[3L])

  starts <- seq(1L, n_variants, by = block_size)
  if (isTRUE(progress) && length(starts) > 1L)
    bar <- utils::txtProgressBar(min = 0, max = n_variants, style = 3)
  for (first in starts) {
    last <- min(first + block_size - 1L, n_variants)
    append_block(writer, first, last, length(starts) == 1L)
    if (!is.null(bar)) utils::setTxtProgressBar(bar, last)
  }
  counts <- pgen_writer_close(writer)
  finished <- TRUE
  counts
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

check_sample_ids <- function(samples, n_samples) {
  if (is.factor(samples)) samples <- as.character(samples)
  if (!is.character(samples) || length(samples) != n_samples)
    stop(sprintf("'samples' should be a character vector of %d sample IDs, one per sample.",
                 n_samples), call. = FALSE)
  if (anyNA(samples) || !all(nzchar(samples)) || any(grepl("[[:space:]]", samples)))
    stop("Sample IDs should be non-empty and contain no white space.", call. = FALSE)
  if (anyDuplicated(samples))
    stop(sprintf("Sample ID '%s' occurs more than once.", samples[anyDuplicated(samples)]),
         call. = FALSE)
  samples
}

# The .pvar body lines of the variant table, with the allele count of every
# variant (1 + number of ALT alleles) attached as "allele_counts".
pvar_body_lines <- function(variants, n_variants) {
  columns <- c("chrom", "pos", "id", "ref", "alt")
  if (!is.data.frame(variants) || !all(columns %in% names(variants)))
    stop("'variants' should be a data frame with columns chrom, pos, id, ref and alt.",
         call. = FALSE)
  if (nrow(variants) != n_variants)
    stop(sprintf("'variants' has %d rows but 'genotype' has %d variants.",
                 nrow(variants), n_variants), call. = FALSE)
  pos <- variants$pos
  if (!is.numeric(pos) || anyNA(pos) || any(pos < 0 | pos != round(pos) |
                                            pos > .Machine$integer.max))
    stop("Column 'pos' of 'variants' should hold non-negative whole numbers.", call. = FALSE)
  fields <- lapply(variants[c("chrom", "id", "ref", "alt")], as.character)
  for (name in names(fields)) {
    x <- fields[[name]]
    if (anyNA(x) || !all(nzchar(x)) || any(grepl("[[:space:]]", x)))
      stop(sprintf("Column '%s' of 'variants' should hold non-empty fields without white space.",
                   name), call. = FALSE)
  }
  ref <- fields$ref
  alt <- fields$alt
  no_alt <- alt == "."
  allele_counts <- ifelse(no_alt, 1L, nchar(gsub("[^,]", "", alt)) + 2L)
  too_many <- which(allele_counts > 255L)
  if (length(too_many))
    stop(sprintf("Variant %d has %d alleles; PLINK 2 supports at most 255.",
                 too_many[1L], allele_counts[too_many[1L]]), call. = FALSE)
  # PLINK 2 refuses empty, missing and repeated alleles.
  bad <- which(!no_alt & (alt == ref | alt == "."))
  multi <- which(allele_counts > 2L)
  if (length(multi)) {
    parts <- strsplit(alt[multi], ",", fixed = TRUE)
    bad_multi <- vapply(seq_along(multi), function(i) {
      alleles <- parts[[i]]
      length(alleles) != allele_counts[multi[i]] - 1L || any(alleles %in% c("", ".")) ||
        anyDuplicated(c(ref[multi[i]], alleles)) > 0L
    }, logical(1))
    bad <- sort(c(bad, multi[bad_multi]))
  }
  if (length(bad))
    stop(sprintf("Variant %d has an empty, missing or repeated allele in REF '%s', ALT '%s'.",
                 bad[1L], ref[bad[1L]], alt[bad[1L]]), call. = FALSE)
  lines <- paste(fields$chrom, as.character(as.integer(pos)), fields$id, ref, alt, sep = "\t")
  attr(lines, "allele_counts") <- as.integer(allele_counts)
  lines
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
