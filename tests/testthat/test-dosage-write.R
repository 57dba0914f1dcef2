# Fractional ALT dosages written as PGEN dosage tracks, checked against the peers:
# pgenlibr's AppendDosages() of the same matrix (its bytes, and what its readers
# return) and PLINK 2 (--validate, --export A). A missing peer fails.

edge_dosages <- c(0.1, 0.1001, 0.9, 1.8999, 1.5, 2, 0, 1, 0.05, 1.93, NA, NaN)

dosage_variants <- function(m) {
  data.frame(CHROM = "1", POS = seq_len(m) * 10L, ID = paste0("v", seq_len(m)), REF = "A",
             ALT = "G")
}

# Matrices of samples x variants, each with at least one fractional value.
dosage_cases <- function() {
  set.seed(2121)
  n <- 200L
  imputed <- function(k) {
    hard <- sample(0:2, k, replace = TRUE, prob = c(0.6, 0.3, 0.1))
    pmin(2, pmax(0, hard + ifelse(stats::runif(k) < 0.3, stats::rnorm(k, 0, 0.12), 0)))
  }
  with_na <- function(x, share) { x[stats::runif(length(x)) < share] <- NA; x }
  one <- matrix(rep(c(0, 1, 2), each = n), n, 3)
  one[17, 1] <- 0.25
  one[150, 2] <- 1.5
  one[200, 3] <- 0.999
  list(
    random = matrix(with_na(stats::runif(4 * n, 0, 2), 0.05), n, 4),
    imputed = matrix(with_na(imputed(5 * n), 0.02), n, 5),
    edges = sapply(0:3, function(k) edge_dosages[(seq_len(n) + k) %% length(edge_dosages) + 1]),
    whole_numbers_beside = cbind(stats::runif(n, 0, 2),
                                 as.numeric(sample(c(0:2, NA), n, replace = TRUE))),
    all_fractional = matrix(stats::runif(3 * n, 0.3, 0.7) + rep(0:2 * 0.6, each = n), n, 3),
    one_fractional = one,
    all_missing_beside = cbind(rep(NA_real_, n), stats::runif(n, 0, 2), rep(NaN, n)),
    nine_samples = matrix(c(0.3, 0, 0, 0, 0, 0, 0, 0, 0,  0.3, 0.6, rep(1, 7),
                            stats::runif(9, 0, 2)), 9, 3),
    one_sample = matrix(c(0.5, 1.2, 2), 1, 3),
    sparse_many = {
      x <- matrix(0, 1100L, 2)
      x[seq(3, 1100, by = 10), 1] <- 0.4    # 110 samples: a sample-index list of 2 groups
      x[seq(3, 1100, by = 9), 2] <- 1.6     # 122: a bit array
      x
    })
}

write_pgenlibr_dosages <- function(path, x) {
  require_pgenlibr()
  w <- pgenlibr::NewPgenWriter(path, nrow(x), ncol(x), nonref_flags = NULL, dosage_present = TRUE)
  for (v in seq_len(ncol(x))) pgenlibr::AppendDosages(w, x[, v])
  pgenlibr::ClosePgenWriter(w)
}

# What pgenlibr's ReadList() and ReadIntList() give for every variant of a fileset.
read_pgenlibr_lists <- function(prefix) {
  require_pgenlibr()
  pvar <- pgenlibr::NewPvar(paste0(prefix, ".pvar"))
  pgen <- pgenlibr::NewPgen(paste0(prefix, ".pgen"), pvar = pvar)
  on.exit({
    pgenlibr::ClosePgen(pgen)
    pgenlibr::ClosePvar(pvar)
  })
  m <- pgenlibr::GetVariantCt(pgen)
  list(dosages = pgenlibr::ReadList(pgen, seq_len(m)),
       hardcalls = pgenlibr::ReadIntList(pgen, seq_len(m)))
}

run_plink2 <- function(...) {
  out <- system2(plink2_binary(), c(..., "--threads", "1"), stdout = TRUE, stderr = TRUE)
  status <- attr(out, "status")
  if (!is.null(status) && status != 0L) stop("PLINK 2 failed:\n", paste(out, collapse = "\n"))
  out
}

# PLINK 2 exits with an error for a file it finds invalid.
expect_validated <- function(prefix, dir, label) {
  log <- paste(run_plink2("--pfile", prefix, "--validate", "--out", file.path(dir, "validate")),
               collapse = " ")
  expect_match(log, "Validating .*pgen\\.\\.\\.\\s*done\\.", label = label)
}

fileset <- function(prefix) paste0(prefix, c(".pgen", ".pvar", ".psam"))

# The table of `plink2 --export A` (REF dosages) of a fileset, as text.
export_a <- function(prefix) {
  out <- tempfile("export_a_")
  run_plink2("--pfile", prefix, "--export", "A", "--out", out)
  on.exit(unlink(paste0(out, c(".raw", ".log"))))
  readLines(paste0(out, ".raw"))
}

# Header byte 11 bits 6-7: pgenlibr opened with nonref_flags = NULL states no
# reference-allele flags (00), our writer that every REF allele is real (01).
masked_bytes <- function(path) {
  b <- file_bytes(path)
  b[12] <- as.raw(bitwAnd(as.integer(b[12]), 0x3F))
  b
}

test_that("dosage files read as pgenlibr's own file of the same matrix and pass PLINK 2", {
  dir <- tempfile("dosage_peers_")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  cases <- dosage_cases()
  for (name in names(cases)) {
    x <- cases[[name]]
    n <- nrow(x)
    m <- ncol(x)
    ours <- file.path(dir, paste0(name, "_ours"))
    rows <- file.path(dir, paste0(name, "_rows"))
    theirs <- file.path(dir, paste0(name, "_theirs"))
    write_pgen(ours, x, dosage_variants(m), progress = FALSE)
    write_pgen(rows, t(x), dosage_variants(m), progress = FALSE, variants_in_rows = TRUE,
               block_size = 2)
    file.copy(paste0(ours, c(".pvar", ".psam")), paste0(theirs, c(".pvar", ".psam")))
    write_pgenlibr_dosages(paste0(theirs, ".pgen"), x)

    expect_identical(file_bytes(paste0(rows, ".pgen")), file_bytes(paste0(ours, ".pgen")),
                     label = name)
    # Small sample counts aside, where pgenlibr keeps a main-track difflist larger than
    # the 2-bit array, the files are pgenlibr's byte for byte.
    if (n > 8)
      expect_identical(masked_bytes(paste0(ours, ".pgen")), masked_bytes(paste0(theirs, ".pgen")),
                       label = name)

    got <- read_pgenlibr_lists(ours)
    expect_identical(got, read_pgenlibr_lists(theirs), label = name)
    # Our reader reads both files as pgenlibr does.
    for (prefix in c(ours, theirs)) {
      expect_identical(unname(read_pgen(prefix, dosage = TRUE)$genotype), got$dosages,
                       label = paste(name, basename(prefix)))
      expect_identical(unname(read_pgen(prefix, dosage = TRUE, hardcalls = TRUE)$genotype),
                       got$hardcalls, label = paste(name, basename(prefix)))
    }
    # Dosages come back in units of 1/16384 rounded half up; NA and NaN as missing.
    expect_identical(got$dosages, ifelse(is.na(x), NA_real_, floor(x * 16384 + 0.5) / 16384),
                     label = name)

    expect_validated(ours, dir, name)
    exported <- export_a(ours)
    expect_identical(exported, export_a(theirs), label = name)
    ref <- as.matrix(utils::read.delim(text = exported, check.names = FALSE)[, -(1:6), drop = FALSE])
    expect_lte(max(abs(ref - (2 - x)), na.rm = TRUE), 1e-3, label = name)
    expect_identical(unname(is.na(ref)), unname(is.na(x)), label = name)
  }
})

test_that("whole numbers keep the bytes of their integer matrix; a dosage writer takes them too", {
  set.seed(7)
  n <- 150L
  m <- 6L
  calls <- matrix(sample(c(0:2, NA), n * m, replace = TRUE), n, m)
  prefix <- tempfile("whole_")
  on.exit(unlink(c(fileset(prefix), fileset(paste0(prefix, "_double")), paste0(prefix, c("_w.pgen", "_p.pgen")))))
  write_pgen(prefix, calls, dosage_variants(m), progress = FALSE)
  write_pgen(paste0(prefix, "_double"), calls + 0, dosage_variants(m), progress = FALSE)
  expect_identical(file_bytes(fileset(paste0(prefix, "_double"))[1]), file_bytes(fileset(prefix)[1]))
  expect_identical(bitwAnd(as.integer(file_bytes(fileset(prefix)[1])[12]), 4L), 0L)  # 4-bit types

  # In dosage mode, integer and double 0/1/2 give pgenlibr's records with 8-bit types.
  w <- pgen_writer_open(paste0(prefix, "_w.pgen"), n, m, dosage = TRUE)
  expect_output(print(w), "with dosages")
  pgen_writer_append(w, calls[, 1:3], rep(2L, 3))
  pgen_writer_append(w, calls[, 4:6] + 0, rep(2L, 3))
  pgen_writer_close(w)
  require_pgenlibr()
  pw <- pgenlibr::NewPgenWriter(paste0(prefix, "_p.pgen"), n, m, nonref_flags = NULL,
                                dosage_present = TRUE)
  for (v in seq_len(m)) pgenlibr::AppendBiallelic(pw, calls[, v])
  pgenlibr::ClosePgenWriter(pw)
  expect_identical(masked_bytes(paste0(prefix, "_w.pgen")), masked_bytes(paste0(prefix, "_p.pgen")))
})

test_that("blocks of a dosage writer, a phased one and the compact mode give files the peers read", {
  set.seed(11)
  n <- 120L
  x <- matrix(stats::runif(n * 8, 0, 2), n, 8)
  x[, 5:6] <- round(x[, 5:6] * 8) / 8  # some whole numbers, some near them
  dir <- tempfile("dosage_blocks_")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  whole <- file.path(dir, "whole")
  write_pgen(whole, x, dosage_variants(8), progress = FALSE)
  cases <- list(
    list(name = "columns", phased = FALSE, compact = FALSE, rows = FALSE),
    list(name = "rows", phased = FALSE, compact = FALSE, rows = TRUE),
    list(name = "phased", phased = TRUE, compact = FALSE, rows = FALSE),
    list(name = "compact", phased = FALSE, compact = TRUE, rows = TRUE))
  for (case in cases) {
    prefix <- file.path(dir, case$name)
    file.copy(paste0(whole, ".psam"), paste0(prefix, ".psam"))
    w <- pgen_writer_open(paste0(prefix, ".pgen"), n, 9, phased = case$phased,
                          compact = case$compact, dosage = TRUE)
    for (block in list(1:3, 4, 5:8)) {
      part <- x[, block, drop = FALSE]
      pgen_writer_append(w, if (case$rows) t(part) else part, rep(2L, length(block)),
                         variants_in_rows = case$rows)
    }
    # A ninth variant of phased allele pairs.
    pgen_writer_append(w, array(rep(c(0L, 1L), n), c(2, n, 1)), 2L,
                       phase = if (case$phased) matrix(TRUE, n, 1))
    pgen_writer_close(w)
    write_pvar_table(dosage_variants(9), paste0(prefix, ".pvar"))
    expect_validated(prefix, dir, case$name)
    got <- read_pgenlibr_lists(prefix)
    expect_identical(got$dosages[, 1:8], read_pgenlibr_lists(whole)$dosages, label = case$name)
    expect_identical(got$hardcalls[, 9], rep(1L, n), label = case$name)
  }
})

test_that("bad dosages are refused naming variant and sample, and leave no file", {
  n <- 40L
  x <- matrix(0.5, n, 4, dimnames = list(paste0("s", seq_len(n)), NULL))
  variants <- dosage_variants(4)
  prefix <- tempfile("bad_dosage_")
  cases <- list(
    list(v = 2, s = 7, value = 2.01, "Variant 2 ('v2'), sample 7 ('s7'): dosage 2.01 is outside [0, 2]."),
    list(v = 3, s = 40, value = -1e-9, "Variant 3 ('v3'), sample 40 ('s40'): dosage -1e-09 is outside [0, 2]."),
    list(v = 4, s = 33, value = Inf, "Variant 4 ('v4'), sample 33 ('s33'): dosage Inf is outside [0, 2]."),
    list(v = 1, s = 5, value = 0.05, alt = ".", "Variant 1 ('v1'), sample 5 ('s5'): dosage 0.05 but the variant has no alternate allele."),
    list(v = 2, s = 1, value = 0.5, alt = "C,T", "Variant 2 ('v2') has 3 alleles, but a dosage matrix holds biallelic variants only. Sample 1 ('s1') has dosage 0.5 there."))
  for (case in cases) {
    input <- x
    table <- variants
    if (!is.null(case$alt)) {
      table$ALT[case$v] <- case$alt
      if (case$alt == ".") input[, case$v] <- 0
    }
    input[case$s, case$v] <- case$value
    for (in_rows in c(FALSE, TRUE)) {
      err <- expect_error(write_pgen(prefix, if (in_rows) t(input) else input, table,
                                     progress = FALSE, variants_in_rows = in_rows),
                          case[[length(case)]], fixed = TRUE)
      expect_s3_class(err, "korvane_input_error")
      expect_false(any(file.exists(fileset(prefix))))
    }
  }
  # NaN is missing as NA is, in 0/1/2 and in fractional matrices alike.
  write_pgen(prefix, cbind(c(NaN, NA, 1, rep(0, n - 3)), c(NaN, NA, 0.25, rep(0, n - 3)), 0, 0),
             variants, progress = FALSE)
  on.exit(unlink(fileset(prefix)))
  got <- read_pgenlibr_lists(prefix)
  expect_identical(got$hardcalls[1:3, 1:2], matrix(c(NA, NA, 1L, NA, NA, NA), 3))
  expect_identical(got$dosages[1:3, 2], c(NA, NA, 0.25))

  # A logical matrix is no dosage matrix, for either function.
  logical_matrix <- matrix(TRUE, n, 4)
  err <- expect_error(write_pgen(tempfile(), logical_matrix, variants, progress = FALSE),
                      "'genotype' is a logical matrix", fixed = TRUE)
  expect_s3_class(err, "korvane_input_error")
  w <- pgen_writer_open(tempfile(fileext = ".pgen"), n, 4, dosage = TRUE)
  expect_error(pgen_writer_append(w, logical_matrix, rep(2L, 4)), "'genotype' is a logical matrix",
               fixed = TRUE)
  expect_error(pgen_writer_open(tempfile(fileext = ".pgen"), n, 4, dosage = NA),
               "'dosage' should be TRUE or FALSE.", fixed = TRUE)
  pgen_writer_close(w, finish = FALSE)
})

test_that("block offsets that do not fit the matrix are refused, whatever their size", {
  w <- pgen_writer_open(tempfile(fileext = ".pgen"), 4, 2, dosage = TRUE)
  on.exit(pgen_writer_close(w, finish = FALSE))
  x <- matrix(0.5, 4, 2)
  block <- function(first, count)
    .Call(native("korvane_write_dosage_block"), w$ptr, x, FALSE, first, count, c(2L, 2L), NULL)
  for (offsets in list(c(2^64 - 1, 3), c(1, 2^64 - 1), c(2^53 + 2, 0), c(3, 0), c(1, 2))) {
    expect_error(block(offsets[1], offsets[2]), "lie outside the genotype array|should be a single count")
  }
  expect_identical(block(0, 2)[1L], 0)  # no fault
  expect_identical(.Call(native("korvane_writer_written"), w$ptr), 2L)
  # Dosage mode is turned on right after open, never once a variant is written.
  expect_error(.Call(native("korvane_writer_set_dosage"), w$ptr, FALSE),
               "turned on before its first variant", fixed = TRUE)
})

test_that("haploid dosages are stored doubled, as their hardcalls are", {
  # On Y every call is haploid: 0.25 is stored as 0.5 and 1 as 2, as the 0/1/2 input
  # stores 1 as 2; a haploid dosage between 1 and 2 is refused.
  n <- 20L
  x <- cbind(c(0.25, 1, 2, NA, rep(0, n - 4)), c(0.25, 1, 2, NA, rep(0, n - 4)))
  variants <- data.frame(CHROM = c("1", "Y"), POS = c(10, 20), ID = c("a", "y"), REF = "A",
                         ALT = "G")
  prefix <- tempfile("haploid_dosage_")
  on.exit(unlink(fileset(prefix)))
  samples <- data.frame(IID = paste0("s", 1:n), SEX = 1L)
  write_pgen(prefix, x, variants, samples = samples, progress = FALSE)
  got <- read_pgenlibr_lists(prefix)
  expect_identical(got$dosages[1:4, ], cbind(c(0.25, 1, 2, NA), c(0.5, 2, 2, NA)))
  expect_identical(got$hardcalls[1:4, 2], c(NA, 2L, 2L, NA))
  x[5, 2] <- 1.5
  expect_error(write_pgen(prefix, x, variants, samples = samples, progress = FALSE,
                          overwrite = TRUE),
               "Variant 2 ('y'), sample 5 ('s5'): dosage 1.5 is between 1 and 2", fixed = TRUE)
})

test_that("read_pgen() reads dosages as pgenlibr does: selections, PLINK 2's DS import, whole numbers", {
  dir <- tempfile("dosage_read_")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  # A VCF of DS fields imported by PLINK 2: its file, read by us and by pgenlibr.
  set.seed(33)
  n <- 40L
  m <- 12L
  ds <- matrix(round(stats::runif(n * m, 0, 2), 3), n, m)
  ds[sample(n * m, 20)] <- NA
  ds[, 3] <- round(ds[, 3])
  ds[5, 4] <- 0.1
  ds[6, 4] <- 1.8999
  vcf <- file.path(dir, "ds.vcf")
  body <- vapply(seq_len(m), function(v)
    paste(c("1", v * 100, paste0("v", v), "A", "G", ".", ".", ".", "DS",
            ifelse(is.na(ds[, v]), ".", format(ds[, v], trim = TRUE))), collapse = "\t"), "")
  writeLines(c("##fileformat=VCFv4.2", "##contig=<ID=1>",
               "##FORMAT=<ID=DS,Number=1,Type=Float,Description=\"ALT dosage\">",
               paste(c("#CHROM", "POS", "ID", "REF", "ALT", "QUAL", "FILTER", "INFO", "FORMAT",
                       paste0("s", seq_len(n))), collapse = "\t"), body), vcf)
  imp <- file.path(dir, "imp")
  run_plink2("--vcf", vcf, "dosage=DS", "--make-pgen", "--out", imp)
  peer <- read_pgenlibr_lists(imp)
  expect_lte(max(abs(peer$dosages - ds), na.rm = TRUE), 1 / 16384)
  x <- read_pgen(imp, dosage = TRUE)
  expect_type(x$genotype, "double")
  expect_identical(unname(x$genotype), peer$dosages)
  expect_identical(unname(read_pgen(imp, dosage = TRUE, hardcalls = TRUE)$genotype),
                   peer$hardcalls)
  # Selected samples and variants in any order read the same values.
  picked <- read_pgen(imp, variants = c(9L, 2L, 4L), samples = c(30L, 1L, 6L, 5L), dosage = TRUE)
  expect_identical(unname(picked$genotype), peer$dosages[c(30L, 1L, 6L, 5L), c(9L, 2L, 4L)])
  # Through the container and back, PLINK 2's file comes out byte for byte.
  pgen_import(imp, paste0(imp, ".arx"), verbose = FALSE)
  expect_identical(unname(read_container(paste0(imp, ".arx"), dosage = TRUE)$genotype),
                   peer$dosages)
  pgen_export(paste0(imp, ".arx"), file.path(dir, "imp_back"), progress = FALSE)
  expect_identical(file_bytes(file.path(dir, "imp_back.pgen")), file_bytes(paste0(imp, ".pgen")))

  # Whole numbers in a dosage file store no dosage track: integer hardcalls.
  whole <- file.path(dir, "whole")
  calls <- matrix(sample(c(0:2, NA), n * 3, replace = TRUE), n, 3)
  write_pgen(whole, calls + 0, dosage_variants(3), progress = FALSE)
  y <- read_pgen(whole, dosage = TRUE)$genotype
  expect_type(y, "integer")
  expect_identical(unname(y) + 0, read_pgenlibr_lists(whole)$dosages)
  expect_error(read_pgen(imp, dosage = TRUE, hardcalls = NA), class = "korvane_input_error")
})

test_that("the container keeps every dosage: read back as pgenlibr reads the source, exported byte for byte", {
  dir <- tempfile("dosage_container_")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  cases <- dosage_cases()
  for (name in names(cases)) {
    x <- cases[[name]]
    ours <- file.path(dir, paste0(name, "_ours"))
    theirs <- file.path(dir, paste0(name, "_theirs"))
    write_pgen(ours, x, dosage_variants(ncol(x)), progress = FALSE)
    file.copy(paste0(ours, c(".pvar", ".psam")), paste0(theirs, c(".pvar", ".psam")))
    write_pgenlibr_dosages(paste0(theirs, ".pgen"), x)
    for (source in c(ours, theirs)) {
      label <- basename(source)
      container <- paste0(source, ".arx")
      pgen_import(source, container, verbose = FALSE)
      peer <- read_pgenlibr_lists(source)
      expect_identical(unname(read_container(container, dosage = TRUE)$genotype), peer$dosages,
                       label = label)
      expect_identical(unname(read_container(container, dosage = TRUE, hardcalls = TRUE)$genotype),
                       peer$hardcalls, label = label)
      k <- rev(seq_len(ncol(x)))
      s <- unique(c(nrow(x), 1L, seq_len(nrow(x))[-1L][seq_len(min(3L, nrow(x) - 1L))]))
      expect_identical(unname(read_container(container, variants = k, samples = s,
                                             dosage = TRUE)$genotype),
                       peer$dosages[s, k, drop = FALSE], label = label)
      exported <- paste0(source, "_exported")
      pgen_export(container, exported, progress = FALSE)
      # pgenlibr keeps a main-track difflist larger than the 2-bit array of very
      # few samples, which our writer does not reproduce.
      if (source == ours || nrow(x) > 8)
        expect_identical(masked_bytes(paste0(exported, ".pgen")), masked_bytes(paste0(source, ".pgen")),
                         label = label)
      expect_identical(read_pgenlibr_lists(exported), peer, label = label)
    }
  }
})

test_that("PLINK 2's imports of phased calls with dosages keep their dosages through the container", {
  dir <- tempfile("dosage_phased_")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  # GT with HDS gives phased dosages, and so does phased GT with DS.
  head <- c("##fileformat=VCFv4.2", "##contig=<ID=1>",
            "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"g\">",
            "##FORMAT=<ID=HDS,Number=2,Type=Float,Description=\"h\">",
            "##FORMAT=<ID=DS,Number=1,Type=Float,Description=\"d\">",
            paste(c("#CHROM", "POS", "ID", "REF", "ALT", "QUAL", "FILTER", "INFO", "FORMAT",
                    paste0("s", 1:4)), collapse = "\t"))
  rows <- list(
    hds = c("1\t100\tv1\tA\tG\t.\t.\t.\tGT:HDS\t0|1:0.1,0.8\t0|0:0,0\t1|0:0.9,0.2\t1|1:1,1",
            "1\t200\tv2\tA\tG\t.\t.\t.\tGT:HDS\t0|1:0,1\t0|0:0.05,0\t1|1:1,1\t0|0:0,0",
            "1\t300\tv3\tA\tG\t.\t.\t.\tGT\t0|1\t1|0\t0|0\t1|1"),
    ds = c("1\t100\tv1\tA\tG\t.\t.\t.\tGT:DS\t0|1:0.9\t0|0:0\t1|0:1.2\t1|1:2",
           "1\t300\tv3\tA\tG\t.\t.\t.\tGT\t0|1\t1|0\t0|0\t1|1"))
  for (field in names(rows)) {
    prefix <- file.path(dir, field)
    writeLines(c(head, rows[[field]]), paste0(prefix, ".vcf"))
    run_plink2("--vcf", paste0(prefix, ".vcf"), paste0("dosage=", toupper(field)),
               "--make-pgen", "--out", prefix)
    peer <- read_pgenlibr_lists(prefix)
    expect_identical(unname(read_pgen(prefix, dosage = TRUE)$genotype), peer$dosages, label = field)
    container <- paste0(prefix, ".arx")
    # PLINK 2 stores the phase of the calls of v1 as phased dosages in both files.
    expect_warning(pgen_import(prefix, container, verbose = FALSE),
                   if (field == "hds") "^2 variants of .* store phased dosages"
                   else "^1 variant of .* stores phased dosages")
    expect_identical(unname(read_container(container, dosage = TRUE)$genotype), peer$dosages,
                     label = field)
    exported <- paste0(prefix, "_exported")
    pgen_export(container, exported, progress = FALSE)
    expect_identical(read_pgenlibr_lists(exported)$dosages, peer$dosages, label = field)
    # The phased variant without dosages keeps its phase.
    last <- length(rows[[field]])
    expect_identical(read_pgen(exported, variants = last)$phase,
                     read_container(container, variants = last)$phase, label = field)
    expect_true(all(read_pgen(exported, variants = last)$phase[c(1, 2), 1]), label = field)
  }
})

test_that("a container whose dosage carriers and counts disagree is refused as damaged", {
  dir <- tempfile("dosage_damaged_")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  x <- matrix(c(0.5, 0, 1.2, 2, 0, 0.25, 1, 1), 4, 2)
  prefix <- file.path(dir, "d")
  write_pgen(prefix, x, dosage_variants(2), progress = FALSE)
  good <- file.path(dir, "good.arx")
  pgen_import(prefix, good, verbose = FALSE)
  # A copy whose first variant counts one dosage more than it has carriers.
  src <- arxlib::arx_open(good)
  bad <- file.path(dir, "bad.arx")
  out <- arxlib::arx_create(bad)
  for (node in arxlib::arx_nodes(src)) {
    values <- arxlib::arx_read(src, node)
    if (node == "dosage/@count") values[1] <- values[1] + 1L
    if (node == "dosage/data") values <- c(values, 0L, 0L)
    arxlib::arx_add_node(out, node, arxlib::arx_type(src, node))
    if (length(values)) arxlib::arx_append(out, node, values)
  }
  arxlib::arx_close(src)
  arxlib::arx_close(out)
  expect_identical(unname(read_container(good, dosage = TRUE)$genotype), floor(x * 16384 + 0.5) / 16384)
  expect_error(read_container(bad, dosage = TRUE), "do not match", class = "korvane_damaged_source_error")
  expect_error(pgen_export(bad, file.path(dir, "out"), progress = FALSE), "do not match",
               class = "korvane_damaged_source_error")
})
