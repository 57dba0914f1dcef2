#' Read the genotypes of an ARX container into R
#'
#' Reads the calls that [pgen_import()] stored in a container, with their phase
#' and the variant and sample tables, in the structure [read_pgen()] returns:
#' `do.call(write_pgen, c(list(prefix), x))` writes them back as a fileset.
#'
#' Only the planes of the selected variants are read from the container, a run
#' of consecutive variants at a time.
#'
#' @param path Path of a container file written by [pgen_import()].
#' @param variants `NULL` for every variant, or the variants to read: indices
#'   (counting from 1) or IDs, in the order wanted.
#' @param samples `NULL` for every sample, or the samples to read: indices or
#'   IIDs, in the order wanted.
#' @param dosage If `TRUE`, return the number of copies of the alternate
#'   allele of each call (0, 1, 2, `NA` missing) instead of the alleles;
#'   every selected variant must then be biallelic.
#' @return A list of `genotype` (an integer array `2 x samples x variants` of
#'   allele indices, `NA` missing; with `dosage = TRUE` an integer matrix
#'   `samples x variants`), `phase` (`NULL` where the container stores no phase
#'   or with `dosage = TRUE`, else a logical matrix `samples x variants`,
#'   `TRUE` where a heterozygous call is phased), `variants` and `samples`
#'   (the tables, as [read_pvar_table()] and [read_psam_table()] return them).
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
#' identical(x$genotype, genotype)
#' x$phase
#' read_container(container, variants = "v1", samples = c(3, 1))$genotype
#' @export
read_container <- function(path, variants = NULL, samples = NULL, dosage = FALSE) {
  if (!is.character(path) || length(path) != 1L || is.na(path) || !file.exists(path))
    stop("'path' should be the path of an existing container file.", call. = FALSE)
  path <- path.expand(path)
  file <- arxlib::arx_open(path, readonly = TRUE)
  on.exit(arxlib::arx_close(file))
  stored <- read_stored_genotypes(file, path)
  n <- length(stored$samples)
  ids <- stored$variants$id
  variant_index <- selected_rows(variants, if (is.character(variants)) ids else length(ids),
                                 "variants", "ID", path)
  sample_index <- selected_rows(samples, if (is.character(samples)) stored$samples else n,
                                "samples", "IID", path)
  if (is.null(variant_index)) variant_index <- seq_along(ids)
  allele_counts <- stored$allele_counts[variant_index]
  if (isTRUE(dosage)) {
    multi <- which(allele_counts > 2L)
    if (length(multi))
      stop(sprintf(paste("Variant '%s' has more than two alleles (%d selected variants have);",
                         "dosage = TRUE reads biallelic variants only."),
                   ids[variant_index[multi[1L]]], length(multi)), call. = FALSE)
  }
  phased <- arxlib::arx_exists(file, "phase/@stored") && !isTRUE(dosage)
  selected <- if (is.null(sample_index)) NULL else sample_index - 1L
  n_selected <- if (is.null(sample_index)) n else length(sample_index)
  genotype <- array(NA_integer_, c(2L, n_selected, length(variant_index)))
  phase <- if (phased) matrix(FALSE, n_selected, length(variant_index))
  plane_start <- c(0, cumsum(as.numeric(stored$planes)))
  slots <- 2 * n
  # Runs of consecutive variants, each read with one range per node, in pieces
  # of about 2^20 plane values.
  run_ends <- c(which(diff(variant_index) != 1L), length(variant_index))
  run_starts <- c(1L, run_ends[-length(run_ends)] + 1L)
  per_piece <- max(1L, as.integer(2^20 %/% (slots * max(stored$planes))))
  for (r in seq_along(run_starts)) {
    for (from in seq(run_starts[r], run_ends[r], by = per_piece)) {
      to <- min(from + per_piece - 1L, run_ends[r])
      first <- variant_index[from]
      last <- variant_index[to]
      values <- arxlib::arx_read(file, "genotype/data", start = plane_start[first] * slots + 1,
                                 count = (plane_start[last + 1L] - plane_start[first]) * slots)
      flags <- if (phased) arxlib::arx_read(file, "phase/data", start = (first - 1) * n + 1,
                                            count = (last - first + 1) * n)
      # Written into `genotype` in place: the array is this call's own.
      .Call(korvane_calls_from_planes, genotype, from - 1L, values, stored$planes[first:last],
            stored$allele_counts[first:last], n, selected, flags)
      if (phased) {
        dim(flags) <- c(n, last - first + 1L)
        phase[, from:to] <- if (is.null(sample_index)) flags != 0L
                            else flags[sample_index, , drop = FALSE] != 0L
      }
    }
  }
  tables <- stored_tables(file, stored, variant_index, sample_index)
  if (isTRUE(dosage)) {
    genotype <- alt_copies(genotype)
    phase <- NULL
  }
  list(genotype = genotype, phase = phase, variants = tables$variants, samples = tables$samples)
}

# Copies of allele 1 of each call of a 2 x samples x variants array, NA where an
# allele is missing. Runs block by block in the caller's memory only.
alt_copies <- function(genotype) {
  d <- dim(genotype)
  copies <- genotype[1L, , , drop = TRUE] + genotype[2L, , , drop = TRUE]
  dim(copies) <- d[2:3]
  copies
}

# The variant and sample tables of a container, for the selected rows (NULL:
# every row), as read_pvar_table() and read_psam_table() return them.
stored_tables <- function(file, stored, variant_index = NULL, sample_index = NULL) {
  read_rows <- function(node, rows, total) {
    if (is.null(rows)) return(arxlib::arx_read(file, node))
    if (!length(rows)) return(character())
    low <- min(rows)
    arxlib::arx_read(file, node, start = low, count = max(rows) - low + 1)[rows - low + 1L]
  }
  pick <- function(x, rows) if (is.null(rows)) x else x[rows]
  v <- stored$variants
  variants <- data.frame(CHROM = pick(v$chrom, variant_index), POS = pick(v$pos, variant_index),
                         ID = pick(v$id, variant_index), REF = pick(v$ref, variant_index),
                         ALT = pick(v$alt, variant_index), stringsAsFactors = FALSE)
  for (column in names(variant_nodes)) {
    node <- variant_nodes[[column]]
    if (!arxlib::arx_exists(file, node)) next
    x <- read_rows(node, variant_index)
    variants[[column]] <- if (column == "CM") as.numeric(x) else x
  }
  if (arxlib::arx_exists(file, "variant.header"))
    attr(variants, "header") <- arxlib::arx_read(file, "variant.header")

  samples <- data.frame(IID = pick(stored$samples, sample_index), stringsAsFactors = FALSE)
  for (column in names(sample_nodes)) {
    node <- sample_nodes[[column]]
    if (arxlib::arx_exists(file, node)) samples[[column]] <- pick(arxlib::arx_read(file, node),
                                                                  sample_index)
  }
  if (!is.null(samples$SEX)) samples$SEX <- as_number_column(samples$SEX)
  if (arxlib::arx_exists(file, "phenotype/@name")) {
    names <- arxlib::arx_read(file, "phenotype/@name")
    for (k in seq_along(names))
      samples[[names[k]]] <- as_number_column(pick(arxlib::arx_read(file, sprintf("phenotype/%d", k)),
                                                   sample_index))
  }
  samples <- samples[c(intersect(c("FID", "IID", "PAT", "MAT", "SEX"), names(samples)),
                       setdiff(names(samples), c("FID", "IID", "PAT", "MAT", "SEX")))]
  list(variants = variants, samples = samples)
}
