# Compact filesets: records stored against an earlier variant (record types 2 and 3),
# decoded by PLINK 2 and pgenlibr to the calls given.

# The record types of a fileset with fewer than 65537 variants, from its header:
# one block offset, then 4-bit types (unphased) or whole bytes (phased).
record_types <- function(pgen_path, n_variants, phased) {
  bytes <- as.integer(readBin(pgen_path, "raw", 20L + n_variants))
  at <- 21L  # 12 header bytes and one 8-byte block offset
  if (phased) return(bytes[at:(at + n_variants - 1L)])
  packed <- bytes[at:(at + (n_variants + 1L) %/% 2L - 1L)]
  as.vector(rbind(packed %% 16L, packed %/% 16L))[seq_len(n_variants)]
}

# Variants linked to a few founder haplotype pairs: each is the founder's calls with a
# share of them redrawn; `swap_ref` exchanges alleles 0 and 1 (the reference becomes
# the common allele's partner), `alleles` > 2 puts other alternate alleles in.
linked_genotypes <- function(n, m, changed = 0.02, swap_ref = 0.2, alleles = 2L,
                             other_share = 0) {
  founder <- matrix(sample(0:1, 2L * n, replace = TRUE, prob = c(0.7, 0.3)), 2L)
  geno <- array(0L, c(2L, n, m))
  for (v in seq_len(m)) {
    if (v %% 25L == 1L) founder <- matrix(sample(0:1, 2L * n, replace = TRUE), 2L)
    x <- founder
    redraw <- stats::runif(2L * n) < changed
    x[redraw] <- sample(0:1, sum(redraw), replace = TRUE)
    if (stats::runif(1) < swap_ref) x <- 1L - x
    if (alleles > 2L && other_share > 0) {
      other <- x == 1L & stats::runif(2L * n) < other_share
      x[other] <- sample.int(alleles - 2L, sum(other), replace = TRUE) + 1L
    }
    x[, stats::runif(n) < 0.01] <- NA_integer_
    geno[, , v] <- x
  }
  geno
}

test_that("a base and the form-2/3 records after it read back in both peers", {
  set.seed(151)
  geno <- linked_genotypes(120L, 150L)
  counts <- expect_peers_read_back(geno, rep(2L, 150L), compact = TRUE)
  expect_gt(counts[["ld_compressed"]], 75L)
  expect_identical(sum(counts[c("plain", "one_bit", "difflist", "ld_compressed")]), 150L)
  off <- expect_peers_read_back(geno, rep(2L, 150L), compact = FALSE)
  expect_identical(off[["ld_compressed"]], 0L)
  expect_identical(off[c("multiallelic", "phased")], counts[c("multiallelic", "phased")])
})

test_that("form 3 serves a variant whose reference allele swaps role", {
  set.seed(152)
  n <- 64L
  base <- matrix(sample(0:1, 2L * n, replace = TRUE), 2L)
  cases <- list(
    base = base,
    same = base,                                   # form 2, empty list
    one_changed = replace(base, 5L, 1L - base[5L]),  # form 2, one entry
    swapped = 1L - base,                           # form 3, empty list
    swapped_changed = replace(1L - base, c(3L, 90L), NA_integer_)  # form 3, two entries
  )
  expected_forms <- c(0L, 2L, 2L, 3L, 3L)
  geno <- array(unlist(cases), c(2L, n, length(cases)))
  prefix <- tempfile("compact_")
  on.exit(unlink(paste0(prefix, c(".pgen", ".pvar", ".psam"))))
  counts <- expect_peers_read_back(geno, rep(2L, length(cases)), compact = TRUE)
  expect_identical(counts[["ld_compressed"]], 4L)
  quiet_half_calls(write_pgen(prefix, geno, variant_table(rep(2L, length(cases))), compact = TRUE,
             progress = FALSE))
  types <- record_types(paste0(prefix, ".pgen"), length(cases), phased = FALSE)
  expect_identical(types %% 8L, expected_forms)
})

test_that("lists against the base stop at an eighth of the samples, which the peers accept", {
  cases <- data.frame(n = c(40L, 40L, 64L, 64L, 200L, 200L, 300L, 300L),
                      changed = c(5L, 6L, 8L, 9L, 25L, 26L, 37L, 38L),
                      # A list too long leaves the changed variant as the new base of
                      # the swapped one.
                      ld = c(2L, 1L, 2L, 1L, 2L, 1L, 2L, 1L))
  for (i in seq_len(nrow(cases))) {
    n <- cases$n[i]
    set.seed(i)
    base <- matrix(sample(0:1, 2L * n, replace = TRUE), 2L)
    changed <- base
    changed[, sample.int(n, cases$changed[i])] <- NA_integer_
    swapped <- 1L - changed
    geno <- array(c(base, changed, swapped), c(2L, n, 3L))
    counts <- expect_peers_read_back(geno, rep(2L, 3L), compact = TRUE)
    expect_identical(counts[["ld_compressed"]], cases$ld[i],
                     info = sprintf("%d samples, %d changed", n, cases$changed[i]))
  }
})

test_that("multiallelic and phased variants keep their tracks in compact records", {
  set.seed(153)
  n <- 150L
  m <- 120L
  alleles <- rep(c(2L, 3L, 5L, 19L), length.out = m)
  geno <- linked_genotypes(n, m, alleles = 19L, other_share = 0.08)
  # Alleles beyond a variant's count fall back to the first alternate allele.
  for (v in seq_len(m)) geno[, , v][!is.na(geno[, , v]) & geno[, , v] >= alleles[v]] <- 1L
  phase_cases <- list(all = matrix(TRUE, n, m),
                      part = matrix(stats::runif(n * m) < 0.5, n, m))
  for (name in names(phase_cases)) {
    phase <- phase_cases[[name]]
    counts <- expect_peers_read_back(geno, alleles, phase = phase, compact = TRUE)
    expect_gt(counts[["ld_compressed"]], 20L)
    expect_gt(counts[["multiallelic"]], 20L)
    expect_gt(counts[["phased"]], 20L)
    prefix <- tempfile("compact_")
    write_pgen(prefix, geno, variant_table(alleles), phase = phase, compact = TRUE,
               progress = FALSE)
    types <- record_types(paste0(prefix, ".pgen"), m, phased = TRUE)
    unlink(paste0(prefix, c(".pgen", ".pvar", ".psam")))
    ld <- types %% 8L %in% 2:3
    # Some record stored against the base also carries each of the other tracks.
    expect_true(any(ld & bitwAnd(types, 8L) != 0L), info = name)
    expect_true(any(ld & bitwAnd(types, 16L) != 0L), info = name)
  }
})

test_that("lists against the base with three-byte sample indices read back", {
  set.seed(155)
  n <- 70000L
  base <- matrix(sample(0:1, 2L * n, replace = TRUE, prob = c(0.6, 0.4)), 2L)
  near <- base
  near[, sample.int(n, 2000L)] <- NA_integer_  # groups of 64 with deltas of several bytes
  geno <- array(c(base, near, 1L - near, base), c(2L, n, 4L))
  alleles <- c(2L, 3L, 2L, 3L)
  geno[, 5:9, 2L] <- 2L  # an alt-pair set in a record stored against the base
  counts <- expect_peers_read_back(geno, alleles, compact = TRUE)
  expect_identical(counts[["ld_compressed"]], 3L)
  expect_identical(counts[["multiallelic"]], 1L)
})

test_that("the first variant of the second 65536-variant block is written from its own calls", {
  n <- 32L
  m <- 65540L
  calls <- matrix(c(0L, 1L, 1L, 1L, 0L, 0L, 1L, 0L), 2L, n)  # a plain record
  geno <- array(calls, c(2L, n, m))
  geno[, 1L, 65537L] <- 1L  # one call off, so the variant is not a copy of a plain record
  counts <- expect_peers_read_back(geno, rep(2L, m), compact = TRUE, block_size = 30000L)
  # Variants 1 and 65537 start a block; every other is stored against the base.
  expect_identical(counts[["ld_compressed"]], m - 2L)
  expect_identical(counts[["plain"]], 2L)
})

test_that("pgen_export() passes compact through to the fileset writer", {
  set.seed(154)
  dir <- tempfile("compact-export-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  geno <- linked_genotypes(40L, 60L, swap_ref = 0)
  write_pgen(file.path(dir, "source"), geno, variant_table(rep(2L, 60L)), progress = FALSE)
  container <- file.path(dir, "geno.arx")
  pgen_import(file.path(dir, "source"), container, verbose = FALSE)
  plain <- pgen_export(container, file.path(dir, "plain"), progress = FALSE, compact = FALSE)
  compact <- pgen_export(container, file.path(dir, "compact"), progress = FALSE)
  expect_identical(plain[["ld_compressed"]], 0L)
  expect_gt(compact[["ld_compressed"]], 0L)
  expect_lt(file.size(file.path(dir, "compact.pgen")), file.size(file.path(dir, "plain.pgen")))
  expected <- expected_calls(geno, NULL, FALSE)
  back <- read_with_plink2(file.path(dir, "compact"))
  mismatch <- first_mismatch("PLINK 2", expected, back$a, back$b, back$phase_shown, FALSE)
  expect(is.null(mismatch), mismatch)
})

test_that("compact must be TRUE or FALSE, and the mode is set on open writers only", {
  path <- tempfile(fileext = ".pgen")
  on.exit(unlink(path))
  for (bad in list(NA, "yes", c(TRUE, FALSE), 1))
    expect_error(pgen_writer_open(path, 2, 1, compact = bad), "'compact' should be TRUE or FALSE.",
                 fixed = TRUE)
  w <- pgen_writer_open(path, 2, 1)
  set_compact <- getNativeSymbolInfo("korvane_writer_set_compact", "korvane")
  base_diff_count <- getNativeSymbolInfo("korvane_writer_base_diff_count", "korvane")
  expect_error(.Call(set_compact, w$ptr, NA), "'compact' should be TRUE or FALSE.", fixed = TRUE)
  expect_error(.Call(set_compact, "not a writer", TRUE), "Invalid PGEN writer object.",
               fixed = TRUE)
  expect_identical(.Call(base_diff_count, w$ptr), 0L)
  pgen_writer_close(w, finish = FALSE)
  expect_error(.Call(set_compact, w$ptr, TRUE), "The PGEN writer has been closed.", fixed = TRUE)
  expect_identical(.Call(base_diff_count, w$ptr), NA_integer_)
})

test_that("compact records are the default, and compact = FALSE writes the block routine's bytes", {
  set.seed(156)
  n <- 90L
  m <- 80L
  geno <- linked_genotypes(n, m)
  raw <- geno
  raw[is.na(raw)] <- 255L
  path <- tempfile(fileext = ".pgen")
  prefix <- tempfile("default_")
  on.exit(unlink(c(path, paste0(prefix, c(".pgen", ".pvar", ".psam")))))
  w <- open_native(path, n, m)
  .Call(native("KRV_PGEN_Writer_Block"), w, as.raw(raw), NULL, rep(2L, m), 2L)
  close_native(w, TRUE)
  off <- write_pgen(prefix, geno, variant_table(rep(2L, m)), compact = FALSE, progress = FALSE)
  expect_identical(off[["ld_compressed"]], 0L)
  expect_identical(file_bytes(paste0(prefix, ".pgen")), file_bytes(path))
  on <- write_pgen(prefix, geno, variant_table(rep(2L, m)), progress = FALSE, overwrite = TRUE)
  expect_gt(on[["ld_compressed"]], m / 2)
  # The bytes of this set's compact file when the default changed, to hold later
  # encoders to them.
  expect_identical(unname(tools::md5sum(paste0(prefix, ".pgen"))), "be8b373732e090ab6c34681251eaf336")
})
