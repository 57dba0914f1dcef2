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
#' @param samples `NULL` for every sample, or the samples to read: indices or
#'   IIDs, in the order wanted.
#' @param dosage If `TRUE`, return the number of copies of the alternate
#'   allele of each call (0, 1, 2, `NA` missing) instead of the alleles, or the
#'   ALT dosage where the file stores one (then the matrix is double);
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
  tables <- fileset_tables(files)
  sample_table <- tables$samples
  variant_table <- tables$variants
  sample_index <- selected_rows(samples, sample_table$IID, "samples", "IID", files$samples)
  variant_index <- selected_rows(variants, if (is.character(variants)) variant_table$ID
                                           else nrow(variant_table),
                                 "variants", "ID", files$variants)
  check_genotype_file(files, nrow(sample_table), nrow(variant_table))
  reader <- open_genotype_reader(files, variant_table, nrow(sample_table), tables$allele_counts,
                                 tables$ids)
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
  if (isTRUE(dosage)) {
    multi <- which(tables$allele_counts[variant_index] > 2L)
    if (length(multi))
      stop(sprintf(paste("Variant '%s' has more than two alleles (%d selected variants have);",
                         "dosage = TRUE reads biallelic variants only."),
                   variant_table$ID[multi[1L]], length(multi)), call. = FALSE)
    genotype <- .Call(korvane_pgen_read_dosages, reader, variant_index, tracks[["dosage"]])
    return(list(genotype = genotype, phase = NULL, variants = variant_table,
                samples = sample_table))
  }
  calls <- .Call(korvane_pgen_read_calls, reader, variant_index, tracks[["phase"]], NULL, NULL)
  list(genotype = calls[[1L]], phase = calls[[2L]], variants = variant_table,
       samples = sample_table)
}

# The sample and variant tables of a fileset. The tables of the last fileset read
# are kept while its three files stay as they were (same size and modification
# time), so that reading one selection after another parses them once.
fileset_tables <- function(files) {
  paths <- unlist(files[c("genotypes", "variants", "samples")])
  info <- file.info(paths, extra_cols = FALSE)[, c("size", "mtime")]
  key <- list(paths = normalizePath(paths), info = info)
  if (!identical(table_cache$key, key)) {
    table_cache$key <- NULL
    variants <- read_pvar_table(files$variants)
    table_cache$tables <- list(samples = read_psam_table(files$samples), variants = variants,
                               allele_counts = table_allele_counts(variants),
                               ids = as.character(variants$ID))
    table_cache$key <- key
  }
  table_cache$tables
}
table_cache <- new.env(parent = emptyenv())

# The allele count of each variant of a table: REF and the ALT alleles, two for a
# variant without ALT (".") as PLINK 2 counts it.
table_allele_counts <- function(variant_table) {
  alt <- variant_table$ALT
  as.integer(nchar(alt) - nchar(gsub(",", "", alt, fixed = TRUE)) + 2L)
}

# Our reader of the genotype file of a fileset, checked against its tables (the
# counts, and the allele counts and IDs of `variant_table`). Close it with
# korvane_pgen_close; R collects a forgotten one.
open_genotype_reader <- function(files, variant_table, sample_ct,
                                 allele_counts = table_allele_counts(variant_table),
                                 ids = as.character(variant_table$ID)) {
  .Call(korvane_pgen_open, files$genotypes, nrow(variant_table), sample_ct, allele_counts, ids,
        files$plink1)
}

# The three files of a fileset: a PLINK 2 one (.pgen, .pvar or .pvar.zst, .psam)
# or a PLINK 1 one (.bed, .bim, .fam). Stops naming every file it cannot find.
source_fileset_paths <- function(prefix) {
  if (!is.character(prefix) || length(prefix) != 1L || is.na(prefix) || !nzchar(prefix))
    stop("'prefix' should be the path of a PLINK fileset, without extension.", call. = FALSE)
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
    stop(sprintf("Cannot find %s.", paste(described, collapse = ", ")), call. = FALSE)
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
      stop(sprintf("'%s' holds %.0f bytes, not the %.0f of %d samples ('%s') x %d variants ('%s').",
                   path, file.size(path), expected, sample_ct, files$samples, variant_ct,
                   files$variants), call. = FALSE)
    return(invisible())
  }
  con <- file(path, "rb")
  header <- readBin(con, "raw", 11L)
  close(con)
  if (length(header) < 11L || header[1L] != as.raw(0x6c) || header[2L] != as.raw(0x1b))
    stop(sprintf("'%s' is not a PGEN file.", path), call. = FALSE)
  # Only the variable-width storage modes that PLINK 2 and our writer use carry
  # both counts at these offsets; the reader names the others.
  if (!(header[3L] %in% as.raw(c(0x10, 0x11)))) return(invisible())
  counts <- readBin(header[4:11], "integer", n = 2L, size = 4L, endian = "little")
  if (counts[2L] != sample_ct)
    stop(sprintf("'%s' lists %d samples, but '%s' has %d.", files$samples, sample_ct, path,
                 counts[2L]), call. = FALSE)
  if (counts[1L] != variant_ct)
    stop(sprintf("'%s' lists %d variants, but '%s' has %d.", files$variants, variant_ct, path,
                 counts[1L]), call. = FALSE)
}

# Row numbers of a selection by index or ID; NULL for every row. `ids` is the
# ID column, or for a selection by index the number of rows.
selected_rows <- function(selection, ids, what, id_name, file) {
  if (is.null(selection)) return(NULL)
  count <- if (is.character(ids)) length(ids) else ids
  if (!length(selection))
    stop(sprintf("'%s' selects nothing.", what), call. = FALSE)
  if (is.numeric(selection)) {
    if (anyNA(selection) || any(selection != round(selection)) || any(selection < 1) ||
        any(selection > count))
      stop(sprintf("'%s' should hold indices from 1 to %d.", what, count), call. = FALSE)
    rows <- as.integer(selection)
  } else if (is.character(selection)) {
    rows <- match(selection, ids)
    unknown <- which(is.na(rows))
    if (length(unknown))
      stop(sprintf("%s '%s' is not in '%s'.", id_name, selection[unknown[1L]], file),
           call. = FALSE)
    repeated <- selection[selection %in% ids[duplicated(ids)]]
    if (length(repeated))
      stop(sprintf("%s '%s' occurs more than once in '%s'; select by index instead.", id_name,
                   repeated[1L], file), call. = FALSE)
  } else {
    stop(sprintf("'%s' should be NULL, indices or %ss.", what, id_name), call. = FALSE)
  }
  if (anyDuplicated(rows))
    stop(sprintf("'%s' selects row %d more than once.", what, rows[anyDuplicated(rows)]),
         call. = FALSE)
  rows
}
