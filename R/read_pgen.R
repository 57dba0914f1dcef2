#' Read the genotypes of a PLINK fileset into R
#'
#' Reads the calls of a PLINK 2 fileset (`.pgen`, `.pvar` or `.pvar.zst`,
#' `.psam`) or of a PLINK 1 fileset (`.bed`, `.bim`, `.fam`), with the variant
#' and sample tables, as the arguments [write_pgen()] takes:
#' `do.call(write_pgen, c(list(prefix), x))` writes them back.
#'
#' Calls are read with their phase, those of variants with more than two
#' alleles included. Every record read is checked as it is decoded: a damaged
#' genotype file is refused with an error of class
#' `korvane_damaged_source_error` that names the file, the variant and what is
#' wrong.
#'
#' Only the selected samples and variants are read from the genotype file.
#'
#' @param prefix Path of the fileset without extension; a path ending in
#'   `.pgen` or `.bed` names the fileset of that file. Where both a `.pgen` and
#'   a `.bed` exist, the `.pgen` is read.
#' @param variants `NULL` for every variant, or the variants to read: indices
#'   (counting from 1) or IDs, in the order wanted.
#' @param samples `NULL` for every sample, or the samples to read, in the
#'   order wanted: indices, IIDs, `"FID_IID"` strings (as PLINK 2 prints a
#'   sample), or a data frame with columns `FID` and `IID`. An IID that occurs
#'   in more than one family is refused, naming the families; an IID is taken
#'   before a `"FID_IID"` string that reads the same. A fileset without FIDs has
#'   every sample in family `"0"`.
#' @param dosage If `TRUE`, return one ALT dosage per sample and variant
#'   instead of the alleles: where the file stores dosages (imputed data), the
#'   stored dosage (in steps of 1/16384) where the sample has one and the
#'   hardcall (0, 1, 2) elsewhere, in a double matrix, as pgenlibr's
#'   `ReadList()` reads them; in a file without dosages, the copies of the
#'   alternate allele (0, 1, 2) in an integer matrix. `NA` is missing. Every
#'   selected variant must then be biallelic.
#' @param hardcalls With `dosage = TRUE`, `TRUE` returns the hardcalls only
#'   (0, 1, 2, `NA` where the dosage is more than 0.1 from a whole number), in
#'   an integer matrix, as pgenlibr's `ReadIntList()`, dosages stored or not.
#' @return A list of
#'   \describe{
#'     \item{`genotype`}{an integer array `2 x samples x variants` of allele
#'       indices (0 the reference allele, k the k-th alternate allele, `NA`
#'       missing); an unphased heterozygous call lists its smaller index first.
#'       With `dosage = TRUE`, a matrix `samples x variants`: double where
#'       the file stores dosages (and `hardcalls` is `FALSE`), else integer.}
#'     \item{`phase`}{`NULL` where the fileset stores no phase (and with
#'       `dosage = TRUE`), else a logical matrix `samples x variants`, `TRUE`
#'       where a heterozygous call is phased (its first allele on the first
#'       haplotype).}
#'     \item{`variants`}{the variant table of the selected variants, as
#'       [read_pvar_table()] returns it.}
#'     \item{`samples`}{the sample table of the selected samples, as
#'       [read_psam_table()] returns it.}
#'   }
#'
#'   The arrays are named: `dimnames(genotype)` is
#'   `list(NULL, <samples>, <variant IDs>)`, and the matrices (`phase`, `genotype`
#'   with `dosage = TRUE`) have `list(<samples>, <variant IDs>)`. Samples are named
#'   by their IIDs, or all by `"FID_IID"` where an IID occurs in more than one
#'   family among them; variant IDs are those of the file, a missing ID `"."` and
#'   repeated IDs included.
#' @seealso [write_pgen()], [read_pvar_table()].
#' @examples
#' genotype <- array(c(0L, 0L, 0L, 1L, 1L, 1L,
#'                     0L, 2L, NA, NA, 0L, 1L), dim = c(2, 3, 2))
#' variants <- data.frame(chrom = "1", pos = c(100, 200), id = c("v1", "v2"),
#'                        ref = c("A", "G"), alt = c("C", "T,A"))
#' prefix <- tempfile("read_example")
#' write_pgen(prefix, genotype, variants, samples = c("s1", "s2", "s3"), progress = FALSE)
#' x <- read_pgen(prefix)
#' identical(unname(x$genotype), genotype)
#' dimnames(x$genotype)
#' x$variants
#' read_pgen(prefix, variants = "v1", samples = c(3, 1))$genotype
#' # The list holds the arguments of write_pgen(): write it again.
#' do.call(write_pgen, c(list(tempfile("copy")), x))
#' @export
read_pgen <- function(prefix, variants = NULL, samples = NULL, dosage = FALSE,
                      hardcalls = FALSE) {
  files <- source_fileset_paths(prefix)
  tables <- read_source_tables(files)
  sample_table <- tables$samples
  variant_table <- tables$variants
  sample_index <- selected_samples(samples, sample_table$IID, sample_table$FID, files$samples)
  variant_index <- selected_rows(variants, if (is.character(variants)) variant_table$ID
                                           else nrow(variant_table),
                                 "variants", "ID", files$variants)
  check_genotype_file(files, nrow(sample_table), nrow(variant_table))
  reader <- open_source_reader(files, tables)
  on.exit(.Call(korvane_pgen_close, reader))
  if (!is.null(variant_index)) variant_table <- variant_table[variant_index, , drop = FALSE]
  else variant_index <- seq_len(nrow(variant_table))
  rownames(variant_table) <- NULL
  if (!is.null(sample_index)) {
    .Call(korvane_pgen_select_samples, reader, sample_index)
    sample_table <- sample_table[sample_index, , drop = FALSE]
    rownames(sample_table) <- NULL
  }
  tracks <- .Call(korvane_pgen_tracks, reader)
  # Neither result holds phased dosages: their tracks are checked and passed over.
  if (tracks[["phased_dosage"]])
    .Call(korvane_pgen_skip_phased_dosages, reader, 1L, length(tables$allele_counts))
  if (!isTRUE(hardcalls) && !isFALSE(hardcalls))
    abort_input("'hardcalls' should be TRUE or FALSE.")
  if (isTRUE(dosage)) {
    multi <- which(tables$allele_counts[variant_index] > 2L)
    if (length(multi))
      abort_input(sprintf(paste("%s has more than two alleles (%d selected variants have);",
                                "dosage = TRUE reads biallelic variants only."),
                          numbered_variant(variant_index[multi[1L]], variant_table$ID[multi[1L]]),
                          length(multi)))
    genotype <- .Call(korvane_pgen_read_dosages, reader, variant_index,
                      tracks[["dosage"]] && !hardcalls)
    dimnames(genotype) <- result_dimnames(sample_table, variant_table, pairs = FALSE)
    return(list(genotype = genotype, phase = NULL, variants = variant_table,
                samples = sample_table))
  }
  calls <- .Call(korvane_pgen_read_calls, reader, variant_index, tracks[["phase"]], NULL, NULL)
  # Named in place: the arrays are this call's own.
  dimnames(calls[[1L]]) <- result_dimnames(sample_table, variant_table, pairs = TRUE)
  if (!is.null(calls[[2L]]))
    dimnames(calls[[2L]]) <- result_dimnames(sample_table, variant_table, pairs = FALSE)
  list(genotype = calls[[1L]], phase = calls[[2L]], variants = variant_table,
       samples = sample_table)
}

# Row numbers of a selection by index or ID; NULL for every row. `ids` is the
# ID column, or for a selection by index the number of rows.
selected_rows <- function(selection, ids, what, id_name, file) {
  if (is.null(selection)) return(NULL)
  count <- if (is.character(ids)) length(ids) else ids
  if (!length(selection))
    abort_input(sprintf("'%s' selects nothing.", what))
  if (is.numeric(selection)) {
    if (anyNA(selection) || any(selection != round(selection)) || any(selection < 1) ||
        any(selection > count))
      abort_input(sprintf("'%s' should hold indices from 1 to %d.", what, count))
    rows <- as.integer(selection)
  } else if (is.character(selection)) {
    rows <- match(selection, ids)
    unknown <- which(is.na(rows))
    if (length(unknown))
      abort_input(sprintf("%s '%s' is not in '%s'.", id_name, selection[unknown[1L]], file))
    repeated <- selection[selection %in% ids[duplicated(ids)]]
    if (length(repeated))
      abort_input(sprintf("%s '%s' occurs more than once in '%s'; select by index instead.", id_name,
                                               repeated[1L], file))
  } else {
    abort_input(sprintf("'%s' should be NULL, indices or %ss.", what, id_name))
  }
  if (anyDuplicated(rows))
    abort_input(sprintf("'%s' selects row %d more than once.", what, rows[anyDuplicated(rows)]))
  rows
}
