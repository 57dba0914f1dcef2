#' Read the genotypes of a PLINK fileset into R
#'
#' Reads the calls of a PLINK 2 fileset (`.pgen`, `.pvar` or `.pvar.zst`,
#' `.psam`) or of a PLINK 1 fileset (`.bed`, `.bim`, `.fam`) through pgenlibr,
#' with the variant and sample tables, as the arguments [write_pgen()] takes:
#' `do.call(write_pgen, c(list(prefix), x))` writes them back.
#'
#' Biallelic variants are read with their phase. A variant of more than two
#' alleles is read one alternate allele at a time (pgenlibr reads the alleles
#' of biallelic variants only), which gives its calls but not their phase; if
#' the fileset stores phase, one warning says how many such variants were read
#' unphased.
#'
#' Only the selected samples and variants are read from the genotype file.
#'
#' @param prefix Path of the fileset without extension; a path ending in
#'   `.pgen` or `.bed` names the fileset of that file. Where both a `.pgen` and
#'   a `.bed` exist, the `.pgen` is read.
#' @param variants `NULL` for every variant, or the variants to read: indices
#'   (counting from 1) or IDs, in the order wanted.
#' @param samples `NULL` for every sample, or the samples to read: indices or
#'   IIDs, in the order wanted.
#' @param dosage If `TRUE`, return the number of copies of the alternate
#'   allele of each call (0, 1, 2, `NA` missing) instead of the alleles;
#'   every selected variant must then be biallelic.
#' @return A list of
#'   \describe{
#'     \item{`genotype`}{an integer array `2 x samples x variants` of allele
#'       indices (0 the reference allele, k the k-th alternate allele, `NA`
#'       missing); an unphased heterozygous call lists its smaller index first.
#'       With `dosage = TRUE`, an integer matrix `samples x variants`.}
#'     \item{`phase`}{`NULL` where the fileset stores no phase (and with
#'       `dosage = TRUE`), else a logical matrix `samples x variants`, `TRUE`
#'       where a heterozygous call is phased (its first allele on the first
#'       haplotype).}
#'     \item{`variants`}{the variant table of the selected variants, as
#'       [read_pvar_table()] returns it.}
#'     \item{`samples`}{the sample table of the selected samples, as
#'       [read_psam_table()] returns it.}
#'   }
#' @seealso [write_pgen()], [read_pvar_table()].
#' @examples
#' genotype <- array(c(0L, 0L, 0L, 1L, 1L, 1L,
#'                     0L, 2L, NA, NA, 0L, 1L), dim = c(2, 3, 2))
#' variants <- data.frame(chrom = "1", pos = c(100, 200), id = c("v1", "v2"),
#'                        ref = c("A", "G"), alt = c("C", "T,A"))
#' prefix <- tempfile("read_example")
#' write_pgen(prefix, genotype, variants, samples = c("s1", "s2", "s3"), progress = FALSE)
#' x <- read_pgen(prefix)
#' identical(x$genotype, genotype)
#' x$variants
#' read_pgen(prefix, variants = "v1", samples = c(3, 1))$genotype
#' # The list holds the arguments of write_pgen(): write it again.
#' do.call(write_pgen, c(list(tempfile("copy")), x))
#' @export
read_pgen <- function(prefix, variants = NULL, samples = NULL, dosage = FALSE) {
  files <- source_fileset_paths(prefix)
  sample_table <- read_psam_table(files$samples)
  sample_index <- selected_rows(samples, sample_table$IID, "samples", "IID", files$samples)
  pvar <- tryCatch(pgenlibr::NewPvar(files$variants), error = function(e)
    abort_damaged_source(sprintf("pgenlibr cannot read '%s': %s", files$variants,
                                 trimws(conditionMessage(e)))))
  on.exit(pgenlibr::ClosePvar(pvar))
  variant_ct <- pgenlibr::GetVariantCt(pvar)
  variant_table <- NULL
  if (is.character(variants)) {
    variant_table <- read_pvar_table(files$variants)
    variant_index <- selected_rows(variants, variant_table$ID, "variants", "ID", files$variants)
  } else {
    variant_index <- selected_rows(variants, variant_ct, "variants", "ID", files$variants)
  }
  variant_table <- if (is.null(variant_table)) read_pvar_table(files$variants, rows = variant_index)
                   else if (!is.null(variant_index)) variant_table[variant_index, , drop = FALSE]
                   else variant_table
  rownames(variant_table) <- NULL
  if (is.null(variant_index)) variant_index <- seq_len(variant_ct)
  if (nrow(variant_table) != length(variant_index))
    abort_damaged_source(sprintf("'%s' has %d variants where pgenlibr reads %d.", files$variants,
                                 nrow(variant_table), variant_ct))

  # pgenlibr reads a subset of samples in file order; other orders are put
  # right variant by variant.
  subset <- if (is.null(sample_index)) NULL else sort(sample_index)
  placement <- if (is.null(sample_index) || !is.unsorted(sample_index)) NULL
               else match(sample_index, subset)
  check_genotype_file(files, nrow(sample_table), variant_ct)
  # And the structure check of an import: pgenlibr reads a file with bytes past
  # its last record, or a damaged index, without a word.
  if (!files$plink1) {
    problem <- .Call(korvane_pgen_check, files$genotypes, variant_ct, nrow(sample_table), NULL)
    if (!is.null(problem)) abort_damaged_source(sprintf("'%s' %s.", files$genotypes, problem))
  }
  pgen <- tryCatch(
    pgenlibr::NewPgen(files$genotypes, pvar = pvar,
                      raw_sample_ct = if (files$plink1) nrow(sample_table),
                      sample_subset = subset),
    error = function(e)
      abort_damaged_source(sprintf("pgenlibr cannot open '%s': %s", files$genotypes, conditionMessage(e))))
  on.exit(pgenlibr::ClosePgen(pgen), add = TRUE, after = FALSE)
  if (!is.null(sample_index)) {
    sample_table <- sample_table[sample_index, , drop = FALSE]
    rownames(sample_table) <- NULL
  }
  allele_counts <- allele_counts_from_alt(variant_table$ALT)

  if (isTRUE(dosage)) {
    multi <- which(allele_counts > 2L)
    if (length(multi))
      abort_input(sprintf(paste("%s has more than two alleles (%d selected variants have);",
                                       "dosage = TRUE reads biallelic variants only."),
                                 numbered_variant(variant_index[multi[1L]], variant_table$ID[multi[1L]]),
                                 length(multi)))
    genotype <- reading_records(read_alt_copies(pgen, variant_index, placement), files)
    return(list(genotype = genotype, phase = NULL, variants = variant_table,
                samples = sample_table))
  }
  phased <- pgenlibr::HardcallPhasePresent(pgen)
  calls <- reading_records(read_calls(pgen, variant_index, allele_counts, placement, phased),
                           files)
  warn_unreadable_phase(phased, files, variant_index, allele_counts, variant_ct, "returned")
  list(genotype = calls$genotype, phase = calls$phase, variants = variant_table,
       samples = sample_table)
}

# pgenlibr's failure to decode a record (an Rcpp exception) is a damaged source.
reading_records <- function(expr, files) {
  tryCatch(expr, "Rcpp::exception" = function(e)
    abort_damaged_source(sprintf("pgenlibr cannot read the records of '%s': %s", files$genotypes,
                                 trimws(conditionMessage(e)))))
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
