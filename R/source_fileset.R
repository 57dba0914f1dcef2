# The source fileset: a PLINK 2 fileset (.pgen, .pvar or .pvar.zst, .psam) or a
# PLINK 1 one (.bed, .bim, .fam) that read_pgen() and pgen_import() read through
# our native reader. Its files, the checks of its genotype file against its
# tables, its tables, and the reader of its genotype file.

# The three files of a fileset: a PLINK 2 one (.pgen, .pvar or .pvar.zst, .psam)
# or a PLINK 1 one (.bed, .bim, .fam). Stops naming every file it cannot find.
source_fileset_paths <- function(prefix) {
  if (!is.character(prefix) || length(prefix) != 1L || is.na(prefix) || !nzchar(prefix))
    abort_input("'prefix' should be the path of a PLINK fileset, without extension.")
  prefix <- path.expand(prefix)
  plink1 <- grepl("\\.bed$", prefix) ||
    (!grepl("\\.pgen$", prefix) && !file.exists(paste0(prefix, ".pgen")) &&
       file.exists(paste0(prefix, ".bed")))
  base <- sub("\\.(pgen|bed)$", "", prefix)
  path <- function(ext) paste0(base, ext)
  # A replacement of the fileset cut short by a kill is rolled back first; one
  # that cannot be (a read-only directory) has left no .pgen to read a mix from.
  if (!plink1) tryCatch(recover_prefix(base, leftovers = FALSE),
                        korvane_file_system_error = function(e) NULL)
  files <- if (plink1) {
    list(genotypes = path(".bed"), variants = path(".bim"), samples = path(".fam"))
  } else {
    variants <- if (!file.exists(path(".pvar")) && file.exists(path(".pvar.zst")))
                  path(".pvar.zst") else path(".pvar")
    list(genotypes = path(".pgen"), variants = variants, samples = path(".psam"))
  }
  missing <- names(files)[!file.exists(unlist(files))]
  if (length(missing)) {
    described <- vapply(missing, function(name) {
      file <- files[[name]]
      if (name == "variants" && !plink1) sprintf("'%s' (or '%s.zst')", file, file)
      else if (name == "genotypes" && !plink1)
        sprintf("'%s' (or a PLINK 1 '%s')", file, path(".bed"))
      else sprintf("'%s'", file)
    }, "")
    abort_input(sprintf("Cannot find %s.", paste(described, collapse = ", ")))
  }
  c(files, plink1 = plink1)
}

# The sample and variant counts of the genotype file against the tables, so
# that a mismatch names the files and counts: from the header of a .pgen, from
# the size of a .bed (a 3-byte header, then a quarter byte per sample and
# variant, each variant on whole bytes).
check_genotype_file <- function(files, sample_ct, variant_ct) {
  path <- files$genotypes
  if (files$plink1) {
    expected <- 3 + ceiling(sample_ct / 4) * variant_ct
    if (file.size(path) != expected)
      abort_damaged_source(sprintf("'%s' holds %.0f bytes, not the %.0f of %d samples ('%s') x %d variants ('%s').",
                                   path, file.size(path), expected, sample_ct, files$samples, variant_ct,
                                   files$variants))
    return(invisible())
  }
  con <- file(path, "rb")
  header <- readBin(con, "raw", 11L)
  close(con)
  if (length(header) < 11L || header[1L] != as.raw(0x6c) || header[2L] != as.raw(0x1b))
    abort_damaged_source(sprintf("'%s' is not a PGEN file.", path))
  # Only the variable-width storage modes that PLINK 2 and our writer use carry
  # both counts at these offsets; the reader names the others.
  if (!(header[3L] %in% as.raw(c(0x10, 0x11)))) return(invisible())
  counts <- readBin(header[4:11], "integer", n = 2L, size = 4L, endian = "little")
  if (counts[2L] != sample_ct)
    abort_damaged_source(sprintf("'%s' lists %d samples, but '%s' has %d.", files$samples, sample_ct, path,
                                 counts[2L]))
  if (counts[1L] != variant_ct)
    abort_damaged_source(sprintf("'%s' lists %d variants, but '%s' has %d.", files$variants, variant_ct, path,
                                 counts[1L]))
}

# The sample and variant tables of the fileset with the allele count of every
# variant (1 for a variant without ALT) and the variant IDs. The tables of the
# last fileset read are kept while its three files stay as they were (same size
# and modification time), so that reading one selection after another parses
# them once.
read_source_tables <- function(files) {
  paths <- unlist(files[c("genotypes", "variants", "samples")])
  key <- list(paths = normalizePath(paths),
              info = file.info(paths, extra_cols = FALSE)[, c("size", "mtime")])
  if (!identical(source_table_cache$key, key)) {
    source_table_cache$key <- NULL
    variants <- read_pvar_table(files$variants)
    source_table_cache$tables <- list(samples = read_psam_table(files$samples),
                                      variants = variants,
                                      allele_counts = allele_counts_from_alt(variants$ALT),
                                      ids = as.character(variants$ID))
    source_table_cache$key <- key
  }
  source_table_cache$tables
}
source_table_cache <- new.env(parent = emptyenv())

# Our reader of the fileset's genotype file, its header and index checked against
# the tables (`tables` as read_source_tables() gives them): it refuses a damaged
# file with a korvane_damaged_source_error naming the file, the variant and what
# is wrong. Close it with korvane_pgen_close; R collects a forgotten one.
open_source_reader <- function(files, tables) {
  n_samples <- nrow(tables$samples)
  tryCatch(
    # A variant without ALT counts two alleles, as PLINK 2 reads it.
    .Call(korvane_pgen_open, files$genotypes, nrow(tables$variants), n_samples,
          pmax(tables$allele_counts, 2L), tables$ids, files$plink1),
    korvane_memory_error = function(e)
      stop(korvane_condition("memory", sprintf(
        "Cannot allocate the memory to read %d samples of '%s' (at least %s).", n_samples,
        files$genotypes, format_bytes(7 * n_samples)))))
}
