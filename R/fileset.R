# Writing a fileset prefix.pgen/.pvar/.psam so that it never loses data: the
# three files are written under temporary names in the target directory, synced
# to disk and put in place as a unit (see src/host/file_publish.h): after a
# failure, an interrupt or a kill at any moment the prefix names the complete old
# fileset, the complete new one, or a state without a .pgen that the next call on
# the prefix rolls back to the old one. Temporary names carry the process and
# host, so that a later write of the prefix removes what dead runs left.

# The three paths of a fileset; a prefix ending in ".pgen" is taken without it.
# Absolute, so that a change of working directory on the way changes nothing.
fileset_paths <- function(prefix) {
  paste0(absolute_path(sub("\\.pgen$", "", path.expand(prefix))), c(".pgen", ".pvar", ".psam"))
}

# The value of a publication helper (`expr`); its failure arrives classed, and a
# file-system failure gets the system's reason after its text.
publish_result <- function(expr) {
  tryCatch(expr, korvane_file_system_error = function(e)
    abort_file_system(with_system_reason(conditionMessage(e), e$reason), e$reason))
}

refuse_existing <- function(paths, what = "the fileset") {
  # A link, even a dangling one, is a name that only overwrite may replace.
  link <- Sys.readlink(paths)
  existing <- paths[file.exists(paths) | (!is.na(link) & nzchar(link))]
  if (length(existing))
    stop(korvane_condition("file_exists", sprintf("'%s' exists; use overwrite = TRUE to replace %s.",
                                                  existing[1L], what)))
}

# Temporary names of this run in the directory of `path`: a stem naming `path`,
# the process and the host, then one suffix each.
temporary_names <- function(path, suffixes) {
  stem <- publish_result(.Call(korvane_temporary_stem, basename(path)))
  file.path(dirname(path), paste0(stem, suffixes))
}

# Before writing `path` (a fileset's prefix or a single file): a journal that a
# dead run left is rolled back, and dead runs' temporary files are removed.
recover_prefix <- function(path, leftovers = TRUE) {
  if (dir.exists(dirname(path)))
    publish_result(.Call(korvane_recover_prefix, dirname(path), basename(path), leftovers))
  invisible(NULL)
}

# The three paths of the fileset at `prefix`, its prefix without ".pgen", and
# temporary names beside them: the directory must exist, a fileset whose
# replacement was cut short comes back first, and without `overwrite` no file
# may stand at the paths.
fileset_target <- function(prefix, overwrite) {
  paths <- fileset_paths(prefix)
  prefix <- sub("\\.pgen$", "", paths[1L])
  if (!dir.exists(dirname(prefix)))
    abort_file_system(sprintf("Fail to create '%s': the directory '%s' does not exist.",
                              paths[1L], dirname(prefix)), "No such file or directory")
  recover_prefix(prefix)
  if (!isTRUE(overwrite)) refuse_existing(paths)
  parts <- temporary_names(prefix, paste0(c(".pgen", ".pvar", ".psam"), ".part"))
  list(paths = paths, prefix = prefix, parts = parts)
}

# Writes the fileset of `prefix`: the sample table (a character vector of IDs or
# a data frame, see check_sample_ids()), the .pvar body lines of
# pvar_body_lines() (or its columns, of pvar_body_columns()) with their
# "allele_counts" and "header", and the .pgen
# through our writer, one block of variants per call of
# append_block(writer, first, last, whole), where whole says the block is every
# variant. Returns the writer's counts.
write_fileset <- function(prefix, samples, pvar_body, phased, block_size, progress,
                          append_block, overwrite = FALSE, compact = FALSE, dosage = FALSE) {
  if (!is.logical(compact) || length(compact) != 1L || is.na(compact))
    abort_input("'compact' should be TRUE or FALSE.")
  allele_counts <- attr(pvar_body, "allele_counts")
  n_variants <- length(allele_counts)
  if (!is.data.frame(samples)) samples <- check_sample_ids(samples, length(samples))
  target <- fileset_target(prefix, overwrite)
  paths <- target$paths
  prefix <- target$prefix
  parts <- target$parts

  target <- progress_target(progress)
  writer <- NULL
  handed_over <- FALSE  # to the publication, which then deletes the temporary files or keeps them
  on.exit({
    if (!handed_over) {
      if (!is.null(writer)) pgen_writer_close(writer, finish = FALSE)
      unlink(parts)
    }
  })
  writer <- open_writer(parts[1L], paths[1L], nrow(samples), n_variants, phased = phased,
                        max_alleles = max(2L, allele_counts), compact = compact, dosage = dosage)
  if (inherits(pvar_body, "pvar_columns")) {
    write_text_columns(attr(pvar_body, "header"), pvar_body, parts[2L], paths[2L])
  } else {
    write_text_file(c(attr(pvar_body, "header"), pvar_body), parts[2L], paths[2L])
  }
  write_text_file(psam_lines(samples), parts[3L], paths[3L])

  starts <- seq(1L, n_variants, by = block_size)
  reporter <- if (length(starts) > 1L)
    .Call(korvane_progress_start, n_variants, target$connection, target$console)
  for (first in starts) {
    last <- min(first + block_size - 1L, n_variants)
    with_block_context(append_block(writer, first, last, length(starts) == 1L),
                       attr(pvar_body, "ids"))
    if (!is.null(reporter)) .Call(korvane_progress_forward, reporter, last - first + 1L)
  }
  counts <- pgen_writer_close(writer)
  # Without overwrite, a fileset made while we were writing is refused here, and
  # of two writers that get this far at once exactly one succeeds.
  asides <- sub("\\.part$", ".old", parts)
  handed_over <- TRUE  # a failed rollback keeps them for the journal of the next call
  publish_result(.Call(korvane_publish_fileset, dirname(prefix), basename(prefix),
                       basename(parts), basename(paths), basename(asides), isTRUE(overwrite),
                       publish_wait_seconds))
  counts
}

# How long a publication waits for another process that publishes the same prefix.
publish_wait_seconds <- 30

# Where progress lines go: `progress` TRUE (the console), FALSE (nowhere) or a
# connection open for writing; the same lines, from the same reporter, for every
# function that takes the argument.
progress_target <- function(progress) {
  if (inherits(progress, "connection")) {
    if (!isOpen(progress, "w"))
      abort_input("The 'progress' connection should be open for writing.")
    return(list(connection = progress, console = FALSE))
  }
  if (!is.logical(progress) || length(progress) != 1L || is.na(progress))
    abort_input("'progress' should be TRUE, FALSE or a connection open for writing.")
  list(connection = NULL, console = progress)
}

# writeLines() only warns when the disk fills up: here a short file is an error,
# checked by its size.
write_text_file <- function(lines, path, final_path) {
  problem <- NULL
  # Warnings are noted and muffled rather than raised as errors, so that close()
  # runs to its end and releases the file.
  note <- function(w) {
    if (is.null(problem)) problem <<- conditionMessage(w)
    invokeRestart("muffleWarning")
  }
  con <- file(path, open = "wb")
  withCallingHandlers({
    tryCatch(writeLines(lines, con, useBytes = TRUE),
             error = function(e) problem <<- conditionMessage(e))
    close(con)
  }, warning = note)
  if (is.null(problem) && !isTRUE(file.size(path) == sum(nchar(lines, type = "bytes")) + length(lines)))
    problem <- "the file is incomplete"
  if (!is.null(problem))
    abort_file_system(sprintf("Fail to write '%s' (%s).", final_path, trimws(problem)),
                      trimws(problem))
}

# The header lines, then the fields of `columns` (character vectors of one length)
# as tab-separated lines: the bytes of write_text_file() of the joined lines.
# fwrite() does not say why a write failed, so a file that comes out short is
# written again as lines, which fails with the system's reason.
write_text_columns <- function(header, columns, path, final_path) {
  written <- tryCatch({
    write_text_file(header, path, final_path)
    suppressWarnings(data.table::fwrite(unclass(columns), path, append = TRUE, sep = "\t",
                                        quote = FALSE, col.names = FALSE, eol = "\n",
                                        nThread = 1L, showProgress = FALSE))
    TRUE
  }, error = function(e) FALSE)
  size <- sum(nchar(header, type = "bytes")) + length(header) +
    length(columns[[1L]]) * length(columns) +
    sum(vapply(columns, function(x) sum(nchar(x, type = "bytes")), numeric(1)))
  if (!written || !isTRUE(file.size(path) == size))
    write_text_file(c(header, do.call(paste, c(unclass(columns), sep = "\t"))), path, final_path)
}

# Names the variant (position in the file and ID) around the writer's own message
# when a block fails.
with_block_context <- function(expr, variant_ids) {
  withCallingHandlers(expr, korvane_block_error = function(e) {
    v <- e$variant  # position in the file
    e$message <- sprintf("Variant %d ('%s'): %s", v, variant_ids[v], e$native_message)
    stop(e)
  })
}
