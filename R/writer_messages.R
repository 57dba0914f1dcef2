# Context around the writer routines' own messages: which variant, sample and
# allele a failing block stopped at, the sizes a block should have had, the
# system's reason for a file that could not be created or written, and the
# memory asked for when the writer's buffers cannot be allocated. The routines'
# texts stay as they are; these functions only add to them.

file_failures <- c("Fail to create '", "Fail to write the PGEN file.", "Fail to seek in the PGEN file.",
                   "Fail to close the PGEN file.")

# The writer's message with the system's reason (strerror) of a failed file
# operation after it, when there is one.
with_system_reason <- function(message) {
  if (!any(startsWith(message, file_failures))) return(message)
  reason <- .Call(korvane_writer_system_error)
  if (is.na(reason)) message else sprintf("%s (%s)", message, reason)
}

open_failure <- function(message, n_samples, n_variants, phased) {
  if (message == "std::bad_alloc" || grepl("cannot allocate|bad_alloc", message)) {
    # Four bytes per sample of scratch space, and the variant index.
    bytes <- 4 * n_samples + n_variants * (if (phased) 5 else 4)
    return(sprintf(paste("%s: the writer could not allocate about %s for %.0f samples and",
                         "%.0f variants."), message, format_bytes(bytes), n_samples,
                   n_variants))
  }
  with_system_reason(message)
}

format_bytes <- function(bytes) {
  units <- c("bytes", "KB", "MB", "GB", "TB")
  power <- min(4, max(0, floor(log(bytes, 1024))))
  if (power == 0) sprintf("%.0f bytes", bytes) else sprintf("%.1f %s", bytes / 1024^power,
                                                               units[power + 1])
}

# Calls the block routine; a failure becomes an error of class
# "korvane_block_error" that names the variant (in the file and in the block)
# and, for a bad allele index, the sample, the allele and the allele count.
append_native_block <- function(writer, genotype, phase, allele_counts, ploidy) {
  n_block <- length(allele_counts)
  expected <- 2 * writer$n_samples * n_block
  if (n_block > 0 && length(genotype) != expected)
    stop(sprintf(paste("Invalid dimension of the genotype array. A block of %d variants of %d",
                       "samples needs 2 x %d x %d = %.0f allele indices, not %.0f."),
                 n_block, writer$n_samples, writer$n_samples, n_block, expected,
                 as.numeric(length(genotype))), call. = FALSE)
  if (!is.null(phase) && length(phase) != expected / 2)
    stop(sprintf(paste("Invalid dimension of the phase array. A block of %d variants of %d",
                       "samples needs %d x %d = %.0f flags, not %.0f."),
                 n_block, writer$n_samples, writer$n_samples, n_block, expected / 2,
                 as.numeric(length(phase))), call. = FALSE)
  before <- .Call(korvane_writer_written, writer$ptr)
  tryCatch(.Call(KRV_PGEN_Writer_Block, writer$ptr, genotype, phase, allele_counts, ploidy),
           error = function(e) {
             message <- conditionMessage(e)
             after <- .Call(korvane_writer_written, writer$ptr)
             if (is.na(before) || is.na(after)) stop(e)
             stop(block_failure(with_system_reason(message), writer, genotype, allele_counts,
                                before, after))
           })
}

block_failure <- function(message, writer, genotype, allele_counts, before, after) {
  in_block <- after - before + 1L  # the failing variant; those before it are written
  variant <- after + 1L
  condition <- list(message = sprintf("Variant %d (variant %d of the block): %s", variant,
                                      in_block, message),
                    call = NULL, variant = variant, native_message = message)
  if (message == "Invalid allele index in the genotypes." && in_block <= length(allele_counts)) {
    n <- writer$n_samples
    calls <- as.integer(genotype[(in_block - 1) * 2 * n + seq_len(2 * n)])
    bad <- which(calls != 255L & calls >= max(1L, allele_counts[in_block]))
    if (length(bad)) {
      condition$sample <- (bad[1L] + 1L) %/% 2L
      condition$allele <- calls[bad[1L]]
      condition$message <- sprintf("%s Sample %d has allele %d, but the variant has %d alleles.",
                                   condition$message, condition$sample, condition$allele,
                                   allele_counts[in_block])
    }
  }
  structure(class = c("korvane_block_error", "error", "condition"), condition)
}
