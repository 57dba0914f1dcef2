#' Export genotypes from a container back to a PGEN fileset
#'
#' Reads the genotypes that [pgen_import()] stored in a container (the 2-bit
#' planes of `genotype/data`, the plane counts of `genotype/@data`, and the
#' sample and variant annotations) and writes them as a PLINK 2 fileset
#' (`.pgen`, `.pvar`, `.psam`) through the korvane writer, a block of variants
#' at a time, so memory stays bounded whatever the size of the container.
#'
#' Every call is rebuilt from its planes: plane `p` holds bits `2p` and `2p + 1`
#' of each allele index, and a slot whose planes read as a value not below the
#' variant's allele count is a missing allele. Where the container stores
#' phase, the fileset is phased and every stored phase flag is written back.
#' The sample and variant tables are written whole: FID, IID, PAT, MAT, SEX and
#' the phenotypes; QUAL, FILTER, INFO, CM and the `##` header lines. A
#' container without these nodes (from an earlier import) is exported as before.
#'
#' @param container Path of a container file written by [pgen_import()].
#' @param prefix Path prefix of the fileset to write; a prefix ending in
#'   `.pgen` is taken without it.
#' @param block_size Number of variants read and written at a time; `NA` picks
#'   about a million plane values (2-bit slots) per block.
#' @param progress Whether to show a progress bar.
#' @param overwrite If `FALSE` (the default), an existing `.pgen`, `.pvar` or
#'   `.psam` of the prefix is an error; if `TRUE`, the existing fileset is
#'   replaced once the new one is complete (written under temporary names and
#'   renamed into place, as in [write_pgen()]).
#' @param compact Whether records may store their genotype codes as differences
#'   from an earlier variant's where that is smaller; see [pgen_writer_open()].
#' @return Invisibly, the counts of [pgen_writer_close()].
#' @seealso [pgen_import()], [write_pgen()].
#' @export
pgen_export <- function(container, prefix, block_size = NA, progress = interactive(),
                        overwrite = FALSE, compact = TRUE) {
  if (!is.character(container) || length(container) != 1L || is.na(container) ||
      !file.exists(container))
    stop("'container' should be the path of an existing container file.", call. = FALSE)
  if (!is.character(prefix) || length(prefix) != 1L || is.na(prefix) || !nzchar(prefix))
    stop("'prefix' should be a single path prefix.", call. = FALSE)
  container <- path.expand(container)
  file <- arxlib::arx_open(container, readonly = TRUE)
  on.exit(arxlib::arx_close(file))
  stored <- read_stored_genotypes(file, container)
  n_samples <- length(stored$samples)
  n_variants <- length(stored$planes)
  tables <- stored_tables(file, stored)
  pvar_body <- pvar_body_lines(tables$variants, n_variants)
  samples <- check_sample_ids(tables$samples, n_samples)
  phased <- arxlib::arx_exists(file, "phase/@stored")
  allele_counts <- attr(pvar_body, "allele_counts")
  # Blocks of about 2^20 plane values (256 KiB packed): the planes, and the phase
  # flags of a phased container, are read natively into one buffer each, as stored,
  # and rebuilt and written without passing through R.
  block_size <- variant_block_size(block_size, n_samples * max(1L, stored$planes), n_variants,
                                   bytes = 2^20)

  slots <- 2 * n_samples
  plane_start <- c(0, cumsum(as.numeric(stored$planes)))  # planes before each variant
  root <- arxlib::arx_root(file)
  counts <- write_fileset(prefix, samples, pvar_body, phased = phased,
                          block_size = block_size, progress = progress, overwrite = overwrite,
                          compact = compact,
                          function(writer, first, last, whole) {
    if (phased)
      .Call(korvane_write_phased_container_block, writer$ptr, root, plane_start[first] * slots,
            (first - 1) * n_samples, stored$planes[first:last], allele_counts[first:last])
    else
      .Call(korvane_write_container_block, writer$ptr, root, plane_start[first] * slots,
            stored$planes[first:last], allele_counts[first:last])
  })
  invisible(counts)
}

# Nodes and annotations of an imported container, checked against each other.
read_stored_genotypes <- function(file, container) {
  needed <- c("genotype/data", "genotype/@data", "sample.id", "variant.id", "chromosome",
              "position", "allele")
  for (node in needed)
    if (!arxlib::arx_exists(file, node))
      stop(sprintf("'%s' has no node '%s'; was it written by pgen_import()?", container, node),
           call. = FALSE)
  if (arxlib::arx_type(file, "genotype/data") != "bit2")
    stop(sprintf("'%s': 'genotype/data' should hold 2-bit values.", container), call. = FALSE)
  planes <- arxlib::arx_read(file, "genotype/@data")
  samples <- arxlib::arx_read(file, "sample.id")
  allele_text <- arxlib::arx_read(file, "allele")
  alleles <- strsplit(allele_text, ",", fixed = TRUE)
  variants <- data.frame(chrom = arxlib::arx_read(file, "chromosome"),
                         pos = arxlib::arx_read(file, "position"),
                         id = arxlib::arx_read(file, "variant.id"), stringsAsFactors = FALSE)
  inconsistent <- function(what)
    stop(sprintf("'%s' is inconsistent: %s.", container, what), call. = FALSE)
  if (nrow(variants) != length(planes) || length(alleles) != length(planes))
    inconsistent(sprintf("%d plane counts for %d variant annotations", length(planes),
                         nrow(variants)))
  if (!length(planes))
    stop(sprintf(paste("'%s' holds no variant (an import of count = 0 makes such a container),",
                       "and PLINK 2 cannot read a PGEN fileset without variants."), container),
         call. = FALSE)
  variants$ref <- sub(",.*$", "", allele_text)
  variants$alt <- ifelse(grepl(",", allele_text, fixed = TRUE),
                         sub("^[^,]*,", "", allele_text), ".")
  # The import stores floor(A / 4) + 1 planes for A alleles (one more on the last
  # variant of a run with an odd sample count).
  needed_planes <- lengths(alleles) %/% 4L + 1L
  short <- which(planes < needed_planes)
  if (length(short))
    inconsistent(sprintf("variant %d has %d alleles but %d planes", short[1L],
                         length(alleles[[short[1L]]]), planes[short[1L]]))
  expected <- 2 * length(samples) * sum(as.numeric(planes))
  found <- arxlib::arx_length(file, "genotype/data")
  if (found != expected)
    inconsistent(sprintf("the plane counts add up to %.0f genotype values, but %.0f are stored",
                         expected, found))
  list(samples = samples, planes = planes, variants = variants, allele_counts = lengths(alleles))
}
