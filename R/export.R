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
#' Where it stores dosages, they are written back as dosage tracks: the
#' `.pgen` of a dosage file imported and exported with the same `compact`
#' setting as it was written is the same file byte for byte (a variant with
#' dosages is written without the phase of its hardcalls).
#' The sample and variant tables are written whole: FID, IID, PAT, MAT, SEX and
#' the phenotypes; QUAL, FILTER, INFO, CM and the `##` header lines. A
#' container without these nodes (from an earlier import) is exported as before.
#'
#' @param container Path of a container file written by [pgen_import()].
#' @param prefix Path prefix of the fileset to write; a prefix ending in
#'   `.pgen` is taken without it.
#' @param block_size Number of variants read and written at a time; `NA` picks
#'   about a million plane values (2-bit slots) per block.
#' @param progress `TRUE` to show a progress bar on the console, `FALSE` for none,
#'   or a connection open for writing that receives the progress lines (the bar of
#'   [pgen_import()]).
#' @param overwrite If `FALSE` (the default), an existing `.pgen`, `.pvar` or
#'   `.psam` of the prefix is an error; if `TRUE`, the existing fileset is
#'   replaced as a unit once the new one is complete, as in [write_pgen()]. The
#'   container itself is never a file of the fileset.
#' @param compact Whether records may store their genotype codes as differences
#'   from an earlier variant's where that is smaller; see [pgen_writer_open()].
#' @return Invisibly, the counts of [pgen_writer_close()].
#' @seealso [pgen_import()], [write_pgen()].
#' @export
pgen_export <- function(container, prefix, block_size = NA, progress = interactive(),
                        overwrite = FALSE, compact = TRUE) {
  reading_container(container, export_container(container, prefix, block_size, progress,
                                                 overwrite, compact))
}

export_container <- function(container, prefix, block_size, progress, overwrite, compact) {
  container <- existing_container(container, "container")
  if (!is.character(prefix) || length(prefix) != 1L || is.na(prefix) || !nzchar(prefix))
    abort_input("'prefix' should be a single path prefix.")
  if (resolved_path(container) %in% resolved_path(fileset_paths(prefix)))
    stop(korvane_condition("input", sprintf(
      "'%s' is one of the files of the fileset it would be exported to.", container)))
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
  dosage_counts <- stored_dosage_counts(file, container, n_variants)
  # Blocks of about 2^20 plane values (256 KiB packed): the planes, and the phase
  # flags of a phased container, are read natively into one buffer each, as stored,
  # and rebuilt and written without passing through R.
  block_size <- variant_block_size(block_size, n_samples * max(1L, stored$planes), n_variants,
                                   bytes = 2^20)

  plane_start <- c(0, cumsum(as.numeric(stored$planes)))  # planes before each variant
  # Variants with dosages and dosage units before each variant.
  carrier_start <- c(0, cumsum(as.numeric(dosage_counts > 0L)))
  unit_start <- c(0, cumsum(as.numeric(dosage_counts)))
  root <- arxlib::arx_root(file)
  counts <- write_fileset(prefix, samples, pvar_body, phased = phased,
                          block_size = block_size, progress = progress, overwrite = overwrite,
                          compact = compact, dosage = !is.null(dosage_counts),
                          function(writer, first, last, whole) {
    # A failed record write names the variant and the system's reason.
    if (is.null(dosage_counts)) {
      with_writer_failure(writer, .Call(korvane_write_container_block, writer$ptr, root,
            plane_values(n_samples, plane_start[first]), if (phased) (first - 1) * n_samples,
            stored$planes[first:last], allele_counts[first:last]))
    } else {
      with_writer_failure(writer, .Call(korvane_write_container_dosage_block, writer$ptr, root,
            plane_values(n_samples, plane_start[first]), if (phased) (first - 1) * n_samples,
            stored$planes[first:last], allele_counts[first:last], dosage_counts[first:last],
            n_samples * carrier_start[first], 2 * unit_start[first]))
    }
  })
  invisible(counts)
}

# A path with every link resolved, also the last one, for a file that exists;
# otherwise absolute, with the links of its directory resolved.
resolved_path <- function(path) {
  ifelse(file.exists(path), normalizePath(path, mustWork = FALSE),
         file.path(normalizePath(dirname(path), mustWork = FALSE), basename(path)))
}
