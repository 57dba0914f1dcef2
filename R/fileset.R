# Writing a fileset prefix.pgen/.pvar/.psam so that it never loses data: the
# three files are written under temporary names in the target directory and
# renamed into place only once all are complete, so a failure or an interrupt
# while they are written leaves an existing fileset as it was and no partial new
# one.

# The three paths of a fileset; a prefix ending in ".pgen" is taken without it.
# Absolute, so that a change of working directory on the way changes nothing.
fileset_paths <- function(prefix) {
  paste0(absolute_path(sub("\\.pgen$", "", path.expand(prefix))), c(".pgen", ".pvar", ".psam"))
}

refuse_existing <- function(paths) {
  existing <- paths[file.exists(paths)]
  if (length(existing))
    abort_file_exists(sprintf("'%s' exists; use overwrite = TRUE to replace the fileset.",
                              existing[1L]))
}

# Writes the fileset of `prefix`: the sample table (a character vector of IDs or
# a data frame, see check_sample_ids()), the .pvar body lines of
# pvar_body_lines() (or its columns, of pvar_body_columns()) with their
# "allele_counts" and "header", and the .pgen
# through our writer, one block of variants per call of
# append_block(writer, first, last, whole), where whole says the block is every
# variant. Returns the writer's counts.
write_fileset <- function(prefix, samples, pvar_body, phased, block_size, progress,
                          append_block, overwrite = FALSE, compact = FALSE) {
  allele_counts <- attr(pvar_body, "allele_counts")
  n_variants <- length(allele_counts)
  if (!is.data.frame(samples)) samples <- check_sample_ids(samples, length(samples))
  paths <- fileset_paths(prefix)
  if (!isTRUE(overwrite)) refuse_existing(paths)
  if (!dir.exists(dirname(paths[1L])))
    abort_file_system(sprintf("Fail to create '%s': the directory '%s' does not exist.",
                              paths[1L], dirname(paths[1L])), "No such file or directory")
  stem <- tempfile(paste0(".", basename(sub("\\.pgen$", "", paths[1L])), "-"),
                   tmpdir = dirname(paths[1L]))
  parts <- paste0(stem, c(".pgen", ".pvar", ".psam"), ".part")

  target <- progress_target(progress)
  writer <- NULL
  finished <- FALSE
  on.exit({
    if (!finished) {
      if (!is.null(writer)) pgen_writer_close(writer, finish = FALSE)
      unlink(parts)
    }
  })
  writer <- tryCatch(
    pgen_writer_open(parts[1L], nrow(samples), n_variants, phased = phased,
                     max_alleles = max(2L, allele_counts), compact = compact),
    # The user knows the fileset by its name, not by the temporary one.
    error = function(e) abort_like(e, gsub(parts[1L], paths[1L], conditionMessage(e),
                                           fixed = TRUE)))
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
  if (!isTRUE(overwrite)) refuse_existing(paths)  # made while we were writing
  # Each rename replaces one file whole; the three together are not one step. The
  # .pgen goes last, so once it is in place the whole fileset is the new one.
  for (i in c(3L, 2L, 1L))
    if (!file.rename(parts[i], paths[i]))
      abort_file_system(sprintf("Fail to rename '%s' to '%s'.", parts[i], paths[i]))
  finished <- TRUE
  counts
}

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
