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
    stop(sprintf("'%s' exists; use overwrite = TRUE to replace the fileset.", existing[1L]),
         call. = FALSE)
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
    stop(sprintf("Fail to create '%s': the directory '%s' does not exist.", paths[1L],
                 dirname(paths[1L])), call. = FALSE)
  stem <- tempfile(paste0(".", basename(sub("\\.pgen$", "", paths[1L])), "-"),
                   tmpdir = dirname(paths[1L]))
  parts <- paste0(stem, c(".pgen", ".pvar", ".psam"), ".part")

  writer <- NULL
  finished <- FALSE
  bar <- NULL
  on.exit({
    if (!is.null(bar)) close(bar)
    if (!finished) {
      if (!is.null(writer)) pgen_writer_close(writer, finish = FALSE)
      unlink(parts)
    }
  })
  interrupt_as_condition({
    writer <- tryCatch(
      pgen_writer_open(parts[1L], nrow(samples), n_variants, phased = phased,
                       max_alleles = max(2L, allele_counts), compact = compact),
      # The user knows the fileset by its name, not by the temporary one.
      error = function(e) stop(gsub(parts[1L], paths[1L], conditionMessage(e), fixed = TRUE),
                               call. = FALSE))
    if (inherits(pvar_body, "pvar_columns")) {
      write_text_columns(attr(pvar_body, "header"), pvar_body, parts[2L], paths[2L])
    } else {
      write_text_file(c(attr(pvar_body, "header"), pvar_body), parts[2L], paths[2L])
    }
    write_text_file(psam_lines(samples), parts[3L], paths[3L])

    starts <- seq(1L, n_variants, by = block_size)
    if (isTRUE(progress) && length(starts) > 1L)
      bar <- utils::txtProgressBar(min = 0, max = n_variants, style = 3)
    for (first in starts) {
      last <- min(first + block_size - 1L, n_variants)
      with_block_context(append_block(writer, first, last, length(starts) == 1L),
                         attr(pvar_body, "ids"))
      if (!is.null(bar)) utils::setTxtProgressBar(bar, last)
    }
    counts <- pgen_writer_close(writer)
  })
  if (!isTRUE(overwrite)) refuse_existing(paths)  # made while we were writing
  # Each rename replaces one file whole; the three together are not one step. The
  # .pgen goes last, so once it is in place the whole fileset is the new one.
  for (i in c(3L, 2L, 1L))
    if (!file.rename(parts[i], paths[i]))
      stop(sprintf("Fail to rename '%s' to '%s'.", parts[i], paths[i]), call. = FALSE)
  finished <- TRUE
  counts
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
    stop(sprintf("Fail to write '%s' (%s).", final_path, trimws(problem)), call. = FALSE)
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

# An interrupt seen by native code arrives as the error "User interrupts!"; the
# caller gets it back as an interrupt, which try() and error handlers let pass.
interrupt_as_condition <- function(expr) {
  tryCatch(expr, error = function(e) {
    if (!grepl("User interrupts!", conditionMessage(e), fixed = TRUE)) stop(e)
    stop(structure(class = c("interrupt", "condition"),
                   list(message = "interrupted", call = NULL)))
  })
}

# Names the variant (position in the file and ID) around the writer's own message
# when a block fails.
with_block_context <- function(expr, variant_ids) {
  withCallingHandlers(expr, korvane_block_error = function(e) {
    v <- e$variant  # position in the file
    stop(structure(class = c("korvane_block_error", "error", "condition"),
                   list(message = sprintf("Variant %d ('%s'): %s", v, variant_ids[v],
                                          e$native_message),
                        call = NULL, variant = v, native_message = e$native_message)))
  })
}
