# Round trips through the two independent PGEN readers, PLINK 2 and pgenlibr.
# A missing peer is an error, never a skip: these tests are the proof that the
# files are PGEN files.

plink2_binary <- function() {
  path <- Sys.which("plink2")
  if (!nzchar(path)) stop("PLINK 2 ('plink2') is not on the PATH; the peer tests need it.")
  unname(path)
}

require_pgenlibr <- function() {
  if (!requireNamespace("pgenlibr", quietly = TRUE))
    stop("The R package pgenlibr is not installed; the peer tests need it.")
}

# Probabilities of the genotype codes 0 (ref/ref), 1 (ref/alt), 2 (alt/alt) and
# 3 (missing) per kind of variant; each kind leads to a different main-track form.
code_probs <- list(
  dense   = c(0.40, 0.35, 0.20, 0.05),  # plain 2-bit array
  two_top = c(0.50, 0.48, 0.01, 0.01),  # two leading codes: 1-bit array
  rare    = c(0.97, 0.02, 0.005, 0.005),  # difflist against ref/ref
  hom_alt = c(0.01, 0.02, 0.96, 0.01),  # difflist against alt/alt
  missing = c(0.02, 0.01, 0.01, 0.96)   # difflist against missing
)

# Variant specifications: every combination of the arguments, repeated `times`.
# alt1_share is the chance that an alternate allele is the first one, so 0.97
# gives sparse multiallelic sets and 0.3 dense ones.
variant_specs <- function(alleles, kinds = names(code_probs), alt1_share = c(0.3, 0.97),
                          times = 1L) {
  specs <- expand.grid(alleles = as.integer(alleles), kind = kinds, alt1_share = alt1_share,
                       stringsAsFactors = FALSE)
  specs[rep(seq_len(nrow(specs)), times), , drop = FALSE]
}

# Draws k calls (2 x k allele indices, NA missing) of a variant with `alleles`
# alleles. A missing call has one present allele with probability half_missing.
draw_calls <- function(k, alleles, probs, alt1_share, half_missing) {
  code <- sample.int(4L, k, replace = TRUE, prob = probs) - 1L
  if (alleles == 1L) code[code %in% 1:2] <- 0L
  draw_alt <- function(j) {
    if (alleles <= 2L) return(rep(1L, j))
    ifelse(stats::runif(j) < alt1_share, 1L, sample.int(alleles - 2L, j, replace = TRUE) + 1L)
  }
  a <- b <- integer(k)
  het <- which(code == 1L)
  alt <- draw_alt(length(het))
  alt_first <- stats::runif(length(het)) < 0.5
  a[het] <- ifelse(alt_first, alt, 0L)
  b[het] <- ifelse(alt_first, 0L, alt)
  two_alt <- which(code == 2L)
  a[two_alt] <- draw_alt(length(two_alt))
  b[two_alt] <- draw_alt(length(two_alt))
  miss <- which(code == 3L)
  a[miss] <- b[miss] <- NA_integer_
  half <- miss[stats::runif(length(miss)) < half_missing]
  present <- sample.int(alleles, length(half), replace = TRUE) - 1L
  first_present <- stats::runif(length(half)) < 0.5
  a[half[first_present]] <- present[first_present]
  b[half[!first_present]] <- present[!first_present]
  rbind(a, b)
}

# A 2 x n_samples x nrow(specs) integer array of allele indices.
random_genotypes <- function(n_samples, specs, half_missing = 0.3) {
  geno <- array(NA_integer_, c(2L, n_samples, nrow(specs)))
  groups <- split(seq_len(nrow(specs)),
                  paste(specs$alleles, specs$kind, specs$alt1_share))
  for (idx in groups) {
    s <- specs[idx[1L], ]
    geno[, , idx] <- draw_calls(n_samples * length(idx), s$alleles, code_probs[[s$kind]],
                                s$alt1_share, half_missing)
  }
  geno
}

# 254 distinct ALT alleles, none equal to the REF allele "A".
alt_allele_names <- local({
  bases <- c("A", "C", "G", "T")
  all4 <- do.call(paste0, expand.grid(bases, bases, bases, bases, stringsAsFactors = FALSE))
  setdiff(all4, "AAAA")[1:254]
})

variant_table <- function(allele_counts) {
  alt_of_count <- vapply(seq_len(255L), function(k)
    if (k == 1L) "." else paste(alt_allele_names[seq_len(k - 1L)], collapse = ","), "")
  m <- length(allele_counts)
  data.frame(chrom = "1", pos = seq_len(m) * 10L, id = paste0("rs", seq_len(m)), ref = "A",
             alt = alt_of_count[allele_counts], stringsAsFactors = FALSE)
}

# What a reader must return for the calls written: half-missing calls become
# the homozygous call when haploid and missing otherwise; `phased` marks the
# heterozygous calls whose order was stored; all other calls are unordered.
expected_calls <- function(geno, phase, haploid) {
  a <- geno[1L, , , drop = TRUE]
  b <- geno[2L, , , drop = TRUE]
  dim(a) <- dim(b) <- dim(geno)[2:3]
  half <- xor(is.na(a), is.na(b))
  if (haploid) {
    a[half & is.na(a)] <- b[half & is.na(a)]
    b[half & is.na(b)] <- a[half & is.na(b)]
  } else {
    a[half] <- NA_integer_
    b[half] <- NA_integer_
  }
  het <- !is.na(a) & a != b
  phased <- het & (if (is.null(phase)) FALSE else phase)
  list(a = a, b = b, het = het, phased = phased)
}

# Describes the first call that a reader returned differently, or NULL. Where
# phase_read is FALSE the reader gave no phase: calls are compared unordered.
first_mismatch <- function(peer, expected, a, b, phase_shown, phase_read = TRUE) {
  e <- expected
  unordered <- !e$phased | !phase_read
  same <- ifelse(unordered,
                 (is.na(a) & is.na(e$a) & is.na(b)) |
                   (pmin(a, b) == pmin(e$a, e$b) & pmax(a, b) == pmax(e$a, e$b)),
                 a == e$a & b == e$b)
  same[is.na(same)] <- FALSE
  # The phase flag is meaningful for heterozygous calls only.
  same <- same & (!e$het | !phase_read | phase_shown == e$phased)
  bad <- which(!same, arr.ind = TRUE)
  if (!nrow(bad)) return(NULL)
  s <- bad[1L, 1L]
  v <- bad[1L, 2L]
  sprintf("%s: %d of %d calls differ; first at variant %d, sample %d: wrote %s/%s%s, read %s%s%s",
          peer, nrow(bad), length(same), v, s, e$a[s, v], e$b[s, v],
          if (e$phased[s, v]) " (phased)" else "", a[s, v],
          if (phase_shown[s, v]) "|" else "/", b[s, v])
}

read_with_plink2 <- function(prefix) {
  out <- tempfile("plink2_")
  log <- system2(plink2_binary(), c("--pfile", prefix, "--export", "vcf", "--out", out,
                                    "--threads", "1"), stdout = TRUE, stderr = TRUE)
  status <- attr(log, "status")
  if (!is.null(status) && status != 0L)
    stop("PLINK 2 could not decode the fileset:\n", paste(log, collapse = "\n"))
  lines <- readLines(paste0(out, ".vcf"))
  unlink(paste0(out, c(".vcf", ".log")))
  header <- strsplit(lines[startsWith(lines, "#CHROM")], "\t", fixed = TRUE)[[1L]]
  body <- strsplit(lines[!startsWith(lines, "#")], "\t", fixed = TRUE)
  n <- length(header) - 9L
  gt <- matrix(unlist(lapply(body, `[`, 9L + seq_len(n))), nrow = n)
  allele <- function(x) suppressWarnings(as.integer(x))  # "." is missing
  list(samples = header[-(1:9)],
       id = vapply(body, `[`, "", 3L), alt = vapply(body, `[`, "", 5L),
       a = array(allele(sub("[/|].*$", "", gt)), dim(gt)),
       b = array(allele(sub("^.*[/|]", "", gt)), dim(gt)),
       phase_shown = array(grepl("|", gt, fixed = TRUE), dim(gt)))
}

# pgenlibr's ReadAlleles() reads biallelic variants only ("multiallelic support
# under development"); a variant with more alleles is read as copies of each
# allele with ReadHardcalls(), which gives the unordered call but no phase.
read_with_pgenlibr <- function(prefix) {
  require_pgenlibr()
  pvar <- pgenlibr::NewPvar(paste0(prefix, ".pvar"))
  pgen <- pgenlibr::NewPgen(paste0(prefix, ".pgen"), pvar = pvar)
  on.exit({
    pgenlibr::ClosePgen(pgen)
    pgenlibr::ClosePvar(pvar)
  })
  n <- pgenlibr::GetRawSampleCt(pgen)
  m <- pgenlibr::GetVariantCt(pgen)
  codes <- pgenlibr::IntAlleleCodeBuf(pgen)
  phasepresent <- pgenlibr::BoolBuf(pgen)
  copies <- pgenlibr::IntBuf(pgen)
  a <- b <- matrix(NA_integer_, n, m)
  phase_shown <- phase_read <- matrix(FALSE, n, m)
  allele_counts <- integer(m)
  for (v in seq_len(m)) {
    k <- pgenlibr::GetAlleleCt(pvar, v)
    allele_counts[v] <- k
    if (k == 2L) {
      pgenlibr::ReadAlleles(pgen, codes, v, phasepresent_buf = phasepresent)
      a[, v] <- codes[1L, ]
      b[, v] <- codes[2L, ]
      phase_shown[, v] <- phasepresent
      phase_read[, v] <- TRUE
      next
    }
    lo <- hi <- rep(NA_integer_, n)
    total <- integer(n)
    for (allele in seq_len(k)) {
      pgenlibr::ReadHardcalls(pgen, copies, v, allele_num = allele)
      present <- !is.na(copies) & copies > 0L
      lo[present & is.na(lo)] <- allele - 1L
      hi[present] <- allele - 1L
      total <- total + copies
    }
    # Copies that do not add up to two alleles are a decoding fault.
    lo[!is.na(total) & total != 2L] <- -1L
    a[, v] <- lo
    b[, v] <- hi
  }
  list(a = a, b = b, phase_shown = phase_shown, phase_read = phase_read,
       allele_counts = allele_counts)
}

# Writes the genotypes with write_pgen() and checks that both peers read back
# every call, the variant table and the sample IDs. `input` is what write_pgen()
# is given: by default the allele array itself, or the same calls in another form.
# Returns the seven counts.
# Unless `compact` says which, the fileset is written and checked in both modes, records
# against an earlier variant (the default) and without; the counts returned are those
# of the first mode.
expect_peers_read_back <- function(genotype, allele_counts, phase = NULL, haploid = FALSE,
                                   samples = NULL, input = genotype, compact = c(TRUE, FALSE),
                                   ...) {
  variants <- variant_table(allele_counts)
  n_samples <- dim(genotype)[2L]
  if (is.null(samples)) samples <- sprintf("ind%d", seq_len(n_samples))
  prefix <- tempfile("peers_")
  on.exit(unlink(paste0(prefix, c(".pgen", ".pvar", ".psam"))), add = TRUE)
  modes <- list()
  for (mode in compact) {
    counts <- quiet_half_calls(write_pgen(prefix, input, variants, samples = samples,
                                          phase = phase, haploid = haploid, progress = FALSE,
                                          overwrite = TRUE, compact = mode, ...))
    expected <- expect_peers_read_fileset(prefix, genotype, allele_counts, phase, haploid,
                                          samples)
    expect_identical(unname(counts[["variants"]]), length(allele_counts))
    any_alt2 <- apply(pmax(expected$a, expected$b, na.rm = TRUE) >= 2L, 2L, any, na.rm = TRUE)
    expect_identical(counts[["multiallelic"]], sum(any_alt2))
    expect_identical(counts[["phased"]], sum(colSums(expected$phased) > 0))
    if (!mode) expect_identical(counts[["ld_compressed"]], 0L)
    modes[[length(modes) + 1L]] <- counts
  }
  invisible(modes[[1L]])
}

# Checks that both peers read the fileset at `prefix` as these calls of the
# samples, with the variants of variant_table(allele_counts). Returns the
# expected calls.
expect_peers_read_fileset <- function(prefix, genotype, allele_counts, phase = NULL,
                                      haploid = FALSE,
                                      samples = sprintf("ind%d", seq_len(dim(genotype)[2L]))) {
  variants <- variant_table(allele_counts)
  expected <- expected_calls(genotype, phase, haploid)
  plink <- read_with_plink2(prefix)
  expect_identical(plink$samples, samples)
  expect_identical(plink$id, variants$id)
  expect_identical(plink$alt, variants$alt)
  # In a variant of more than two alleles without any phased call, PLINK 2
  # shows the phase of the previous variant's calls (its own filesets made from
  # a VCF do the same), so there the separator means nothing; everywhere else
  # it must be right.
  stale <- col(expected$het) %in% which(allele_counts > 2L & colSums(expected$phased) == 0L)
  mismatch <- first_mismatch("PLINK 2", expected, plink$a, plink$b, plink$phase_shown,
                             phase_read = !stale)
  expect(is.null(mismatch), mismatch)

  lib <- read_with_pgenlibr(prefix)
  # pgenlibr counts the missing ALT "." of a variant without ALT as an allele.
  expect_identical(lib$allele_counts, pmax(2L, as.integer(allele_counts)))
  mismatch <- first_mismatch("pgenlibr", expected, lib$a, lib$b, lib$phase_shown,
                             lib$phase_read)
  expect(is.null(mismatch), mismatch)
  invisible(expected)
}

# Which forms the two multiallelic sets of every variant take: a set smaller
# than a ninth of its reference population is a difflist, else a bit array.
multiallelic_set_forms <- function(expected) {
  a <- expected$a
  b <- expected$b
  lo <- pmin(a, b)
  hi <- pmax(a, b)
  ref_alt <- !is.na(a) & lo == 0L & hi >= 1L
  two_alt <- !is.na(a) & lo >= 1L
  alt_x <- ref_alt & hi >= 2L
  alt_pair <- two_alt & hi >= 2L
  form <- function(members, population) {
    k <- colSums(members)
    ifelse(k == 0L, "none", ifelse(k < colSums(population) %/% 9L, "difflist", "bits"))
  }
  list(alt_x = form(alt_x, ref_alt), alt_pair = form(alt_pair, two_alt))
}
