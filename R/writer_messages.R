# Context around the writer routines' own messages: which variant, sample and
# allele a failing block stopped at, the sizes a block should have had, the
# system's reason for a file that could not be created or written, and the
# memory asked for when the writer's buffers cannot be allocated. The routines'
# texts stay as they are; these functions only add to them. The kind of failure
# comes with the condition's class (see call_routine()), never from the text.

# The writer's message with the system's reason (strerror) of a failed file
# operation after it, when there is one.
with_system_reason <- function(message, reason) {
  if (is.na(reason)) message else sprintf("%s (%s)", message, reason)
}

# Words a failure of the writer's open, of `kind` (see call_routine()).
open_failure <- function(message, n_samples, n_variants, phased, kind = "memory",
                         reason = NA_character_) {
  if (kind == "memory") {
    # Four bytes per sample of scratch space, and the variant index.
    bytes <- 4 * n_samples + n_variants * (if (phased) 5 else 4)
    return(sprintf(paste("%s: the writer could not allocate about %s for %.0f samples and",
                         "%.0f variants."), message, format_bytes(bytes), n_samples,
                   n_variants))
  }
  with_system_reason(message, reason)
}

format_bytes <- function(bytes) {
  units <- c("bytes", "KB", "MB", "GB", "TB")
  power <- min(4, max(0, floor(log(bytes, 1024))))
  if (power == 0) sprintf("%.0f bytes", bytes) else sprintf("%.1f %s", bytes / 1024^power,
                                                               units[power + 1])
}

# A block of n_variants variants must have exactly the genotypes and phase flags
# of that many variants; the message gives both sizes.
check_block_dims <- function(writer, form, genotype, phase, n_variants, variants_in_rows) {
  n <- writer$n_samples
  held <- block_variant_count(form, genotype, n, variants_in_rows)
  if (!is.na(held) && held != n_variants) {
    shape <- paste(if (is.null(dim(genotype))) length(genotype) else dim(genotype), collapse = " x ")
    abort_input(sprintf(paste("'allele_counts' has %d count%s, one per variant, but the genotype",
                                            "block holds %.0f variant%s (%s)."),
                                      n_variants, if (n_variants == 1L) "" else "s", held,
                                      if (held == 1) "" else "s", shape))
  }
  if (form == "dosage") {
    expected <- if (isTRUE(variants_in_rows)) c(n_variants, n) else c(n, n_variants)
    if (!identical(as.integer(dim(genotype)), as.integer(expected)))
      abort_input(sprintf(paste("Invalid dimension of the genotype array. A dosage block of %d variants",
                                              "of %d samples should be a %d x %d matrix, not %s."),
                                        n_variants, n, expected[1L], expected[2L],
                                        paste(dim(genotype), collapse = " x ")))
  } else if (length(genotype) != 2 * n * n_variants) {
    abort_input(sprintf(paste("Invalid dimension of the genotype array. A block of %d variants of %d",
                                            "samples needs 2 x %d x %d = %.0f allele indices, not %.0f."),
                                      n_variants, n, n, n_variants, 2 * n * n_variants,
                                      as.numeric(length(genotype))))
  }
  if (!is.null(phase) && !is.logical(phase) && !is.raw(phase))
    abort_input("'phase' should be a logical or raw matrix.")
  if (!is.null(phase) && length(phase) != n * n_variants)
    abort_input(sprintf(paste("Invalid dimension of the phase array. A block of %d variants of %d",
                                            "samples needs %d x %d = %.0f flags, not %.0f."),
                                      n_variants, n, n, n_variants, n * n_variants,
                                      as.numeric(length(phase))))
}

# The number of variants a block holds by its own dimensions for `n` samples, NA
# where they do not fit any number of variants.
block_variant_count <- function(form, genotype, n, variants_in_rows) {
  dims <- dim(genotype)
  if (form == "dosage") {
    sample_dim <- if (isTRUE(variants_in_rows)) 2L else 1L
    return(if (dims[sample_dim] == n) dims[3L - sample_dim] else NA)
  }
  if (length(dims) == 3L) return(if (dims[1L] == 2L && dims[2L] == n) dims[3L] else NA)
  if (length(dims) <= 1L && length(genotype) %% (2 * n) == 0) length(genotype) / (2 * n) else NA
}

# Runs a native block write; a failure of the writer itself becomes an error of
# class "korvane_block_error" (beside the class of its kind) that names the variant
# (in the file and in the block) and the system's reason of a failed file operation.
# `block_counts` (the allele counts of the block's variants) puts the numbers
# beside the writer's refusal of an allele count.
with_writer_failure <- function(writer, expr, block_counts = NULL) {
  before <- .Call(korvane_writer_written, writer$ptr)
  tryCatch(expr, korvane_error = function(e) {
    after <- .Call(korvane_writer_written, writer$ptr)
    if (is.na(before) || is.na(after)) stop(e)
    reason <- if (is.null(e$reason)) NA_character_ else e$reason
    message <- with_system_reason(conditionMessage(e), reason)
    # The writer refuses an allele count outside 1 to its max_alleles.
    alleles <- if (is.null(block_counts)) NA else block_counts[after - before + 1L]
    if (inherits(e, "korvane_input_error") && !is.na(alleles) &&
        (alleles < 1L || alleles > max(2L, writer$max_alleles)))
      message <- sprintf("%s The variant has %s alleles; this writer takes 1 to %d (max_alleles).",
                         message, format(alleles), max(2L, writer$max_alleles))
    stop(block_failure(message, before, after, condition_kind(e), reason))
  })
}

block_failure <- function(message, before, after, kind = "other", reason = NA_character_) {
  in_block <- after - before + 1L  # the failing variant; those before it are written
  variant <- after + 1L
  fields <- list(variant = variant, native_message = message)
  if (kind == "file_system") fields$reason <- reason
  do.call(korvane_condition, c(list(kind, sprintf("Variant %d (variant %d of the block): %s",
                                                  variant, in_block, message)),
                               fields, list(class = "korvane_block_error")))
}
