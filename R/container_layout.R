# The container layout of an import: the nodes pgen_import() writes and
# pgen_export() and read_container() read back. The genotypes are 2-bit planes
# whose layout (plane counts, the filler plane, the order of a call's two indices)
# is the native one of container/plane_layout.h; the tables are text nodes.

# Values of `planes` planes of the calls of n_samples samples: two slots a sample.
plane_values <- function(n_samples, planes) 2 * n_samples * planes

# The path of an existing container file, given as the argument `what`.
existing_container <- function(path, what) {
  if (!is.character(path) || length(path) != 1L || is.na(path) || !file.exists(path))
    abort_input(sprintf("'%s' should be the path of an existing container file.", what))
  path.expand(path)
}

# Evaluates `expr`, which reads the container `path`: an error of the container
# library (a file it cannot open, a node it cannot list or read, as a damaged
# file gives) is raised again as a damaged or unreadable source, its text kept.
reading_container <- function(path, expr) {
  container_library <- asNamespace("arxlib")
  withCallingHandlers(expr, error = function(e) {
    if (inherits(e, "korvane_error")) return()
    for (i in rev(seq_len(sys.nframe())))
      if (identical(environment(sys.function(i)), container_library))
        abort_damaged_source(sprintf("Cannot read the container '%s': %s", path,
                                     conditionMessage(e)))
  })
}

add_annotation <- function(file, path, type, values) {
  arxlib::arx_add_node(file, path, type, length = length(values))
  if (length(values)) arxlib::arx_append(file, path, values)
}

# The three genotype nodes, their chunks sized by the values an import of
# `variants` variants of n_samples samples stores (a variant has one plane or more).
add_genotype_nodes <- function(file, n_samples, variants) {
  calls <- as.numeric(n_samples) * variants
  arxlib::arx_add_node(file, "genotype/data", "bit2", length = plane_values(n_samples, variants))
  arxlib::arx_add_node(file, "genotype/@data", "uint8", length = variants)
  arxlib::arx_add_node(file, "phase/data", "bit1", length = calls)
}

# The dosages of an imputed fileset, beside the hardcall planes: per variant its
# number of samples with a dosage in "dosage/@count"; for each variant with any,
# one flag per sample in "dosage/carrier" (1: the sample has a dosage) and the
# 16-bit units (1/16384) of those samples, in sample order and two bytes each
# (little-endian), in "dosage/data". Returns the dosage counts, or NULL where the
# container stores no dosages.
stored_dosage_counts <- function(file, container, n_variants) {
  if (!arxlib::arx_exists(file, "dosage/@count")) return(NULL)
  counts <- arxlib::arx_read(file, "dosage/@count")
  if (length(counts) != n_variants ||
      arxlib::arx_length(file, "dosage/data") != 2 * sum(as.numeric(counts)))
    abort_damaged_source(sprintf("'%s' is inconsistent: its dosage counts do not match its dosages.",
                                 container))
  counts
}

# The sample and variant tables as the container keeps them: IDs, chromosomes,
# positions and alleles ("REF,ALT1,ALT2,...") as nodes of their own, the other
# columns as text.
store_tables <- function(file, samples, variants) {
  add_annotation(file, "sample.id", "string", samples$IID)
  add_annotation(file, "variant.id", "string", variants$ID)
  add_annotation(file, "chromosome", "string", variants$CHROM)
  add_annotation(file, "position", "int32", variants$POS)
  add_annotation(file, "allele", "string", allele_text(variants$REF, variants$ALT))
  store_table_columns(file, samples, variants)
}

# "REF,ALT", or REF alone where there is no ALT (".").
allele_text <- function(ref, alt) {
  text <- paste(ref, alt, sep = ",")
  none <- alt == "."
  text[which(none)] <- ref[which(none)]
  text[is.na(none)] <- NA_character_
  text
}

# The table columns beyond the IDs, chromosomes, positions and alleles, as text
# nodes: FID, PAT, MAT, SEX and the phenotypes of the samples; QUAL, FILTER, INFO,
# CM, the other columns and the "##" lines of the variants. pgen_export() writes
# them back.
store_table_columns <- function(file, samples, variants) {
  as_text <- function(x) ifelse(is.na(x), "NA", as.character(x))
  for (column in names(sample_nodes))
    if (column %in% names(samples))
      add_annotation(file, sample_nodes[[column]], "string", as_text(samples[[column]]))
  # Phenotypes and extra variant columns keep their R types beside their text.
  add_columns <- function(group, table, names) {
    if (!length(names)) return()
    add_annotation(file, paste0(group, "/@name"), "string", names)
    add_annotation(file, paste0(group, "/@type"), "string",
                   vapply(table[names], function(x) typeof(x), ""))
    for (k in seq_along(names))
      add_annotation(file, sprintf("%s/%d", group, k), "string", as_text(table[[names[k]]]))
  }
  add_columns("phenotype", samples, setdiff(names(samples), c(names(sample_nodes), "IID", "SID")))
  for (column in names(variant_nodes))
    if (column %in% names(variants)) {
      x <- variants[[column]]
      add_annotation(file, variant_nodes[[column]], "string",
                     if (column == "CM") as_text(x) else ifelse(is.na(x), ".", as.character(x)))
    }
  add_columns("variant.column", variants,
              setdiff(names(variants), c("CHROM", "POS", "ID", "REF", "ALT", names(variant_nodes))))
  header <- attr(variants, "header")
  if (length(header)) add_annotation(file, "variant.header", "string", header)
}

# Node names of the table columns a container keeps.
sample_nodes <- c(FID = "sample.family", PAT = "sample.father", MAT = "sample.mother",
                  SEX = "sample.sex")
variant_nodes <- c(QUAL = "variant.qual", FILTER = "variant.filter", INFO = "variant.info",
                   CM = "variant.cm")

# Nodes and annotations of an imported container, checked against each other.
read_stored_genotypes <- function(file, container) {
  needed <- c("genotype/data", "genotype/@data", "sample.id", "variant.id", "chromosome",
              "position", "allele")
  for (node in needed)
    if (!arxlib::arx_exists(file, node))
      abort_damaged_source(sprintf("'%s' has no node '%s'; was it written by pgen_import()?", container, node))
  if (arxlib::arx_type(file, "genotype/data") != "bit2")
    abort_damaged_source(sprintf("'%s': 'genotype/data' should hold 2-bit values.", container))
  planes <- arxlib::arx_read(file, "genotype/@data")
  samples <- arxlib::arx_read(file, "sample.id")
  allele_text <- arxlib::arx_read(file, "allele")
  alleles <- strsplit(allele_text, ",", fixed = TRUE)
  variants <- data.frame(chrom = arxlib::arx_read(file, "chromosome"),
                         pos = arxlib::arx_read(file, "position"),
                         id = arxlib::arx_read(file, "variant.id"), stringsAsFactors = FALSE)
  inconsistent <- function(what)
    abort_damaged_source(sprintf("'%s' is inconsistent: %s.", container, what))
  if (nrow(variants) != length(planes) || length(alleles) != length(planes))
    inconsistent(sprintf("%d plane counts for %d variant annotations", length(planes),
                         nrow(variants)))
  if (!length(planes))
    abort_input(sprintf(paste("'%s' holds no variant (an import of count = 0 makes such a container),",
                                                   "and PLINK 2 cannot read a PGEN fileset without variants."), container))
  variants$ref <- sub(",.*$", "", allele_text)
  variants$alt <- ifelse(grepl(",", allele_text, fixed = TRUE),
                         sub("^[^,]*,", "", allele_text), ".")
  # The planes the layout gives a variant of its alleles, a filler plane aside.
  needed_planes <- .Call(korvane_container_plane_counts, lengths(alleles))
  short <- which(planes < needed_planes)
  if (length(short))
    inconsistent(sprintf("variant %d has %d alleles but %d planes", short[1L],
                         length(alleles[[short[1L]]]), planes[short[1L]]))
  expected <- plane_values(length(samples), sum(as.numeric(planes)))
  found <- arxlib::arx_length(file, "genotype/data")
  if (found != expected)
    inconsistent(sprintf("the plane counts add up to %.0f genotype values, but %.0f are stored",
                         expected, found))
  list(samples = samples, planes = planes, variants = variants, allele_counts = lengths(alleles))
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
  # Columns stored with their R types (containers of older imports have none).
  typed_columns <- function(group, table, rows) {
    if (!arxlib::arx_exists(file, paste0(group, "/@name"))) return(table)
    names <- arxlib::arx_read(file, paste0(group, "/@name"))
    types <- if (arxlib::arx_exists(file, paste0(group, "/@type")))
      arxlib::arx_read(file, paste0(group, "/@type")) else rep(NA_character_, length(names))
    for (k in seq_along(names)) {
      x <- pick(arxlib::arx_read(file, sprintf("%s/%d", group, k)), rows)
      x[x %in% "NA"] <- NA_character_
      table[[names[k]]] <- typed_column(x, types[k])
    }
    table
  }
  variants <- typed_columns("variant.column", typed_variant_columns(variants), variant_index)
  if (arxlib::arx_exists(file, "variant.header"))
    attr(variants, "header") <- arxlib::arx_read(file, "variant.header")

  samples <- data.frame(IID = pick(stored$samples, sample_index), stringsAsFactors = FALSE)
  for (column in names(sample_nodes)) {
    node <- sample_nodes[[column]]
    if (arxlib::arx_exists(file, node)) samples[[column]] <- pick(arxlib::arx_read(file, node),
                                                                  sample_index)
  }
  if (!is.null(samples$SEX)) samples$SEX <- as_number_column(samples$SEX)
  samples <- typed_columns("phenotype", samples, sample_index)
  samples <- samples[c(intersect(c("FID", "IID", "PAT", "MAT", "SEX"), names(samples)),
                       setdiff(names(samples), c("FID", "IID", "PAT", "MAT", "SEX")))]
  list(variants = variants, samples = samples)
}
