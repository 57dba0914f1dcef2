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
#' first seen) and the bodies as they are: a `.pvar` as PLINK 2 writes it is
#' read as text, not as a table, and a line of it without the fields its header
#' names or with a position that is not a whole number is refused as damaged.
#' Inputs whose columns differ (or a `.pvar.zst`) are joined as tables.
#'
#' @param prefixes Prefixes of the filesets to join, in variant order.
#' @param prefix Prefix of the fileset to write.
#' @param overwrite Replace an existing fileset at `prefix`.
#' @param progress `TRUE` (the console), `FALSE` or a connection open for
#'   writing, as in [write_pgen()].
#' @return Invisibly, the named counts `variants`, `samples` and `reencoded`
#'   (records written anew).
#' @examples
#' dir <- tempfile(); dir.create(dir)
#' g <- matrix(c(0L, 1L, 2L, 1L), 2, 2)
#' for (chrom in 1:2)
#'   write_pgen(file.path(dir, chrom), g,
#'              data.frame(chrom = chrom, pos = 1:2, id = paste0(chrom, ":", 1:2),
#'                         ref = "A", alt = "C"), samples = c("s1", "s2"),
#'              progress = FALSE)
#' pgen_concat(file.path(dir, 1:2), file.path(dir, "all"), progress = FALSE)
#' read_pvar_table(file.path(dir, "all.pvar"))
#' @export
pgen_concat <- function(prefixes, prefix, overwrite = FALSE, progress = TRUE) {
  if (!is.character(prefixes) || !length(prefixes) || anyNA(prefixes) || !all(nzchar(prefixes)))
    abort_input("'prefixes' should be the prefixes of the filesets to join.")
  if (!is.character(prefix) || length(prefix) != 1L || is.na(prefix) || !nzchar(prefix))
    abort_input("'prefix' should be the path of the fileset to write, without extension.")
  if (!is.logical(overwrite) || length(overwrite) != 1L || is.na(overwrite))
    abort_input("'overwrite' should be TRUE or FALSE.")
  target <- progress_target(progress)

  inputs <- lapply(prefixes, concat_input)
  check_same_samples(inputs)
  check_variant_order(inputs)

  target <- fileset_target(prefix, overwrite)
  paths <- target$paths
  prefix <- target$prefix
  parts <- target$parts
  handed_over <- FALSE
  on.exit(if (!handed_over) unlink(parts))

  n_variants <- sum(vapply(inputs, function(x) length(x$allele_counts), 0))
  reporter <- .Call(korvane_progress_start, n_variants, target$connection, target$console)
  counts <- publish_result(.Call(
    korvane_concat_pgen, vapply(inputs, function(x) x$files$genotypes, ""),
    lapply(inputs, function(x) pmax(x$allele_counts, 2L)),
    nrow(inputs[[1L]]$samples), parts[1L], paths[1L], reporter,
    lapply(inputs, function(x) x$variant_ids)))
  write_joined_pvar(inputs, parts[2L], paths[2L])
  copy_file_bytes(inputs[[1L]]$files$samples, parts[3L], paths[3L])

  asides <- sub("\\.part$", ".old", parts)
  handed_over <- TRUE
  publish_result(.Call(korvane_publish_fileset, dirname(prefix), basename(prefix),
                       basename(parts), basename(paths), basename(asides), overwrite,
                       publish_wait_seconds))
  invisible(c(variants = counts[1L], samples = nrow(inputs[[1L]]$samples),
              reencoded = counts[2L]))
}

# What the join needs of an input fileset: its files, sample table, the allele
# count of each variant, the runs of its chromosomes (chromosome_runs()) and where
# its variant IDs are, for the message of a damaged record. A .pvar as PLINK 2
# writes it (tab-separated, its header naming the columns) is scanned natively as
# text (its IDs are read from it on such an error); any other is read as a table.
concat_input <- function(prefix) {
  files <- source_fileset_paths(prefix)
  if (files$plink1)
    abort_input(sprintf("pgen_concat() joins PLINK 2 filesets; '%s' is a PLINK 1 fileset.",
                        files$genotypes))
  header <- if (!grepl("\\.zst$", files$variants)) text_table_header(files$variants)
  fields <- scanned_fields(header)
  samples <- read_psam_table(files$samples)
  if (!is.null(fields)) {
    scan <- .Call(korvane_scan_pvar, files$variants, 0, fields)
    header$bytes <- scan[[9L]]  # counted in the file: lines read as text lose a CR
    allele_counts <- scan[[1L]]
    variant_ids <- if (fields[4L] >= 0L) list(files$variants, header$bytes, fields[4L])
    runs <- data.frame(chrom = scan[[2L]], first = scan[[3L]], last = scan[[4L]],
                       first_pos = scan[[5L]], last_pos = scan[[6L]], first_id = scan[[7L]],
                       last_id = scan[[8L]], stringsAsFactors = FALSE)
  } else {
    tables <- read_source_tables(files)
    allele_counts <- tables$allele_counts
    runs <- chromosome_runs(tables$variants)
    variant_ids <- as.character(tables$variants$ID)
  }
  check_genotype_file(files, nrow(samples), length(allele_counts))
  list(files = files, header = header, samples = samples, allele_counts = allele_counts,
       runs = runs, scanned = !is.null(fields), variant_ids = variant_ids)
}

# The 0-based fields c(count, CHROM, POS, ID (-1: none), ALT) of a .pvar body
# the native scan reads, or NULL where the file is not laid out for it.
scanned_fields <- function(header) {
  if (is.null(header) || is.null(header$columns) || (header$has_body && header$sep != "\t"))
    return(NULL)
  columns <- standard_names(header$columns, pvar_columns)
  if (columns[1L] != "CHROM" || !all(c("POS", "ID", "REF", "ALT") %in% columns)) return(NULL)
  as.integer(c(length(columns), match(c("CHROM", "POS", "ID", "ALT"), columns) - 1L))
}

# Consecutive variants of one chromosome in a variant table: the chromosome,
# first and last rows, their positions and IDs.
chromosome_runs <- function(variants) {
  chrom <- as.character(variants$CHROM)
  r <- rle(chrom)
  last <- cumsum(r$lengths)
  first <- last - r$lengths + 1L
  data.frame(chrom = r$values, first = first, last = last, first_pos = variants$POS[first],
             last_pos = variants$POS[last], first_id = as.character(variants$ID[first]),
             last_id = as.character(variants$ID[last]), stringsAsFactors = FALSE)
}

check_same_samples <- function(inputs) {
  first <- inputs[[1L]]$samples
  for (x in inputs[-1L]) {
    if (!identical(x$samples, first))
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
  runs <- do.call(rbind, lapply(seq_along(inputs), function(i)
    if (nrow(inputs[[i]]$runs)) cbind(inputs[[i]]$runs, input = i)))
  if (is.null(runs)) abort_input("The filesets to join hold no variant.")
  runs$key <- chromosome_key(runs$chrom)
  # Names of one chromosome next to each other in an input ("chr1", "1") are one run.
  n <- nrow(runs)
  within <- c(FALSE, runs$key[-1L] == runs$key[-n] & runs$input[-1L] == runs$input[-n])
  if (any(within)) {
    ends <- c(which(!within)[-1L] - 1L, n)
    starts <- runs[!within, , drop = FALSE]
    starts[c("last", "last_pos", "last_id")] <- runs[ends, c("last", "last_pos", "last_id")]
    runs <- starts
    n <- nrow(runs)
  }
  # A chromosome that continues from one input into the next is one run.
  same <- c(FALSE, runs$key[-1L] == runs$key[-n] & runs$input[-1L] != runs$input[-n])
  for (j in which(same)) {
    if (runs$first_pos[j] < runs$last_pos[j - 1L])
      abort_input(sprintf(paste("'%s' does not follow '%s': its first variant of chromosome '%s'",
                                "('%s', position %.0f) comes before the last one of '%s' ('%s',",
                                "position %.0f). Give the filesets in variant order, without overlaps."),
                          pvar(runs$input[j]), pvar(runs$input[j - 1L]), runs$chrom[j],
                          runs$first_id[j], runs$first_pos[j], pvar(runs$input[j - 1L]),
                          runs$last_id[j - 1L], runs$last_pos[j - 1L]))
  }
  merged <- runs[!same, , drop = FALSE]
  again <- anyDuplicated(merged$key)
  if (again) {
    earlier <- match(merged$key[again], merged$key)
    abort_input(sprintf(paste("Chromosome '%s' is split: it is in '%s' and again in '%s' with other",
                              "chromosomes between them. PLINK 2 needs the variants of a chromosome",
                              "together."),
                        merged$chrom[again], pvar(merged$input[earlier]), pvar(merged$input[again])))
  }
  invisible()
}

# The joined .pvar: the ## lines of every input once, the column line they share
# and their bodies byte for byte. Inputs with other columns (or a .pvar.zst) are
# joined as tables instead.
write_joined_pvar <- function(inputs, part, final_path) {
  headers <- lapply(inputs, `[[`, "header")
  column_lines <- vapply(headers, function(h) paste(h$columns, collapse = "\t"), "")
  if (all(vapply(inputs, `[[`, NA, "scanned")) && all(column_lines == column_lines[1L])) {
    meta <- unique(unlist(lapply(headers, `[[`, "meta")))
    .Call(korvane_write_joined_pvar, paste0(c(meta, paste0("#", column_lines[1L])), "\n",
                                            collapse = ""),
          vapply(inputs, function(x) x$files$variants, ""),
          vapply(headers, function(h) as.numeric(h$bytes), 0), part, final_path)
    return(invisible())
  }
  tables <- lapply(inputs, function(x) read_pvar_table(x$files$variants))
  columns <- unique(unlist(lapply(tables, names)))
  joined <- do.call(rbind, lapply(tables, function(t) {
    t[setdiff(columns, names(t))] <- NA
    t[columns]
  }))
  attr(joined, "header") <- unique(unlist(lapply(tables, attr, "header")))
  write_pvar_table(joined, part)
  invisible()
}

copy_file_bytes <- function(from, part, final_path) {
  if (!isTRUE(file.copy(from, part, overwrite = TRUE)) ||
      !isTRUE(file.size(part) == file.size(from)))
    abort_file_system(sprintf("Fail to write '%s'.", final_path))
  invisible()
}
