#' Write a PGEN file block by block
#'
#' `pgen_writer_open()` creates a PLINK 2 genotype file (`.pgen`) and returns a
#' writer; `pgen_writer_append()` hands it the genotypes of the next variants;
#' `pgen_writer_close()` writes the header and variant index (or, with
#' `finish = FALSE`, deletes the file).
#'
#' Genotypes are allele indices: 0 the reference allele, k the k-th alternate
#' allele, `NA` or 255 a missing allele. A block holds
#' two allele indices per sample and variant, as an array of dimensions
#' `c(2, n_samples, n_variants_in_block)` (or a vector of that length). A block
#' of biallelic variants may also be a dosage matrix of alternate-allele counts.
#' Either form is converted natively and read in place.
#'
#' @param path Path of the `.pgen` file to create.
#' @param n_samples Number of samples of every variant.
#' @param n_variants Number of variants that will be written, exactly.
#' @param phased Whether phase of heterozygous calls may be recorded.
#' @param max_alleles Largest allele count (reference included) of any variant, 2 to 255.
#' @return `pgen_writer_open()`: a writer object of class `korvane_pgen_writer`.
#' @export
pgen_writer_open <- function(path, n_samples, n_variants, phased = FALSE, max_alleles = 2L) {
  if (!is.character(path) || length(path) != 1L || is.na(path) || !nzchar(path))
    stop("'path' should be a single file path.", call. = FALSE)
  path <- path.expand(path)
  ptr <- .Call(KRV_PGEN_Writer_Open, path, as_count(n_samples, "n_samples"),
               as_count(n_variants, "n_variants"), isTRUE(phased),
               as_count(max_alleles, "max_alleles"))
  writer <- new.env(parent = emptyenv())
  writer$ptr <- ptr
  writer$path <- path
  writer$n_samples <- as.integer(n_samples)
  writer$n_variants <- as.integer(n_variants)
  writer$phased <- isTRUE(phased)
  writer$max_alleles <- as.integer(max_alleles)
  writer$written <- 0L
  writer$open <- TRUE
  class(writer) <- "korvane_pgen_writer"
  writer
}

#' @rdname pgen_writer_open
#' @param writer A writer returned by `pgen_writer_open()`.
#' @param genotype Genotypes of the block, in one of two forms. Allele indices:
#'   an integer, double or raw array `2 x n_samples x n` (or a vector of that
#'   length), `NA`/255 for a missing allele. Or a dosage matrix of alternate-allele
#'   counts 0, 1, 2 and `NA` (missing), integer or double, `n_samples x n` (samples
#'   in rows), or `n x n_samples` with `variants_in_rows = TRUE`; its variants are
#'   biallelic and unphased. A matrix (two dimensions, not raw) is a dosage matrix.
#' @param allele_counts Integer vector, one allele count per variant of the block
#'   (reference included); its length is the number of variants in the block.
#' @param phase `NULL`, or a logical (or raw) `n_samples x n` matrix: `TRUE`
#'   where the call is phased, its first allele given first. Not for a dosage matrix.
#' @param haploid If `TRUE`, a call with one missing allele is written as the
#'   homozygous call of the other allele.
#' @param variants_in_rows For a dosage matrix: `TRUE` when its rows are the
#'   variants and its columns the samples.
#' @return `pgen_writer_append()`: the writer, invisibly.
#' @export
pgen_writer_append <- function(writer, genotype, allele_counts, phase = NULL, haploid = FALSE,
                               variants_in_rows = FALSE) {
  check_writer(writer)
  allele_counts <- as_count_vector(allele_counts)
  form <- genotype_form(genotype)
  n_variants <- length(allele_counts)
  per_variant <- if (form == "dosage") writer$n_samples else 2 * writer$n_samples
  if (length(genotype) != per_variant * n_variants ||
      (form == "dosage" && !identical(dim(genotype),
                                      if (isTRUE(variants_in_rows)) c(n_variants, writer$n_samples)
                                      else c(writer$n_samples, n_variants))))
    stop("Invalid dimension of the genotype array.", call. = FALSE)
  if (form == "dosage") check_dosage_variants(allele_counts, phase)
  if (!is.null(phase) && !is.logical(phase) && !is.raw(phase))
    stop("'phase' should be a logical or raw matrix.", call. = FALSE)
  if (!is.null(phase) && length(phase) != writer$n_samples * n_variants)
    stop("Invalid dimension of the phase array.", call. = FALSE)
  # A failing block keeps the variants before the failure, so the count is then unknown.
  written <- writer$written
  writer$written <- NA_integer_
  write_genotype_block(writer, form, genotype, 1L, n_variants, allele_counts, phase = phase,
                       haploid = haploid, variants_in_rows = variants_in_rows)
  writer$written <- written + n_variants
  invisible(writer)
}

#' @rdname pgen_writer_open
#' @param finish `TRUE` to finish the file; `FALSE` to abandon it and delete it.
#' @return `pgen_writer_close()`: for a finished file, a named integer vector of
#'   seven counts (variants written, records per main-track form, records with a
#'   multiallelic track, with a phase track, and the bytes of a record length);
#'   `NULL` after abandoning or for a writer closed before.
#' @export
pgen_writer_close <- function(writer, finish = TRUE) {
  check_writer(writer)
  if (!writer$open) return(invisible(NULL))
  writer$open <- FALSE
  counts <- .Call(KRV_PGEN_Writer_Close, writer$ptr, isTRUE(finish))
  if (is.null(counts)) return(invisible(NULL))
  names(counts) <- c("variants", "plain", "one_bit", "difflist", "multiallelic",
                     "phased", "record_length_bytes")
  counts
}

#' @export
print.korvane_pgen_writer <- function(x, ...) {
  state <- if (!x$open) "closed"
           else if (is.na(x$written)) sprintf("open, %d variants announced", x$n_variants)
           else sprintf("open, %d of %d variants written", x$written, x$n_variants)
  cat(sprintf("<PGEN writer> %s\n  %d samples, %s, up to %d alleles per variant; %s\n",
              x$path, x$n_samples, if (x$phased) "phased" else "unphased",
              max(2L, x$max_alleles), state))
  invisible(x)
}

check_writer <- function(writer) {
  if (!inherits(writer, "korvane_pgen_writer"))
    stop("'writer' should be a writer made by pgen_writer_open().", call. = FALSE)
}

as_count <- function(x, what) {
  if (!is.numeric(x) || length(x) != 1L || is.na(x) || x < 0 || x != round(x) ||
      x > .Machine$integer.max)
    stop(sprintf("'%s' should be a single non-negative whole number.", what), call. = FALSE)
  as.integer(x)
}

as_count_vector <- function(x) {
  if (!is.numeric(x) || anyNA(x) || any(x != round(x)))
    stop("'allele_counts' should be whole numbers, one per variant.", call. = FALSE)
  as.integer(x)
}

# "alleles" for an allele-index array or vector, "dosage" for a dosage matrix.
genotype_form <- function(genotype) {
  if (!(is.numeric(genotype) || is.raw(genotype) || is.logical(genotype)))
    stop("'genotype' should be an integer, double or raw array of allele indices, or a dosage matrix.",
         call. = FALSE)
  if (length(dim(genotype)) == 2L && !is.raw(genotype)) "dosage" else "alleles"
}

# A dosage matrix holds biallelic, unphased variants.
check_dosage_variants <- function(allele_counts, phase, variant_ids = NULL) {
  if (!is.null(phase))
    stop("A dosage matrix holds unphased calls; 'phase' should be NULL.", call. = FALSE)
  multi <- which(allele_counts > 2L)
  if (length(multi))
    stop(sprintf("%s has %d alleles, but a dosage matrix holds biallelic variants only.",
                 variant_label(multi[1L], variant_ids), allele_counts[multi[1L]]), call. = FALSE)
}

variant_label <- function(v, variant_ids) {
  if (is.null(variant_ids)) sprintf("Variant %d", v)
  else sprintf("Variant %d ('%s')", v, variant_ids[v])
}

# Writes variants first..last (1-based) of the genotype input, converted natively
# from the input in place; a bad value becomes an error naming the variant and the
# sample, by position and, where given, by ID.
write_genotype_block <- function(writer, form, genotype, first, last, allele_counts,
                                 phase = NULL, haploid = FALSE, variants_in_rows = FALSE,
                                 variant_ids = NULL, sample_ids = NULL) {
  fault <- if (form == "dosage")
    .Call(korvane_write_dosage_block, writer$ptr, genotype, isTRUE(variants_in_rows),
          first - 1, last - first + 1, allele_counts)
  else
    .Call(korvane_write_allele_block, writer$ptr, genotype, first - 1, last - first + 1,
          allele_counts, phase, isTRUE(haploid))
  if (!is.null(fault)) stop_input_fault(fault, variant_ids, sample_ids)
  invisible(NULL)
}

# The native fault record: kind, variant, sample, value, allele count.
stop_input_fault <- function(fault, variant_ids, sample_ids) {
  kind <- fault[1L]
  v <- fault[2L]
  s <- fault[3L]
  value <- format(fault[4L])
  alleles <- fault[5L]
  range <- "Allele indices should be between 0 and 254, or NA (or 255) for missing."
  what <- switch(kind,
    sprintf("allele index %s is not a whole number. %s", value, range),
    sprintf("allele index %s is negative. %s", value, range),
    sprintf("allele index %s is above 254. %s", value, range),
    sprintf("allele index %s but the variant has %d allele%s.", value, alleles,
            if (alleles == 1) "" else "s"),
    if (alleles == 1 && value %in% c("1", "2"))
      sprintf("dosage %s but the variant has no alternate allele.", value)
    else sprintf("dosage %s is not 0, 1, 2 or NA.", value))
  sample <- if (is.null(sample_ids)) sprintf("sample %d", s)
            else sprintf("sample %d ('%s')", s, sample_ids[s])
  stop(sprintf("%s, %s: %s", variant_label(v, variant_ids), sample, what), call. = FALSE)
}
