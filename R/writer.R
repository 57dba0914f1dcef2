#' Write a PGEN file block by block
#'
#' `pgen_writer_open()` creates a PLINK 2 genotype file (`.pgen`) and returns a
#' writer; `pgen_writer_append()` hands it the genotypes of the next variants;
#' `pgen_writer_close()` writes the header and variant index (or, with
#' `finish = FALSE`, deletes the file).
#'
#' The file is written under a temporary name beside `path` (a hidden name
#' that carries the process and the host) and renamed to `path` only by a
#' finishing close, once it is synced to disk: an existing file at `path`, or
#' the target of a link there, is never touched before, and a writer that is
#' abandoned, garbage-collected or left open at the end of the session leaves
#' nothing. The temporary file of a killed session is removed by the next
#' writer of the same path.
#'
#' Genotypes are allele indices: 0 the reference allele, k the k-th alternate
#' allele, `NA` or 255 a missing allele. A block holds
#' two allele indices per sample and variant, as an array of dimensions
#' `c(2, n_samples, n_variants_in_block)` (or a vector of that length). A block
#' of biallelic variants may also be a dosage matrix of alternate-allele counts.
#' Either form is converted natively and read in place.
#'
#' On a writer opened with `dosage = TRUE`, a double dosage matrix holds imputed
#' ALT dosages, stored as PLINK 2 and pgenlibr's `AppendDosages()` store them (the
#' same bytes): each value in units of 1/16384, rounded half up; the main track holds
#' its hardcall, the nearest whole number where that is at most 0.1 (1638 units)
#' away and missing otherwise; a dosage track lists the samples whose stored dosage
#' is not exactly their hardcall. `NA` and `NaN` are missing, as in a 0/1/2 double
#' matrix. A value outside [0, 2], a dosage other than 0 of a variant without
#' alternate allele, or any dosage of a variant with more alleles is an error of
#' class `korvane_input_error` naming the variant and the sample. Without
#' `dosage = TRUE` a fractional value is refused as it always was; [write_pgen()]
#' opens a dosage writer by itself when its matrix holds one.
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
#' @param overwrite If `FALSE` (the default), an existing file or link at `path`
#'   is an error, at open and again at the finishing close (exactly one of two
#'   writers of one path then succeeds); if `TRUE`, the finishing close replaces
#'   it (a link itself, not its target).
#' @param n_samples Number of samples of every variant.
#' @param n_variants Number of variants that will be written, exactly.
#' @param phased Whether phase of heterozygous calls may be recorded.
#' @param max_alleles Largest allele count (reference included) of any variant, 2 to 255.
#' @param compact If `TRUE` (the default), a record may store its biallelic genotype
#'   codes as the differences from an earlier variant's (PGEN record types 2 and 3)
#'   where that is smaller, as PLINK 2 does: files of real data with linkage
#'   disequilibrium get smaller, and every PGEN reader decodes them. `FALSE` encodes
#'   each variant from its own calls alone.
#' @param dosage If `TRUE`, the file carries fractional ALT dosages (as pgenlibr's
#'   `dosage_present`): a double dosage matrix handed to `pgen_writer_append()` is then
#'   read as dosages between 0 and 2, stored in units of 1/16384 beside their
#'   hardcalls (the nearest whole number where it is at most 0.1 away, else missing).
#'   Records without a fractional dosage stay as they would be without it, but the
#'   header then stores 8-bit record types. `FALSE` (the default) takes 0, 1, 2 and
#'   `NA` only, and writes the bytes a writer always wrote.
#' @return `pgen_writer_open()`: a writer object of class `korvane_pgen_writer`.
#' @examples
#' prefix <- tempfile("blocks")
#' w <- pgen_writer_open(paste0(prefix, ".pgen"), n_samples = 3, n_variants = 3,
#'                       max_alleles = 3)
#' # Two variants as allele pairs (the second has three alleles), then one as a
#' # dosage matrix.
#' pgen_writer_append(w, array(c(0L, 0L, 0L, 1L, 1L, 1L,
#'                               0L, 2L, NA, NA, 0L, 1L), dim = c(2, 3, 2)),
#'                    allele_counts = c(2L, 3L))
#' pgen_writer_append(w, matrix(c(2L, 1L, 0L), nrow = 3), allele_counts = 2L)
#' w
#' pgen_writer_close(w)
#' # With the variant and sample tables, the file is a fileset to read back.
#' write_pvar_table(data.frame(CHROM = "1", POS = c(100, 200, 300), ID = c("v1", "v2", "v3"),
#'                             REF = "A", ALT = c("C", "G,T", "G")), paste0(prefix, ".pvar"))
#' write_psam_table(data.frame(IID = c("s1", "s2", "s3")), paste0(prefix, ".psam"))
#' read_pgen(prefix)$genotype
#' @export
pgen_writer_open <- function(path, n_samples, n_variants, phased = FALSE, max_alleles = 2L,
                             compact = TRUE, overwrite = FALSE, dosage = FALSE) {
  if (!is.character(path) || length(path) != 1L || is.na(path) || !nzchar(path))
    abort_input("'path' should be a single file path.")
  if (!is.logical(compact) || length(compact) != 1L || is.na(compact))
    abort_input("'compact' should be TRUE or FALSE.")
  if (!is.logical(overwrite) || length(overwrite) != 1L || is.na(overwrite))
    abort_input("'overwrite' should be TRUE or FALSE.")
  if (!is.logical(dosage) || length(dosage) != 1L || is.na(dosage))
    abort_input("'dosage' should be TRUE or FALSE.")
  path <- absolute_path(path)
  n_samples <- as_count(n_samples, "n_samples")
  n_variants <- as_count(n_variants, "n_variants")
  max_alleles <- as_count(max_alleles, "max_alleles")
  recover_prefix(path)
  # The .pgen of a fileset whose replacement was cut short: that comes back first.
  if (grepl("\\.pgen$", path)) recover_prefix(sub("\\.pgen$", "", path), leftovers = FALSE)
  if (!overwrite) refuse_existing(path, "it")
  file <- if (dir.exists(dirname(path))) temporary_names(path, ".part") else path
  writer <- open_writer(file, path, n_samples, n_variants, phased, max_alleles, compact, dosage)
  writer$publish <- TRUE
  writer$overwrite <- overwrite
  writer
}

# A writer that creates `file` and, when `publish` is set later, renames it to
# `path` at its finishing close. Messages name `path`, the name the user knows.
open_writer <- function(file, path, n_samples, n_variants, phased, max_alleles, compact,
                        dosage = FALSE) {
  ptr <- call_routine(
    .Call(KRV_PGEN_Writer_Open, file, n_samples, n_variants, isTRUE(phased), max_alleles),
    function(message, kind, reason)
      gsub(file, path, open_failure(message, n_samples, n_variants, isTRUE(phased), kind, reason),
           fixed = TRUE))
  if (compact) .Call(korvane_writer_set_compact, ptr, TRUE)
  if (dosage) set_dosage_mode(ptr, file, path)
  writer <- new.env(parent = emptyenv())
  writer$ptr <- ptr
  writer$path <- path
  writer$file <- file
  writer$publish <- FALSE
  writer$n_samples <- n_samples
  writer$n_variants <- n_variants
  writer$phased <- isTRUE(phased)
  writer$max_alleles <- max_alleles
  writer$dosage <- dosage
  writer$open <- TRUE
  class(writer) <- "korvane_pgen_writer"
  # A writer that R collects, or that is open when R exits, leaves no file.
  reg.finalizer(writer, abandon_unclosed, onexit = TRUE)
  writer
}

abandon_unclosed <- function(writer) {
  if (isTRUE(writer$open) || isTRUE(writer$broken)) {
    try(.Call(KRV_PGEN_Writer_Close, writer$ptr, FALSE), silent = TRUE)
    unlink(writer$file)
  }
}

#' @rdname pgen_writer_open
#' @param writer A writer returned by `pgen_writer_open()`.
#' @param genotype Genotypes of the block, in one of two forms. Allele indices:
#'   an integer, double or raw array `2 x n_samples x n` (or a vector of that
#'   length), `NA`/255 for a missing allele. Or a dosage matrix of alternate-allele
#'   counts 0, 1, 2 and `NA` (missing), integer or double, `n_samples x n` (samples
#'   in rows), or `n x n_samples` with `variants_in_rows = TRUE`; its variants are
#'   biallelic and unphased. A matrix (two dimensions, integer or double) is a
#'   dosage matrix; a logical matrix is refused. On a writer opened with
#'   `dosage = TRUE` a double dosage matrix holds fractional ALT dosages from 0 to 2
#'   (`NA` or `NaN` missing); a value outside that range is an error naming its
#'   variant and sample.
#' @param allele_counts Integer vector, one allele count per variant of the block
#'   (reference included); its length is the number of variants in the block.
#' @param phase `NULL`, or a logical (or raw) `n_samples x n` matrix: `TRUE`
#'   where the call is phased, its first allele given first. Not for a dosage matrix.
#' @param haploid If `TRUE`, a call with one missing allele is written as the
#'   homozygous call of the other allele; otherwise it is written as missing, and
#'   one warning per block gives the number of such calls. (The rule by sex and
#'   chromosome is [write_pgen()]'s, which knows the tables.)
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
  check_block_dims(writer, form, genotype, phase, n_variants, variants_in_rows)
  if (form == "dosage")
    check_dosage_variants(allele_counts, phase, genotype = genotype,
                          variants_in_rows = variants_in_rows)
  in_file <- .Call(korvane_writer_written, writer$ptr)  # before the block
  half_missing <- write_genotype_block(writer, form, genotype, 1L, n_variants, allele_counts,
                                       phase = phase, haploid = haploid,
                                       variants_in_rows = variants_in_rows,
                                       written_before = in_file)
  warn_half_calls(half_missing)
  invisible(writer)
}

#' @rdname pgen_writer_open
#' @param finish `TRUE` to finish the file; `FALSE` to abandon it and delete it
#'   (also after a finishing close that failed).
#' @return `pgen_writer_close()`: for a finished file, a named integer vector of
#'   eight counts: variants written, records per main-track form (`plain`,
#'   `one_bit`, `difflist`), records with a multiallelic track, with a phase
#'   track, the bytes of a record length, and `ld_compressed`, the records whose
#'   genotype codes were stored against an earlier variant's (0 with `compact = FALSE`);
#'   `NULL` after abandoning or for a writer closed before.
#' @export
pgen_writer_close <- function(writer, finish = TRUE) {
  check_writer(writer)
  finish <- isTRUE(finish)
  if (!writer$open) {
    # A refused finishing close leaves its broken file: abandoning still removes it.
    if (!finish && isTRUE(writer$broken)) {
      unlink(writer$file)
      writer$broken <- FALSE
    }
    return(invisible(NULL))
  }
  if (!writer_is_live(writer)) {
    # Open in R but without its native writer: restored from a saved session.
    writer$open <- FALSE
    if (finish)
      abort_input(sprintf(paste("The PGEN writer of '%s' has been closed: it was saved and restored,",
                                                            "and its file was never finished."), writer$path))
    return(invisible(NULL))
  }
  writer$open <- FALSE
  # Read while the writer still exists: closing frees it.
  ld_compressed <- .Call(korvane_writer_base_diff_count, writer$ptr)
  counts <- withCallingHandlers(
    call_routine(.Call(KRV_PGEN_Writer_Close, writer$ptr, finish),
                 function(message, kind, reason) with_system_reason(message, reason)),
    korvane_error = function(e) writer$broken <- TRUE)
  if (is.null(counts)) return(invisible(NULL))
  if (isTRUE(writer$publish)) {
    publish_result(withCallingHandlers(
      .Call(korvane_publish_file, writer$file, writer$path, dirname(writer$path),
            isTRUE(writer$overwrite)),
      korvane_error = function(e) unlink(writer$file)))
  }
  counts <- c(counts, ld_compressed)
  names(counts) <- c("variants", "plain", "one_bit", "difflist", "multiallelic",
                     "phased", "record_length_bytes", "ld_compressed")
  counts
}

#' @export
print.korvane_pgen_writer <- function(x, ...) {
  # The count is the native writer's own: a failed block leaves those before the
  # failing variant written.
  state <- if (!x$open || !writer_is_live(x)) "closed"
           else sprintf("open, %d of %d variants written", .Call(korvane_writer_written, x$ptr),
                        x$n_variants)
  cat(sprintf("<PGEN writer> %s\n  %d samples, %s%s, up to %d alleles per variant; %s\n",
              x$path, x$n_samples, if (x$phased) "phased" else "unphased",
              if (isTRUE(x$dosage)) ", with dosages" else "", max(2L, x$max_alleles), state))
  invisible(x)
}

check_writer <- function(writer) {
  if (!inherits(writer, "korvane_pgen_writer") || !is.environment(writer))
    abort_input("'writer' should be a writer made by pgen_writer_open().")
  if (is.na(.Call(korvane_writer_is_open, writer$ptr)))
    abort_input("Invalid PGEN writer object.")
}

# Whether the writer's native handle is still there (a writer saved with
# saveRDS() comes back without it).
writer_is_live <- function(writer) isTRUE(.Call(korvane_writer_is_open, writer$ptr))

as_count <- function(x, what) {
  if (!is.numeric(x) || length(x) != 1L || is.na(x) || x < 0 || x != round(x) ||
      x > .Machine$integer.max)
    abort_input(sprintf("'%s' should be a single non-negative whole number.", what))
  as.integer(x)
}

as_count_vector <- function(x) {
  if (!is.numeric(x) || anyNA(x) || any(x != round(x)))
    abort_input("'allele_counts' should be whole numbers, one per variant.")
  as.integer(x)
}

# "alleles" for an allele-index array or vector, "dosage" for a dosage matrix.
genotype_form <- function(genotype) {
  if (!(is.numeric(genotype) || is.raw(genotype) || is.logical(genotype)))
    abort_input("'genotype' should be an integer, double or raw array of allele indices, or a dosage matrix.")
  refuse_logical_matrix(genotype)
  if (length(dim(genotype)) == 2L && !is.raw(genotype)) "dosage" else "alleles"
}

# TRUE and FALSE are no dosages: a logical matrix is most likely a mask or a
# phase matrix handed over in the wrong place.
refuse_logical_matrix <- function(genotype) {
  if (is.logical(genotype) && length(dim(genotype)) == 2L)
    abort_input(paste("'genotype' is a logical matrix; a dosage matrix holds the numbers 0, 1,",
                      "2 and NA (integer or double), or fractional dosages (double)."))
}

# Turns the dosage mode of a writer just opened on; on a failure its file is removed.
# Messages name `path`, the name the user knows.
set_dosage_mode <- function(ptr, file, path) {
  tryCatch(.Call(korvane_writer_set_dosage, ptr, TRUE), error = function(e) {
    .Call(KRV_PGEN_Writer_Close, ptr, FALSE)
    abort_like(e, gsub(file, path, conditionMessage(e), fixed = TRUE))
  })
}

# A dosage matrix holds biallelic, unphased variants. Given the matrix, the refusal of
# a variant with more alleles names its first sample with a dosage.
check_dosage_variants <- function(allele_counts, phase, variant_ids = NULL, genotype = NULL,
                                  variants_in_rows = FALSE, sample_ids = NULL) {
  if (!is.null(phase))
    abort_input("A dosage matrix holds unphased calls; 'phase' should be NULL.")
  multi <- which(allele_counts > 2L)
  if (!length(multi)) return(invisible(NULL))
  v <- multi[1L]
  message <- sprintf("%s has %d alleles, but a dosage matrix holds biallelic variants only.",
                     variant_label(v, variant_ids), allele_counts[v])
  if (!is.null(genotype)) {
    column <- if (isTRUE(variants_in_rows)) genotype[v, ] else genotype[, v]
    s <- which(!is.na(column))[1L]
    if (!is.na(s))
      message <- sprintf("%s %s has dosage %s there.", message,
                         sub("^s", "S", sample_label(s, sample_ids)), format(column[s]))
  }
  abort_input(message)
}

sample_label <- function(s, sample_ids) {
  if (is.null(sample_ids)) sprintf("sample %d", s) else sprintf("sample %d ('%s')", s, sample_ids[s])
}

# "Variant 3 ('rs1')", or "Variant 3" for a variant whose ID is missing (".").
numbered_variant <- function(v, id) {
  if (is.na(id) || id == ".") sprintf("Variant %d", v) else sprintf("Variant %d ('%s')", v, id)
}

variant_label <- function(v, variant_ids) {
  if (is.null(variant_ids)) sprintf("Variant %d", v)
  else sprintf("Variant %d ('%s')", v, variant_ids[v])
}

# Writes variants first..last (1-based) of the genotype input, converted natively
# from the input in place; a bad value becomes an error naming the variant and the
# sample, by position and, where given, by ID. `written_before`, when given, is the
# number of variants the file held before this block, which is then the whole input.
# `haploid_rule` (see haploid_rule()) says which calls are haploid; `variant_offset`
# is the number of variants of the input before `genotype`. Returns the
# number of half-missing calls written as missing.
write_genotype_block <- function(writer, form, genotype, first, last, allele_counts,
                                 phase = NULL, haploid = FALSE, variants_in_rows = FALSE,
                                 variant_ids = NULL, sample_ids = NULL, written_before = NULL,
                                 haploid_rule = NULL, variant_offset = 0L) {
  result <- with_writer_failure(writer, if (form == "dosage")
    .Call(korvane_write_dosage_block, writer$ptr, genotype, isTRUE(variants_in_rows),
          first - 1, last - first + 1, allele_counts, haploid_rule)
  else
    .Call(korvane_write_allele_block, writer$ptr, genotype, first - 1, last - first + 1,
          allele_counts, phase, isTRUE(haploid), haploid_rule),
    block_counts = allele_counts[first:last])
  if (result[1L] != 0) {
    result[2L] <- result[2L] + variant_offset  # a block read alone: its place in the input
    stop_input_fault(result, variant_ids, sample_ids, written_before,
                     dosage_mode = isTRUE(writer$dosage))
  }
  result[7L]
}

# The native fault record: kind, variant, sample, value, allele count, the other
# allele of a heterozygous haploid call. dosage_mode says whether the writer took
# fractional dosages.
stop_input_fault <- function(fault, variant_ids, sample_ids, written_before = NULL,
                             dosage_mode = FALSE) {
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
    if (alleles == 1 && fault[4L] > 0 && fault[4L] <= 2)
      sprintf("dosage %s but the variant has no alternate allele.", value)
    else if (!dosage_mode && fault[4L] > 0 && fault[4L] < 2)
      sprintf(paste("dosage %s is not 0, 1, 2 or NA. Fractional dosages are written by a writer",
                    "opened with dosage = TRUE (write_pgen() opens one for them)."), value)
    else sprintf("dosage %s is not 0, 1, 2 or NA.", value),
    sprintf(paste("the call %s/%.0f is heterozygous, but this sample's calls are haploid here",
                  "(a male's on X outside the pseudo-autosomal regions, everyone's on Y and",
                  "MT)."), value, fault[6L]),
    sprintf("dosage %s is outside [0, 2]. Dosages should be between 0 and 2, or NA for missing.",
            value),
    sprintf("dosage %s but the variant has %d alleles; dosages are for biallelic variants only.",
            value, alleles),
    sprintf(paste("dosage %s is between 1 and 2, but this sample's calls are haploid here",
                  "(a male's on X outside the pseudo-autosomal regions, everyone's on Y and",
                  "MT): a haploid dosage is at most 1, or exactly 2."), value))
  sample <- sample_label(s, sample_ids)
  variant <- if (is.null(written_before)) variant_label(v, variant_ids)
             else sprintf("Variant %d (variant %d of the block)", written_before + v, v)
  stop(korvane_condition("input", sprintf("%s, %s: %s", variant, sample, what), variant = v,
                         sample = s))
}
