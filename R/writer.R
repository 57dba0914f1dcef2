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
#' `c(2, n_samples, n_variants_in_block)` (or a vector of that length).
#'
#' A block that fails part way (a bad allele index in its fifth variant, say)
#' keeps the variants before the failing one: they are written and counted, and
#' the error names the failing variant in the file and in the block (and, for a
#' bad allele index, the sample, its allele and the variant's allele count).
#' Such a file can still be finished only if the caller hands over the rest;
#' [write_pgen()] instead abandons the writer and leaves nothing of the new
#' fileset. After a failed record write (a full disk) only abandoning is
#' possible. Errors about files carry the system's reason. A writer saved with
#' `saveRDS()` and read back prints as closed, and finishing it is an error.
#'
#' @param path Path of the `.pgen` file to create; made absolute at open, so a
#'   later change of the working directory does not change which file the
#'   writer finishes or deletes.
#' @param n_samples Number of samples of every variant.
#' @param n_variants Number of variants that will be written, exactly.
#' @param phased Whether phase of heterozygous calls may be recorded.
#' @param max_alleles Largest allele count (reference included) of any variant, 2 to 255.
#' @param compact If `TRUE`, a record may store its biallelic genotype codes as the
#'   differences from an earlier variant's (PGEN record types 2 and 3) where that is
#'   smaller, as PLINK 2 does: files of real data with linkage disequilibrium get
#'   smaller, and every PGEN reader decodes them. `FALSE` encodes each variant from
#'   its own calls alone.
#' @return `pgen_writer_open()`: a writer object of class `korvane_pgen_writer`.
#' @export
pgen_writer_open <- function(path, n_samples, n_variants, phased = FALSE, max_alleles = 2L,
                             compact = FALSE) {
  if (!is.character(path) || length(path) != 1L || is.na(path) || !nzchar(path))
    stop("'path' should be a single file path.", call. = FALSE)
  if (!is.logical(compact) || length(compact) != 1L || is.na(compact))
    stop("'compact' should be TRUE or FALSE.", call. = FALSE)
  path <- absolute_path(path)
  n_samples <- as_count(n_samples, "n_samples")
  n_variants <- as_count(n_variants, "n_variants")
  max_alleles <- as_count(max_alleles, "max_alleles")
  ptr <- tryCatch(
    .Call(KRV_PGEN_Writer_Open, path, n_samples, n_variants, isTRUE(phased), max_alleles),
    error = function(e) stop(open_failure(conditionMessage(e), n_samples, n_variants,
                                          isTRUE(phased)), call. = FALSE))
  if (compact) .Call(korvane_writer_set_compact, ptr, TRUE)
  writer <- new.env(parent = emptyenv())
  writer$ptr <- ptr
  writer$path <- path
  writer$n_samples <- n_samples
  writer$n_variants <- n_variants
  writer$phased <- isTRUE(phased)
  writer$max_alleles <- max_alleles
  writer$written <- 0L
  writer$open <- TRUE
  class(writer) <- "korvane_pgen_writer"
  writer
}

#' @rdname pgen_writer_open
#' @param writer A writer returned by `pgen_writer_open()`.
#' @param genotype Allele indices of the block: an integer or raw array
#'   `2 x n_samples x n`, `NA`/255 for a missing allele.
#' @param allele_counts Integer vector, one allele count per variant of the block
#'   (reference included); its length is the number of variants in the block.
#' @param phase `NULL`, or a logical (or raw) `n_samples x n` matrix: `TRUE`
#'   where the call is phased, its first allele given first.
#' @param haploid If `TRUE`, a call with one missing allele is written as the
#'   homozygous call of the other allele.
#' @return `pgen_writer_append()`: the writer, invisibly.
#' @export
pgen_writer_append <- function(writer, genotype, allele_counts, phase = NULL, haploid = FALSE) {
  check_writer(writer)
  allele_counts <- as_count_vector(allele_counts)
  genotype <- as_allele_bytes(genotype)
  if (!is.null(phase)) {
    if (is.logical(phase)) phase <- as.raw(!is.na(phase) & phase)
    else if (!is.raw(phase)) stop("'phase' should be a logical or raw matrix.", call. = FALSE)
  }
  # A failing block keeps the variants before the failure, so the count is then unknown.
  written <- writer$written
  writer$written <- NA_integer_
  append_native_block(writer, genotype, phase, allele_counts, if (isTRUE(haploid)) 1L else 2L)
  writer$written <- written + length(allele_counts)
  invisible(writer)
}

#' @rdname pgen_writer_open
#' @param finish `TRUE` to finish the file; `FALSE` to abandon it and delete it
#'   (also after a finishing close that failed).
#' @return `pgen_writer_close()`: for a finished file, a named integer vector of
#'   eight counts: variants written, records per main-track form (`plain`,
#'   `one_bit`, `difflist`), records with a multiallelic track, with a phase
#'   track, the bytes of a record length, and `ld_compressed`, the records whose
#'   genotype codes were stored against an earlier variant's (0 unless `compact`);
#'   `NULL` after abandoning or for a writer closed before.
#' @export
pgen_writer_close <- function(writer, finish = TRUE) {
  check_writer(writer)
  finish <- isTRUE(finish)
  if (!writer$open) {
    # A refused finishing close leaves its broken file: abandoning still removes it.
    if (!finish && isTRUE(writer$broken)) {
      unlink(writer$path)
      writer$broken <- FALSE
    }
    return(invisible(NULL))
  }
  if (!writer_is_live(writer)) {
    # Open in R but without its native writer: restored from a saved session.
    writer$open <- FALSE
    if (finish)
      stop(sprintf(paste("The PGEN writer of '%s' has been closed: it was saved and restored,",
                         "and its file was never finished."), writer$path), call. = FALSE)
    return(invisible(NULL))
  }
  writer$open <- FALSE
  # Read while the writer still exists: closing frees it.
  ld_compressed <- .Call(korvane_writer_base_diff_count, writer$ptr)
  counts <- tryCatch(.Call(KRV_PGEN_Writer_Close, writer$ptr, finish), error = function(e) {
    writer$broken <- TRUE
    stop(with_system_reason(conditionMessage(e)), call. = FALSE)
  })
  if (is.null(counts)) return(invisible(NULL))
  counts <- c(counts, ld_compressed)
  names(counts) <- c("variants", "plain", "one_bit", "difflist", "multiallelic",
                     "phased", "record_length_bytes", "ld_compressed")
  counts
}

#' @export
print.korvane_pgen_writer <- function(x, ...) {
  state <- if (!x$open || !writer_is_live(x)) "closed"
           else if (is.na(x$written)) sprintf("open, %d variants announced", x$n_variants)
           else sprintf("open, %d of %d variants written", x$written, x$n_variants)
  cat(sprintf("<PGEN writer> %s\n  %d samples, %s, up to %d alleles per variant; %s\n",
              x$path, x$n_samples, if (x$phased) "phased" else "unphased",
              max(2L, x$max_alleles), state))
  invisible(x)
}

check_writer <- function(writer) {
  if (!inherits(writer, "korvane_pgen_writer") || !is.environment(writer))
    stop("'writer' should be a writer made by pgen_writer_open().", call. = FALSE)
  if (is.na(.Call(korvane_writer_is_open, writer$ptr)))
    stop("Invalid PGEN writer object.", call. = FALSE)
}

# Whether the writer's native handle is still there (a writer saved with
# saveRDS() comes back without it).
writer_is_live <- function(writer) isTRUE(.Call(korvane_writer_is_open, writer$ptr))

absolute_path <- function(path) {
  path <- path.expand(path)
  file.path(normalizePath(dirname(path), mustWork = FALSE), basename(path))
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

# Integer allele indices to the bytes the writer reads: NA and 255 both mark a
# missing allele.
as_allele_bytes <- function(genotype) {
  if (is.raw(genotype)) return(genotype)
  if (!is.numeric(genotype) && !is.logical(genotype))
    stop("'genotype' should be an integer or raw array of allele indices.", call. = FALSE)
  if (!is.integer(genotype)) genotype <- as.integer(genotype)
  missing <- if (anyNA(genotype)) which(is.na(genotype)) else integer(0)
  if (length(missing) < length(genotype) &&
      (min(genotype, na.rm = TRUE) < 0L || max(genotype, na.rm = TRUE) > 255L))
    stop("Allele indices should be between 0 and 254, or NA (or 255) for missing.", call. = FALSE)
  bytes <- if (length(missing)) suppressWarnings(as.raw(genotype)) else as.raw(genotype)
  bytes[missing] <- as.raw(255L)
  bytes
}
