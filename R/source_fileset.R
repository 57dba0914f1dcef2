# The source fileset: a PLINK 2 fileset (.pgen, .pvar or .pvar.zst, .psam) or a
# PLINK 1 one (.bed, .bim, .fam) that read_pgen() and pgen_import() read through
# pgenlibr. Its files, the checks of its genotype file against its tables, its
# tables, and its calls read a variant at a time into buffers made once.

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
  # both counts at these offsets; pgenlibr checks the others itself.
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
# variant, the genotype file checked against them (pgenlibr trusts the file's
# structure: what can be checked cheaply is checked first).
read_source_tables <- function(files) {
  samples <- read_psam_table(files$samples)
  variants <- read_pvar_table(files$variants)
  allele_counts <- allele_counts_from_alt(variants$ALT)
  if (files$plink1) {
    check_genotype_file(files, nrow(samples), nrow(variants))
  } else {
    problem <- .Call(korvane_pgen_check, files$genotypes, nrow(variants), nrow(samples),
                     allele_counts)
    if (!is.null(problem)) abort_damaged_source(sprintf("'%s' %s.", files$genotypes, problem))
  }
  list(samples = samples, variants = variants, allele_counts = allele_counts)
}

# Allele indices (2 x samples x variants) and, where the file stores phase,
# the phase flags of the heterozygous calls. Buffers are made once; the native
# helpers copy each variant from them into its slice of the result.
read_calls <- function(pgen, variant_index, allele_counts, placement, phased,
                       buffers = call_buffers(pgen, length(variant_index), phased)) {
  codes <- buffers$codes
  phase_present <- buffers$phase_present
  copies <- buffers$copies
  ref_copies <- buffers$ref_copies
  source <- if (!is.null(placement)) placement - 1L
  genotype <- buffers$genotype
  phase <- buffers$phase
  ReadAlleles <- pgenlibr::ReadAlleles
  ReadHardcalls <- pgenlibr::ReadHardcalls
  for (j in seq_along(variant_index)) {
    v <- variant_index[j]
    k <- allele_counts[j]
    if (k > 2L) {
      for (allele in seq_len(k - 1L)) {
        ReadHardcalls(pgen, copies, v, allele_num = allele + 1L)
        .Call(korvane_fold_allele_copies, genotype, j, copies, allele, k, ref_copies, source)
      }
      next
    }
    if (phased) ReadAlleles(pgen, codes, v, phasepresent_buf = phase_present)
    else ReadAlleles(pgen, codes, v)
    .Call(korvane_store_biallelic, genotype, phase, j, codes, phase_present, source)
  }
  list(genotype = genotype, phase = phase)
}

# The buffers read_calls() fills for `variants` variants: pgenlibr's for one
# variant, and the calls (and phase) of all. Every call of a variant read is
# written, so a loop over blocks may pass the same buffers again; phase is written
# for biallelic variants only.
call_buffers <- function(pgen, variants, phased) {
  copies <- pgenlibr::IntBuf(pgen)
  n_samples <- length(copies)
  list(codes = pgenlibr::IntAlleleCodeBuf(pgen), phase_present = pgenlibr::BoolBuf(pgen),
       copies = copies, ref_copies = integer(n_samples),
       genotype = array(NA_integer_, c(2L, n_samples, variants)),
       phase = if (phased) matrix(FALSE, n_samples, variants))
}

# Copies of the alternate allele, samples x variants.
read_alt_copies <- function(pgen, variant_index, placement) {
  if (is.null(placement)) return(pgenlibr::ReadIntList(pgen, variant_index))
  copies <- pgenlibr::IntBuf(pgen)
  result <- matrix(NA_integer_, length(placement), length(variant_index))
  for (j in seq_along(variant_index)) {
    pgenlibr::ReadHardcalls(pgen, copies, variant_index[j])
    result[, j] <- copies[placement]
  }
  result
}

# One warning for the multiallelic variants of a phased source whose phase pgenlibr
# cannot read (only those with a phase track, where the .pgen index tells);
# `outcome` says what happens to their calls ("returned", "stored").
warn_unreadable_phase <- function(phased, files, rows, allele_counts, variant_ct, outcome) {
  if (!phased) return(invisible())
  multi <- if (!files$plink1)
    multiallelic_phase_count(files$genotypes, rows[allele_counts > 2L], variant_ct)
  else NA_integer_
  if (is.na(multi)) multi <- sum(allele_counts > 2L)
  if (multi)
    warning(sprintf(paste("The phase of %d variant%s with more than two alleles cannot be read",
                          "through pgenlibr; %s calls are %s unphased."),
                    multi, if (multi == 1L) "" else "s", if (multi == 1L) "its" else "their",
                    outcome),
            call. = FALSE)
  invisible()
}

# How many of the variants `multi` (row numbers of variants with more than two
# alleles, of `variant_ct`) have a phase track, from the record types in the
# index of a .pgen: whole type bytes (a file with phase), bit 4 the phase track.
# NA where the index is not in the layout read here (then every multiallelic
# variant may carry phase).
multiallelic_phase_count <- function(path, multi, variant_ct) {
  if (!length(multi)) return(0L)
  con <- file(path, "rb")
  on.exit(close(con))
  head <- readBin(con, "raw", 12L)
  if (length(head) < 12L || head[3L] != as.raw(0x10)) return(NA_integer_)
  m <- readBin(head[4:7], "integer", size = 4L, endian = "little")
  control <- as.integer(head[12L])
  if (m != variant_ct || bitwAnd(control, 4L) == 0L) return(NA_integer_)
  length_bytes <- bitwAnd(control, 3L) + 1L
  count_bytes <- c(0L, 1L, 2L, 4L)[bitwAnd(bitwShiftR(control, 4L), 3L) + 1L]
  nonref_stored <- bitwAnd(bitwShiftR(control, 6L), 3L) == 2L
  blocks <- (m + 65535L) %/% 65536L
  seek(con, 12 + 8 * blocks)
  phased <- logical(m)
  for (b in seq_len(blocks)) {
    k <- min(65536L, m - (b - 1L) * 65536L)
    types <- readBin(con, "raw", k)
    if (length(types) < k) return(NA_integer_)
    phased[(b - 1L) * 65536L + seq_len(k)] <- as.logical(bitwAnd(as.integer(types), 16L))
    skip <- k * (length_bytes + count_bytes) + if (nonref_stored) (k + 7L) %/% 8L else 0L
    seek(con, seek(con) + skip)
  }
  sum(phased[multi])
}
