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
  pvar <- pgenlibr::NewPvar(files$variants)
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
  pgen <- tryCatch(
    pgenlibr::NewPgen(files$genotypes, pvar = pvar,
                      raw_sample_ct = if (files$plink1) nrow(sample_table),
                      sample_subset = subset),
    error = function(e)
      abort_damaged_source(sprintf("pgenlibr cannot open '%s': %s", files$genotypes,
                                   conditionMessage(e))))
  on.exit(pgenlibr::ClosePgen(pgen), add = TRUE, after = FALSE)
  if (!is.null(sample_index)) {
    sample_table <- sample_table[sample_index, , drop = FALSE]
    rownames(sample_table) <- NULL
  }
  # pgenlibr counts two alleles for a variant without ALT ("."), as here.
  alt <- variant_table$ALT
  allele_counts <- nchar(alt) - nchar(gsub(",", "", alt, fixed = TRUE)) + 2L

  if (isTRUE(dosage)) {
    multi <- which(allele_counts > 2L)
    if (length(multi))
      abort_input(sprintf(paste("Variant '%s' has more than two alleles (%d selected variants have);",
                                "dosage = TRUE reads biallelic variants only."),
                          variant_table$ID[multi[1L]], length(multi)))
    genotype <- read_alt_copies(pgen, variant_index, placement)
    return(list(genotype = genotype, phase = NULL, variants = variant_table,
                samples = sample_table))
  }
  phased <- pgenlibr::HardcallPhasePresent(pgen)
  calls <- read_calls(pgen, variant_index, allele_counts, placement, phased)
  warn_unreadable_phase(phased, files, variant_index, allele_counts, variant_ct, "returned")
  list(genotype = calls$genotype, phase = calls$phase, variants = variant_table,
       samples = sample_table)
}

# The three files of a fileset: a PLINK 2 one (.pgen, .pvar or .pvar.zst, .psam)
# or a PLINK 1 one (.bed, .bim, .fam). Stops naming every file it cannot find.
source_fileset_paths <- function(prefix) {
  if (!is.character(prefix) || length(prefix) != 1L || is.na(prefix) || !nzchar(prefix))
    abort_input("'prefix' should be the path of a PLINK fileset, without extension.")
  prefix <- path.expand(prefix)
  plink1 <- grepl("\\.bed$", prefix) ||
    (!grepl("\\.pgen$", prefix) && !file.exists(paste0(prefix, ".pgen")) &&
       file.exists(paste0(prefix, ".bed")))
  base <- sub("\\.(pgen|bed)$", "", prefix)
  path <- function(ext) paste0(base, ext)
  files <- if (plink1) {
    list(genotypes = path(".bed"), variants = path(".bim"), samples = path(".fam"))
  } else {
    variants <- if (!file.exists(path(".pvar")) && file.exists(path(".pvar.zst")))
                  path(".pvar.zst") else path(".pvar")
    list(genotypes = path(".pgen"), variants = variants, samples = path(".psam"))
  }
  missing <- names(files)[!file.exists(unlist(files))]
  if (length(missing)) {
    described <- vapply(missing, function(name) {
      file <- files[[name]]
      if (name == "variants" && !plink1) sprintf("'%s' (or '%s.zst')", file, file)
      else if (name == "genotypes" && !plink1)
        sprintf("'%s' (or a PLINK 1 '%s')", file, path(".bed"))
      else sprintf("'%s'", file)
    }, "")
    abort_input(sprintf("Cannot find %s.", paste(described, collapse = ", ")))
  }
  c(files, plink1 = plink1)
}

# The sample and variant counts of the genotype file against the tables, so
# that a mismatch names the files and counts: from the header of a .pgen, from
# the size of a .bed (a 3-byte header, then a quarter byte per sample and
# variant, each variant on whole bytes).
check_genotype_file <- function(files, sample_ct, variant_ct) {
  path <- files$genotypes
  if (files$plink1) {
    expected <- 3 + ceiling(sample_ct / 4) * variant_ct
    if (file.size(path) != expected)
      abort_damaged_source(sprintf("'%s' holds %.0f bytes, not the %.0f of %d samples ('%s') x %d variants ('%s').",
                                   path, file.size(path), expected, sample_ct, files$samples, variant_ct,
                                   files$variants))
    return(invisible())
  }
  con <- file(path, "rb")
  header <- readBin(con, "raw", 11L)
  close(con)
  if (length(header) < 11L || header[1L] != as.raw(0x6c) || header[2L] != as.raw(0x1b))
    abort_damaged_source(sprintf("'%s' is not a PGEN file.", path))
  # Only the variable-width storage modes that PLINK 2 and our writer use carry
  # both counts at these offsets; pgenlibr checks the others itself.
  if (!(header[3L] %in% as.raw(c(0x10, 0x11)))) return(invisible())
  counts <- readBin(header[4:11], "integer", n = 2L, size = 4L, endian = "little")
  if (counts[2L] != sample_ct)
    abort_damaged_source(sprintf("'%s' lists %d samples, but '%s' has %d.", files$samples,
                                 sample_ct, path, counts[2L]))
  if (counts[1L] != variant_ct)
    abort_damaged_source(sprintf("'%s' lists %d variants, but '%s' has %d.", files$variants,
                                 variant_ct, path, counts[1L]))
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

# Allele indices (2 x samples x variants) and, where the file stores phase,
# the phase flags of the heterozygous calls. Buffers are made once; the native
# helpers copy each variant from them into its slice of the result.
read_calls <- function(pgen, variant_index, allele_counts, placement, phased,
                       buffers = call_buffers(pgen, length(variant_index), phased)) {
  codes <- buffers$codes
  phase_present <- buffers$phase_present
  copies <- buffers$copies
  ref_copies <- buffers$ref_copies
  source <- if (!is.null(placement)) placement - 1L
  genotype <- buffers$genotype
  phase <- buffers$phase
  ReadAlleles <- pgenlibr::ReadAlleles
  ReadHardcalls <- pgenlibr::ReadHardcalls
  for (j in seq_along(variant_index)) {
    v <- variant_index[j]
    k <- allele_counts[j]
    if (k > 2L) {
      for (allele in seq_len(k - 1L)) {
        ReadHardcalls(pgen, copies, v, allele_num = allele + 1L)
        .Call(korvane_fold_allele_copies, genotype, j, copies, allele, k, ref_copies, source)
      }
      next
    }
    if (phased) ReadAlleles(pgen, codes, v, phasepresent_buf = phase_present)
    else ReadAlleles(pgen, codes, v)
    .Call(korvane_store_biallelic, genotype, phase, j, codes, phase_present, source)
  }
  list(genotype = genotype, phase = phase)
}

# The buffers read_calls() fills for `variants` variants: pgenlibr's for one
# variant, and the calls (and phase) of all. Every call of a variant read is
# written, so a loop over blocks may pass the same buffers again; phase is written
# for biallelic variants only.
call_buffers <- function(pgen, variants, phased) {
  copies <- pgenlibr::IntBuf(pgen)
  n_samples <- length(copies)
  list(codes = pgenlibr::IntAlleleCodeBuf(pgen), phase_present = pgenlibr::BoolBuf(pgen),
       copies = copies, ref_copies = integer(n_samples),
       genotype = array(NA_integer_, c(2L, n_samples, variants)),
       phase = if (phased) matrix(FALSE, n_samples, variants))
}

# Copies of the alternate allele, samples x variants.
read_alt_copies <- function(pgen, variant_index, placement) {
  if (is.null(placement)) return(pgenlibr::ReadIntList(pgen, variant_index))
  copies <- pgenlibr::IntBuf(pgen)
  result <- matrix(NA_integer_, length(placement), length(variant_index))
  for (j in seq_along(variant_index)) {
    pgenlibr::ReadHardcalls(pgen, copies, variant_index[j])
    result[, j] <- copies[placement]
  }
  result
}

# One warning for the multiallelic variants of a phased source whose phase pgenlibr
# cannot read (only those with a phase track, where the .pgen index tells);
# `outcome` says what happens to their calls ("returned", "stored").
warn_unreadable_phase <- function(phased, files, rows, allele_counts, variant_ct, outcome) {
  if (!phased) return(invisible())
  multi <- if (!files$plink1)
    multiallelic_phase_count(files$genotypes, rows[allele_counts > 2L], variant_ct)
  else NA_integer_
  if (is.na(multi)) multi <- sum(allele_counts > 2L)
  if (multi)
    warning(sprintf(paste("The phase of %d variant%s with more than two alleles cannot be read",
                          "through pgenlibr; %s calls are %s unphased."),
                    multi, if (multi == 1L) "" else "s", if (multi == 1L) "its" else "their",
                    outcome),
            call. = FALSE)
  invisible()
}
