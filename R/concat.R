#' Join filesets of split jobs into one
#'
#' `pgen_concat()` joins PLINK 2 filesets that hold the same samples (equal
#' `.psam` tables) and follow each other in variant order, such as the
#' chromosomes or position ranges that separate jobs wrote, into one fileset.
#' The genotype records are copied as they are; only a record that PLINK 2
#' stored against an earlier variant and whose reference no longer precedes it
#' in its block of the joined file is written anew (as a plain record), and the
#' variant index is rebuilt. Every record of the inputs is checked on the way:
#' a damaged input is refused.
#'
#' The inputs must follow each other: a chromosome may continue from one input
#' into the next (a range split), but not come back after another chromosome
#' (PLINK 2 refuses a "split chromosome"), and where it continues the next input
#' may not start before the position where the previous one ended. The `.pvar`
#' of the result keeps the `##` lines of every input (each once, in the order
#' first seen) and the bodies as they are.
#'
#' @param prefixes Prefixes of the filesets to join, in variant order.
#' @param prefix Prefix of the fileset to write.
#' @param overwrite Replace an existing fileset at `prefix`.
#' @param progress `TRUE` (the console), `FALSE` or a connection open for
#'   writing, as in [write_pgen()].
#' @return Invisibly, the named counts `variants`, `samples` and `reencoded`
#'   (records written anew).
#' @examples
#' @export
pgen_concat <- function(prefixes, prefix, overwrite = FALSE, progress = TRUE) {
  if (!is.character(prefixes) || !length(prefixes) || anyNA(prefixes) || !all(nzchar(prefixes)))
    abort_input("'prefixes' should be the prefixes of the filesets to join.")
  if (!is.character(prefix) || length(prefix) != 1L || is.na(prefix) || !nzchar(prefix))
    abort_input("'prefix' should be the path of the fileset to write, without extension.")
  if (!is.logical(overwrite) || length(overwrite) != 1L || is.na(overwrite))
    abort_input("'overwrite' should be TRUE or FALSE.")
  target <- progress_target(progress)

  inputs <- lapply(prefixes, function(p) {
    files <- source_fileset_paths(p)
    if (files$plink1)
      abort_input(sprintf("pgen_concat() joins PLINK 2 filesets; '%s' is a PLINK 1 fileset.",
                          files$genotypes))
    tables <- read_source_tables(files)
    check_genotype_file(files, nrow(tables$samples), nrow(tables$variants))
    list(files = files, tables = tables)
  })
  check_same_samples(inputs)
  check_variant_order(inputs)

  paths <- fileset_paths(prefix)
  prefix <- sub("\\.pgen$", "", paths[1L])
  if (!dir.exists(dirname(prefix)))
    abort_file_system(sprintf("Fail to create '%s': the directory '%s' does not exist.",
                              paths[1L], dirname(prefix)), "No such file or directory")
  recover_prefix(prefix)
  if (!overwrite) refuse_existing(paths)
  parts <- temporary_names(prefix, paste0(c(".pgen", ".pvar", ".psam"), ".part"))
  handed_over <- FALSE
  on.exit(if (!handed_over) unlink(parts))

  n_variants <- sum(vapply(inputs, function(x) nrow(x$tables$variants), 0))
  reporter <- .Call(korvane_progress_start, n_variants, target$connection, target$console)
  counts <- publish_result(.Call(
    korvane_concat_pgen, vapply(inputs, function(x) x$files$genotypes, ""),
    lapply(inputs, function(x) pmax(x$tables$allele_counts, 2L)),
    nrow(inputs[[1L]]$tables$samples), parts[1L], paths[1L], reporter))
  write_joined_pvar(inputs, parts[2L], paths[2L])
  copy_file_bytes(inputs[[1L]]$files$samples, parts[3L], paths[3L])

  asides <- sub("\\.part$", ".old", parts)
  handed_over <- TRUE
  publish_result(.Call(korvane_publish_fileset, dirname(prefix), basename(prefix),
                       basename(parts), basename(paths), basename(asides), overwrite,
                       publish_wait_seconds))
  invisible(c(variants = counts[1L], samples = nrow(inputs[[1L]]$tables$samples),
              reencoded = counts[2L]))
}

check_same_samples <- function(inputs) {
  first <- inputs[[1L]]$tables$samples
  for (x in inputs[-1L]) {
    if (!identical(x$tables$samples, first))
      abort_input(sprintf(paste("'%s' and '%s' hold different samples; pgen_concat() joins",
                                "filesets of the same samples in the same order."),
                          inputs[[1L]]$files$samples, x$files$samples))
  }
}

# The inputs in variant order: no chromosome comes back after another one, and
# where one continues into the next input, that input starts at or after the
# position where the previous one ended.
check_variant_order <- function(inputs) {
  pvar <- function(i) inputs[[i]]$files$variants
  keys <- lapply(inputs, function(x) {
    chrom <- as.character(x$tables$variants$CHROM)
    names <- unique(chrom)
    chromosome_key(names)[match(chrom, names)]
  })
  if (all(lengths(keys) == 0L)) abort_input("The filesets to join hold no variant.")
  runs <- do.call(rbind, lapply(seq_along(keys), function(i) {
    r <- rle(keys[[i]])
    if (!length(r$values)) return(NULL)
    data.frame(key = r$values, input = i, first = cumsum(r$lengths) - r$lengths + 1L,
               last = cumsum(r$lengths), stringsAsFactors = FALSE)
  }))
  # A chromosome that continues from one input into the next is one run.
  same <- c(FALSE, runs$key[-1L] == runs$key[-nrow(runs)] &
                   runs$input[-1L] != runs$input[-nrow(runs)])
  for (j in which(same)) {
    prev <- inputs[[runs$input[j - 1L]]]$tables$variants
    this <- inputs[[runs$input[j]]]$tables$variants
    last_pos <- prev$POS[runs$last[j - 1L]]
    first_pos <- this$POS[runs$first[j]]
    if (first_pos < last_pos)
      abort_input(sprintf(paste("'%s' does not follow '%s': its first variant of chromosome '%s'",
                                "('%s', position %d) comes before the last one of '%s' ('%s',",
                                "position %d). Give the filesets in variant order, without overlaps."),
                          pvar(runs$input[j]), pvar(runs$input[j - 1L]), this$CHROM[runs$first[j]],
                          this$ID[runs$first[j]], first_pos, pvar(runs$input[j - 1L]),
                          prev$ID[runs$last[j - 1L]], last_pos))
  }
  merged <- runs[!same, , drop = FALSE]
  again <- anyDuplicated(merged$key)
  if (again) {
    earlier <- match(merged$key[again], merged$key)
    chrom <- inputs[[merged$input[again]]]$tables$variants$CHROM[merged$first[again]]
    abort_input(sprintf(paste("Chromosome '%s' is split: it is in '%s' and again in '%s' with other",
                              "chromosomes between them. PLINK 2 needs the variants of a chromosome",
                              "together."),
                        chrom, pvar(merged$input[earlier]), pvar(merged$input[again])))
  }
  invisible()
}

# The joined .pvar: the ## lines of every input once, the column line they share
# and their bodies byte for byte. Inputs with other columns (or a .pvar.zst) are
# joined as tables instead.
write_joined_pvar <- function(inputs, part, final_path) {
  headers <- lapply(inputs, function(x) text_table_header(x$files$variants))
  column_lines <- vapply(headers, function(h) paste(h$columns, collapse = "\t"), "")
  plain <- !any(grepl("\\.zst$", vapply(inputs, function(x) x$files$variants, ""))) &&
    all(vapply(headers, function(h) !is.null(h$columns), NA)) &&
    all(column_lines == column_lines[1L])
  if (!plain) {
    tables <- lapply(inputs, function(x) read_pvar_table(x$files$variants))
    columns <- unique(unlist(lapply(tables, names)))
    joined <- do.call(rbind, lapply(tables, function(t) {
      t[setdiff(columns, names(t))] <- NA
      t[columns]
    }))
    attr(joined, "header") <- unique(unlist(lapply(tables, attr, "header")))
    write_pvar_table(joined, part)
    return(invisible())
  }
  meta <- unique(unlist(lapply(headers, `[[`, "meta")))
  con <- file(part, open = "wb")
  on.exit(close(con))
  writeLines(c(meta, paste0("#", column_lines[1L])), con, useBytes = TRUE)
  expected <- sum(nchar(c(meta, column_lines[1L]), type = "bytes") + 1) + 1
  for (i in seq_along(inputs)) {
    source <- file(inputs[[i]]$files$variants, open = "rb")
    seek(source, headers[[i]]$bytes)
    last <- as.raw(10L)
    repeat {
      chunk <- readBin(source, "raw", 2^24)
      if (!length(chunk)) break
      writeBin(chunk, con)
      expected <- expected + length(chunk)
      last <- chunk[length(chunk)]
    }
    close(source)
    if (last != as.raw(10L)) {
      writeBin(as.raw(10L), con)
      expected <- expected + 1
    }
  }
  close(con)
  on.exit()
  if (!isTRUE(file.size(part) == expected))
    abort_file_system(sprintf("Fail to write '%s': the file is incomplete.", final_path))
  invisible()
}

copy_file_bytes <- function(from, part, final_path) {
  if (!isTRUE(file.copy(from, part, overwrite = TRUE)) ||
      !isTRUE(file.size(part) == file.size(from)))
    abort_file_system(sprintf("Fail to write '%s'.", final_path))
  invisible()
}
