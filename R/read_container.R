#' Read the genotypes of an ARX container into R
#'
#' Reads the calls that [pgen_import()] stored in a container, with their phase
#' and the variant and sample tables, in the structure [read_pgen()] returns:
#' `do.call(write_pgen, c(list(prefix), x))` writes them back as a fileset.
#'
#' The planes of the selected variants are read from the container packed, as
#' stored, about 1 MiB at a time, and rebuilt natively into the result: memory
#' beyond the result stays flat. Variants selected in increasing order share
#' reads; a selection in another order reads a variant at a time.
#'
#' The containers of an import split into jobs (`start` and `count` of
#' [pgen_import()]) are read together as one: `path` lists them in variant
#' order, and the result is that of one import of those variants, each
#' container's calls written straight into its columns of the result.
#' `variants` then counts (or names) the variants of all of them, in that order.
#' They must be imports of one source with the same samples whose ranges follow
#' each other without overlap (a gap between them, a job not yet done, is
#' allowed); others are refused with an error of class `korvane_input_error`.
#'
#' @param path Path of a container file written by [pgen_import()], or the
#'   paths of the containers of an import split into jobs, in variant order.
#' @param variants `NULL` for every variant, or the variants to read: indices
#'   (counting from 1) or IDs, in the order wanted.
#' @param samples `NULL` for every sample, or the samples to read, in the
#'   order wanted: indices, IIDs, `"FID_IID"` strings (as PLINK 2 prints a
#'   sample), or a data frame with columns `FID` and `IID`. An IID that occurs
#'   in more than one family is refused, naming the families; an IID is taken
#'   before a `"FID_IID"` string that reads the same. A fileset without FIDs has
#'   every sample in family `"0"`.
#' @param dosage If `TRUE`, return one ALT dosage per sample and variant
#'   instead of the alleles, as [read_pgen()] does: where the container stores
#'   dosages, the stored dosage where the sample has one and the hardcall
#'   elsewhere, in a double matrix; else the copies of the alternate allele
#'   (0, 1, 2) in an integer matrix. `NA` is missing. Every selected variant
#'   must then be biallelic.
#' @param hardcalls With `dosage = TRUE`, `TRUE` returns the hardcalls only, in
#'   an integer matrix, dosages stored or not.
#' @return A list of `genotype` (an integer array `2 x samples x variants` of
#'   allele indices, `NA` missing; with `dosage = TRUE` a matrix
#'   `samples x variants`, double where dosages are stored), `phase` (`NULL` where the container stores no phase
#'   or with `dosage = TRUE`, else a logical matrix `samples x variants`,
#'   `TRUE` where a heterozygous call is phased), `variants` and `samples`
#'   (the tables, as [read_pvar_table()] and [read_psam_table()] return them).
#'
#'   The arrays are named: `dimnames(genotype)` is
#'   `list(NULL, <samples>, <variant IDs>)`, and the matrices (`phase`, `genotype`
#'   with `dosage = TRUE`) have `list(<samples>, <variant IDs>)`. Samples are named
#'   by their IIDs, or all by `"FID_IID"` where an IID occurs in more than one
#'   family among them; variant IDs are those of the file, a missing ID `"."` and
#'   repeated IDs included.
#' @seealso [read_pgen()], [pgen_import()], [write_pgen()].
#' @examples
#' genotype <- array(c(0L, 0L, 0L, 1L, 1L, 0L,
#'                     0L, 2L, NA, NA, 0L, 1L), dim = c(2, 3, 2))
#' phase <- matrix(c(FALSE, FALSE, TRUE, FALSE, FALSE, FALSE), nrow = 3)
#' variants <- data.frame(CHROM = "1", POS = c(100, 200), ID = c("v1", "v2"),
#'                        REF = c("A", "G"), ALT = c("C", "T,A"))
#' prefix <- tempfile("container_example")
#' write_pgen(prefix, genotype, variants, samples = c("s1", "s2", "s3"), phase = phase)
#' container <- paste0(prefix, ".arx")
#' pgen_import(prefix, container, verbose = FALSE)
#' x <- read_container(container)
#' identical(unname(x$genotype), genotype)
#' dimnames(x$genotype)
#' x$phase
#' read_container(container, variants = "v1", samples = c(3, 1))$genotype
#' @export
read_container <- function(path, variants = NULL, samples = NULL, dosage = FALSE,
                           hardcalls = FALSE) {
  if (!isTRUE(hardcalls) && !isFALSE(hardcalls))
    abort_input("'hardcalls' should be TRUE or FALSE.")
  reading_container(path, read_container_pieces(path, variants, samples, dosage,
                                                piece_bytes = 2^20, hardcalls = hardcalls))
}

# read_container() with the packed bytes of planes read at a time as an argument
# (a variant larger than that is read in ranges of samples).
read_container_pieces <- function(path, variants, samples, dosage, piece_bytes,
                                  hardcalls = FALSE) {
  if (!is.character(path) || !length(path))
    abort_input("'path' should be the path of an existing container file, or several.")
  path <- vapply(path, existing_container, "", what = "path", USE.NAMES = FALSE)
  files <- list()
  on.exit(for (file in files) arxlib::arx_close(file))
  for (k in seq_along(path)) files[[k]] <- arxlib::arx_open(path[k], readonly = TRUE)
  parts <- lapply(seq_along(path), function(k) read_stored_genotypes(files[[k]], path[k]))
  if (length(path) > 1L) check_joined_containers(files, parts, path)
  # The containers' variants one after the other; part k holds the joined
  # variants offsets[k] + 1 to offsets[k + 1].
  offsets <- c(0, cumsum(vapply(parts, function(p) as.numeric(length(p$planes)), 0)))
  named <- if (length(path) == 1L) path else paste(path, collapse = "', '")
  ids <- unlist(lapply(parts, function(p) p$variants$id))
  allele_counts <- unlist(lapply(parts, function(p) p$allele_counts))
  stored <- parts[[1L]]
  n <- length(stored$samples)
  variant_index <- selected_rows(variants, if (is.character(variants)) ids else length(ids),
                                 "variants", "ID", named)
  sample_index <- selected_samples(samples, stored$samples,
                                   if (arxlib::arx_exists(files[[1L]], sample_nodes[["FID"]]))
                                     arxlib::arx_read(files[[1L]], sample_nodes[["FID"]]),
                                   named)
  if (is.null(variant_index)) variant_index <- seq_along(ids)
  if (isTRUE(dosage)) {
    multi <- which(allele_counts[variant_index] > 2L)
    if (length(multi))
      abort_input(sprintf(paste("%s has more than two alleles (%d selected variants have);",
                                       "dosage = TRUE reads biallelic variants only."),
                                 numbered_variant(variant_index[multi[1L]], ids[variant_index[multi[1L]]]),
                                 length(multi)))
  }
  # Each container's share of the selection: its own variants and the result
  # columns they fill (NULL where one container fills them all, in order).
  shares <- lapply(seq_along(parts), function(k) {
    columns <- which(variant_index > offsets[k] & variant_index <= offsets[k + 1L])
    list(variants = as.integer(variant_index[columns] - offsets[k]),
         columns = if (length(parts) > 1L) columns)
  })
  dosage_counts <- if (isTRUE(dosage) && !hardcalls)
    lapply(seq_along(parts), function(k)
      stored_dosage_counts(files[[k]], path[k], length(parts[[k]]$planes)))
  stores_dosages <- !is.null(dosage_counts[[1L]])
  phased <- arxlib::arx_exists(files[[1L]], "phase/@stored") && !isTRUE(dosage)
  n_selected <- if (is.null(sample_index)) n else length(sample_index)
  tables <- joined_tables(files, parts, shares, sample_index)
  names <- result_dimnames(tables$samples, tables$variants, pairs = FALSE)
  if (stores_dosages) {
    read_dosages <- function(k, variants, result, first_column)
      .Call(korvane_read_container_dosages, arxlib::arx_root(files[[k]]), result, variants,
            as.integer(parts[[k]]$planes), dosage_counts[[k]], as.integer(n),
            if (!is.null(sample_index)) as.integer(sample_index), as.numeric(piece_bytes),
            first_column)
    if (length(parts) == 1L) {
      # Made and filled natively, then named in place: the matrix is this call's own.
      genotype <- read_dosages(1L, shares[[1L]]$variants, NULL, NULL)
      dimnames(genotype) <- names
    } else {
      # Each container fills its runs of consecutive result columns.
      genotype <- matrix(NA_real_, n_selected, length(variant_index), dimnames = names)
      for (k in seq_along(parts)) {
        columns <- shares[[k]]$columns
        runs <- split(seq_along(columns), cumsum(c(TRUE, diff(columns) != 1L)))
        for (run in runs)
          read_dosages(k, shares[[k]]$variants[run], genotype, columns[run[1L]])
      }
    }
    return(list(genotype = genotype, phase = NULL, variants = tables$variants,
                samples = tables$samples))
  }
  genotype <- if (isTRUE(dosage)) matrix(NA_integer_, n_selected, length(variant_index),
                                         dimnames = names)
              else array(NA_integer_, c(2L, n_selected, length(variant_index)),
                         dimnames = c(list(NULL), names))
  phase <- if (phased) matrix(FALSE, n_selected, length(variant_index), dimnames = names)
  # Runs of consecutive variants are read natively, a piece of packed planes at a
  # time, and rebuilt into `genotype` and `phase` in place: the arrays are this
  # call's own, and each container writes its own columns of them.
  for (k in seq_along(parts))
    if (length(shares[[k]]$variants))
      .Call(korvane_read_container_calls, arxlib::arx_root(files[[k]]), genotype, phase,
            shares[[k]]$variants, as.integer(parts[[k]]$planes),
            as.integer(parts[[k]]$allele_counts), as.integer(n),
            if (!is.null(sample_index)) as.integer(sample_index), as.numeric(piece_bytes),
            shares[[k]]$columns)
  list(genotype = genotype, phase = phase, variants = tables$variants, samples = tables$samples)
}

# The variant table of the selection, in result order, from the containers'
# shares of it, and the sample table (the containers hold the same samples).
joined_tables <- function(files, parts, shares, sample_index) {
  if (length(parts) == 1L)
    return(stored_tables(files[[1L]], parts[[1L]], shares[[1L]]$variants, sample_index))
  pieces <- lapply(seq_along(parts), function(k)
    stored_tables(files[[k]], parts[[k]], shares[[k]]$variants, if (k == 1L) sample_index else 1L))
  variants <- do.call(rbind, lapply(pieces, `[[`, "variants"))
  variants <- variants[order(unlist(lapply(shares, `[[`, "columns"))), , drop = FALSE]
  rownames(variants) <- NULL
  attr(variants, "header") <- attr(pieces[[1L]]$variants, "header")
  list(variants = variants, samples = pieces[[1L]]$samples)
}

# Containers read as one: imports of consecutive ranges of one source (in the
# order given, none overlapping the next), with the same samples and the same
# tracks. Gaps between the ranges are allowed: the jobs read so far.
check_joined_containers <- function(files, parts, path) {
  ranges <- vapply(seq_along(files), function(k) {
    if (!arxlib::arx_exists(files[[k]], "variant.range"))
      abort_input(sprintf(paste("'%s' records no range of imported variants (an import of an",
                                "older korvane); import it again to read it with other containers."),
                          path[k]))
    as.numeric(arxlib::arx_read(files[[k]], "variant.range"))
  }, numeric(3))
  fids <- function(k) if (arxlib::arx_exists(files[[k]], sample_nodes[["FID"]]))
    arxlib::arx_read(files[[k]], sample_nodes[["FID"]])
  tracks <- function(k) c(phase = arxlib::arx_exists(files[[k]], "phase/@stored"),
                          dosage = arxlib::arx_exists(files[[k]], "dosage/@count"))
  columns <- function(k) if (arxlib::arx_exists(files[[k]], "variant.column/@name"))
    arxlib::arx_read(files[[k]], "variant.column/@name")
  span <- function(k) sprintf("'%s' (variants %.0f to %.0f of its source)", path[k],
                              ranges[1L, k], ranges[1L, k] + ranges[2L, k] - 1)
  for (k in seq_along(files)[-1L]) {
    if (!identical(parts[[k]]$samples, parts[[1L]]$samples) || !identical(fids(k), fids(1L)))
      abort_input(sprintf(paste("'%s' holds other samples than '%s'; containers read together",
                                "should hold the same samples."), path[k], path[1L]))
    if (ranges[3L, k] != ranges[3L, 1L] || !identical(tracks(k), tracks(1L)) ||
        !identical(columns(k), columns(1L)) || !identical(sort(names_of_variant_nodes(files[[k]])),
                                                          sort(names_of_variant_nodes(files[[1L]]))))
      abort_input(sprintf(paste("'%s' and '%s' are not imports of one source: their sources",
                                "differ in variants, tracks or table columns."), path[1L], path[k]))
    previous_end <- ranges[1L, k - 1L] + ranges[2L, k - 1L]
    if (ranges[1L, k] < ranges[1L, k - 1L])
      abort_input(sprintf("%s comes before %s; list the containers in variant order.",
                          span(k), span(k - 1L)))
    if (ranges[1L, k] < previous_end)
      abort_input(sprintf("%s overlaps %s; containers read together should hold separate ranges.",
                          span(k), span(k - 1L)))
  }
}

# The optional variant columns a container keeps as nodes of their own.
names_of_variant_nodes <- function(file)
  names(variant_nodes)[vapply(variant_nodes, function(node) arxlib::arx_exists(file, node), TRUE)]
