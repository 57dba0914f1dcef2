#' Read the genotypes of an ARX container into R
#'
#' Reads the calls that [pgen_import()] stored in a container, with their phase
#' and the variant and sample tables, in the structure [read_pgen()] returns:
#' `do.call(write_pgen, c(list(prefix), x))` writes them back as a fileset.
#'
#' The planes of the selected variants are read from the container packed, as
#' stored, about 1 MiB at a time, and rebuilt natively into the result: memory
#' beyond the result stays flat. Variants selected in increasing order share
#' reads; a selection in another order reads a variant at a time.
#'
#' @param path Path of a container file written by [pgen_import()].
#' @param variants `NULL` for every variant, or the variants to read: indices
#'   (counting from 1) or IDs, in the order wanted.
#' @param samples `NULL` for every sample, or the samples to read, in the
#'   order wanted: indices, IIDs, `"FID_IID"` strings (as PLINK 2 prints a
#'   sample), or a data frame with columns `FID` and `IID`. An IID that occurs
#'   in more than one family is refused, naming the families; an IID is taken
#'   before a `"FID_IID"` string that reads the same. A fileset without FIDs has
#'   every sample in family `"0"`.
#' @param dosage If `TRUE`, return one ALT dosage per sample and variant
#'   instead of the alleles, as [read_pgen()] does: where the container stores
#'   dosages, the stored dosage where the sample has one and the hardcall
#'   elsewhere, in a double matrix; else the copies of the alternate allele
#'   (0, 1, 2) in an integer matrix. `NA` is missing. Every selected variant
#'   must then be biallelic.
#' @param hardcalls With `dosage = TRUE`, `TRUE` returns the hardcalls only, in
#'   an integer matrix, dosages stored or not.
#' @return A list of `genotype` (an integer array `2 x samples x variants` of
#'   allele indices, `NA` missing; with `dosage = TRUE` a matrix
#'   `samples x variants`, double where dosages are stored), `phase` (`NULL` where the container stores no phase
#'   or with `dosage = TRUE`, else a logical matrix `samples x variants`,
#'   `TRUE` where a heterozygous call is phased), `variants` and `samples`
#'   (the tables, as [read_pvar_table()] and [read_psam_table()] return them).
#'
#'   The arrays are named: `dimnames(genotype)` is
#'   `list(NULL, <samples>, <variant IDs>)`, and the matrices (`phase`, `genotype`
#'   with `dosage = TRUE`) have `list(<samples>, <variant IDs>)`. Samples are named
#'   by their IIDs, or all by `"FID_IID"` where an IID occurs in more than one
#'   family among them; variant IDs are those of the file, a missing ID `"."` and
#'   repeated IDs included.
#' @seealso [read_pgen()], [pgen_import()], [write_pgen()].
#' @examples
#' genotype <- array(c(0L, 0L, 0L, 1L, 1L, 0L,
#'                     0L, 2L, NA, NA, 0L, 1L), dim = c(2, 3, 2))
#' phase <- matrix(c(FALSE, FALSE, TRUE, FALSE, FALSE, FALSE), nrow = 3)
#' variants <- data.frame(CHROM = "1", POS = c(100, 200), ID = c("v1", "v2"),
#'                        REF = c("A", "G"), ALT = c("C", "T,A"))
#' prefix <- tempfile("container_example")
#' write_pgen(prefix, genotype, variants, samples = c("s1", "s2", "s3"), phase = phase)
#' container <- paste0(prefix, ".arx")
#' pgen_import(prefix, container, verbose = FALSE)
#' x <- read_container(container)
#' identical(unname(x$genotype), genotype)
#' dimnames(x$genotype)
#' x$phase
#' read_container(container, variants = "v1", samples = c(3, 1))$genotype
#' @export
read_container <- function(path, variants = NULL, samples = NULL, dosage = FALSE,
                           hardcalls = FALSE) {
  if (!isTRUE(hardcalls) && !isFALSE(hardcalls))
    abort_input("'hardcalls' should be TRUE or FALSE.")
  read_container_pieces(path, variants, samples, dosage, piece_bytes = 2^20,
                        hardcalls = hardcalls)
}

# read_container() with the packed bytes of planes read at a time as an argument
# (a variant larger than that is read in ranges of samples).
read_container_pieces <- function(path, variants, samples, dosage, piece_bytes,
                                  hardcalls = FALSE) {
  path <- existing_container(path, "path")
  file <- arxlib::arx_open(path, readonly = TRUE)
  on.exit(arxlib::arx_close(file))
  stored <- read_stored_genotypes(file, path)
  n <- length(stored$samples)
  ids <- stored$variants$id
  variant_index <- selected_rows(variants, if (is.character(variants)) ids else length(ids),
                                 "variants", "ID", path)
  sample_index <- selected_samples(samples, stored$samples,
                                   if (arxlib::arx_exists(file, sample_nodes[["FID"]]))
                                     arxlib::arx_read(file, sample_nodes[["FID"]]),
                                   path)
  if (is.null(variant_index)) variant_index <- seq_along(ids)
  allele_counts <- stored$allele_counts[variant_index]
  if (isTRUE(dosage)) {
    multi <- which(allele_counts > 2L)
    if (length(multi))
      abort_input(sprintf(paste("%s has more than two alleles (%d selected variants have);",
                                       "dosage = TRUE reads biallelic variants only."),
                                 numbered_variant(variant_index[multi[1L]], ids[variant_index[multi[1L]]]),
                                 length(multi)))
  }
  dosage_counts <- if (isTRUE(dosage) && !hardcalls)
    stored_dosage_counts(file, path, length(ids))
  phased <- arxlib::arx_exists(file, "phase/@stored") && !isTRUE(dosage)
  if (!is.null(dosage_counts)) {
    tables <- stored_tables(file, stored, variant_index, sample_index)
    # Made and filled natively, then named in place: the matrix is this call's own.
    genotype <- .Call(korvane_read_container_dosages, arxlib::arx_root(file), NULL,
                      as.integer(variant_index), as.integer(stored$planes), dosage_counts,
                      as.integer(n), if (!is.null(sample_index)) as.integer(sample_index),
                      as.numeric(piece_bytes))
    dimnames(genotype) <- result_dimnames(tables$samples, tables$variants, pairs = FALSE)
    return(list(genotype = genotype, phase = NULL, variants = tables$variants,
                samples = tables$samples))
  }
  n_selected <- if (is.null(sample_index)) n else length(sample_index)
  tables <- stored_tables(file, stored, variant_index, sample_index)
  names <- result_dimnames(tables$samples, tables$variants, pairs = FALSE)
  genotype <- if (isTRUE(dosage)) matrix(NA_integer_, n_selected, length(variant_index),
                                         dimnames = names)
              else array(NA_integer_, c(2L, n_selected, length(variant_index)),
                         dimnames = c(list(NULL), names))
  phase <- if (phased) matrix(FALSE, n_selected, length(variant_index), dimnames = names)
  # Runs of consecutive variants are read natively, a piece of packed planes at a
  # time, and rebuilt into `genotype` and `phase` in place: the arrays are this
  # call's own.
  .Call(korvane_read_container_calls, arxlib::arx_root(file), genotype, phase,
        as.integer(variant_index), as.integer(stored$planes), as.integer(stored$allele_counts),
        as.integer(n), if (!is.null(sample_index)) as.integer(sample_index), as.numeric(piece_bytes))
  list(genotype = genotype, phase = phase, variants = tables$variants, samples = tables$samples)
}
