# Our PGEN reader against the peers: hardcalls as pgenlibr reads them, phased
# calls as PLINK 2 exports them, dosages as pgenlibr's ReadList() returns them,
# over our files and PLINK 2's own (records against earlier ones, phased and
# multiallelic VCF imports, dosages); damaged files refused with file, variant
# and reason.

run_plink2 <- function(...) {
  log <- system2(plink2_binary(), c(..., "--threads", "1"), stdout = TRUE, stderr = TRUE)
  if (!is.null(attr(log, "status"))) stop("PLINK 2 failed:\n", paste(log, collapse = "\n"))
  invisible(log)
}

write_vcf <- function(path, gt, alt, format = "GT") {
  writeLines(c("##fileformat=VCFv4.2", "##contig=<ID=1>",
               "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"GT\">",
               "##FORMAT=<ID=DS,Number=A,Type=Float,Description=\"DS\">",
               paste(c("#CHROM", "POS", "ID", "REF", "ALT", "QUAL", "FILTER", "INFO", "FORMAT",
                       paste0("s", seq_len(ncol(gt)))), collapse = "\t"),
               vapply(seq_len(nrow(gt)), function(v)
                 paste(c("1", 10 * v, paste0("v", v), "A", alt[v], ".", ".", ".", format, gt[v, ]),
                       collapse = "\t"), "")), path)
  path
}

# Filesets of every kind a reader meets, made once.
peer_filesets <- local({
  made <- NULL
  function() {
    if (!is.null(made)) return(made)
    dir <- tempfile("peer_sets_")
    dir.create(dir)
    set.seed(29)
    sets <- list()
    # Ours: phased, 2 to 7 alleles, every main-track form, missing calls.
    specs <- variant_specs(alleles = c(2L, 3L, 7L), alt1_share = c(0.3, 0.97))
    geno <- random_genotypes(70L, specs, half_missing = 0)
    sets$ours <- file.path(dir, "ours")
    write_pgen(sets$ours, geno, variant_table(specs$alleles),
               phase = matrix(stats::runif(70L * nrow(specs)) < 0.6, 70L), progress = FALSE)
    # PLINK 2's synthetic data: missing calls, records against earlier ones.
    sets$dummy <- file.path(dir, "dummy")
    run_plink2("--dummy", "300", "400", "0.03", "--make-pgen", "--out", sets$dummy)
    # PLINK 2 from a phased multiallelic VCF, partly unphased, with missing calls.
    n <- 25L
    alleles <- rep(c(2L, 3L, 4L, 6L), 10L)
    gt <- t(vapply(alleles, function(k) {
      a <- sample.int(k, n, TRUE) - 1L
      b <- sample.int(k, n, TRUE) - 1L
      call <- paste0(a, ifelse(stats::runif(n) < 0.7, "|", "/"), b)
      call[stats::runif(n) < 0.05] <- "./."
      call
    }, character(n)))
    alt <- vapply(alleles, function(k) paste(c("C", "G", "T", "CA", "CG")[seq_len(k - 1L)],
                                             collapse = ","), "")
    sets$vcf_phased <- file.path(dir, "vcf_phased")
    run_plink2("--vcf", write_vcf(file.path(dir, "phased.vcf"), gt, alt), "--make-pgen",
               "--out", sets$vcf_phased)
    # PLINK 2 from a VCF with dosages.
    ds <- matrix(round(stats::runif(30L * n, 0, 2), 2), 30L)
    whole <- stats::runif(length(ds)) < 0.4
    ds[whole] <- round(ds[whole])
    gt <- matrix(paste0(ifelse(ds < 0.5, "0/0", ifelse(ds < 1.5, "0/1", "1/1")), ":", ds), 30L)
    sets$vcf_dosage <- file.path(dir, "vcf_dosage")
    run_plink2("--vcf", write_vcf(file.path(dir, "dosage.vcf"), gt, rep("C", 30L), "GT:DS"),
               "dosage=DS", "--make-pgen", "--out", sets$vcf_dosage)
    # pgenlibr's dosage writer.
    sets$pgenlibr_dosage <- file.path(dir, "pgenlibr_dosage")
    writer <- pgenlibr::NewPgenWriter(paste0(sets$pgenlibr_dosage, ".pgen"), 300L, 40L,
                                      dosage_present = TRUE)
    for (v in seq_len(40L)) {
      d <- ifelse(stats::runif(300L) < 0.7, sample(0:2, 300L, TRUE), round(stats::runif(300L, 0, 2), 3))
      d[stats::runif(300L) < 0.03] <- NA
      pgenlibr::AppendDosages(writer, d)
    }
    pgenlibr::ClosePgenWriter(writer)
    write_pvar_table(data.frame(CHROM = "1", POS = 1:40, ID = paste0("v", 1:40), REF = "A",
                                ALT = "C"), paste0(sets$pgenlibr_dosage, ".pvar"))
    write_psam_table(data.frame(IID = paste0("s", 1:300)), paste0(sets$pgenlibr_dosage, ".psam"))
    made <<- sets
    sets
  }
})

test_that("our hardcalls of every allele equal pgenlibr's, and dosages its ReadList()", {
  require_pgenlibr()
  for (name in names(peer_filesets())) {
    prefix <- peer_filesets()[[name]]
    x <- read_pgen(prefix)
    pvar <- pgenlibr::NewPvar(paste0(prefix, ".pvar"))
    pgen <- pgenlibr::NewPgen(paste0(prefix, ".pgen"), pvar = pvar)
    buf <- pgenlibr::IntBuf(pgen)
    for (v in seq_len(pgenlibr::GetVariantCt(pgen))) {
      for (allele in seq_len(pgenlibr::GetAlleleCt(pvar, v) - 1L)) {
        pgenlibr::ReadHardcalls(pgen, buf, v, allele_num = allele + 1L)
        ours <- (x$genotype[1L, , v] == allele) + (x$genotype[2L, , v] == allele)
        expect_identical(unname(ours), buf, info = sprintf("%s variant %d allele %d", name, v, allele))
      }
    }
    if (all(allele_counts_from_alt(x$variants$ALT) <= 2L)) {
      m <- pgenlibr::GetVariantCt(pgen)
      expect_equal(unname(read_pgen(prefix, dosage = TRUE)$genotype), pgenlibr::ReadList(pgen, seq_len(m)),
                   info = name)
      s <- c(7L, 3L, 12L)
      v <- c(m, 2L, 5L, 6L)
      expect_equal(unname(read_pgen(prefix, dosage = TRUE, samples = s, variants = v)$genotype),
                   pgenlibr::ReadList(pgen, seq_len(m))[s, v], info = name)
    }
    pgenlibr::ClosePgen(pgen)
    pgenlibr::ClosePvar(pvar)
  }
  # A dosage matrix is double exactly where a file stores dosages.
  expect_type(read_pgen(peer_filesets()$dummy, dosage = TRUE)$genotype, "integer")
  expect_type(read_pgen(peer_filesets()$vcf_dosage, dosage = TRUE)$genotype, "double")
})

test_that("phased calls, multiallelic ones included, are those PLINK 2 exports", {
  for (name in c("ours", "vcf_phased", "dummy")) {
    prefix <- peer_filesets()[[name]]
    out <- tempfile("export_")
    run_plink2("--pfile", prefix, "--export", "vcf", "--out", out)
    lines <- readLines(paste0(out, ".vcf"))
    gt <- do.call(rbind, lapply(strsplit(lines[!startsWith(lines, "#")], "\t", fixed = TRUE),
                                function(f) f[-(1:9)]))
    alleles <- strsplit(t(gt), "[/|]")
    first <- suppressWarnings(as.integer(vapply(alleles, `[`, "", 1L)))
    second <- suppressWarnings(as.integer(vapply(alleles, function(a) a[length(a)], "")))
    separator_phased <- grepl("|", t(gt), fixed = TRUE)
    x <- read_pgen(prefix)
    a <- as.vector(x$genotype[1L, , ])
    b <- as.vector(x$genotype[2L, , ])
    phased <- if (is.null(x$phase)) logical(length(a)) else as.vector(x$phase)
    # Heterozygous calls PLINK 2 prints phased must be ours phased, in the same order.
    het <- !is.na(first) & first != second
    expect_identical(phased[het], separator_phased[het], info = name)
    expect_identical(a[phased], first[phased], info = name)
    expect_identical(b[phased], second[phased], info = name)
    # The rest as unordered pairs.
    expect_identical(pmin(a, b)[!phased], pmin(first, second)[!phased], info = name)
    expect_identical(pmax(a, b)[!phased], pmax(first, second)[!phased], info = name)
    if (name == "vcf_phased")
      expect_true(any(phased & as.vector(col(x$phase)) %in%
                        which(allele_counts_from_alt(x$variants$ALT) > 2L)))
  }
})

test_that("damaged files are refused naming the file, the variant and what is wrong", {
  prefix <- peer_filesets()$ours
  dir <- tempfile("damaged_")
  dir.create(dir)
  copy <- file.path(dir, "x")
  file.copy(paste0(prefix, c(".pvar", ".psam")), paste0(copy, c(".pvar", ".psam")))
  good <- file_bytes(paste0(prefix, ".pgen"))
  # The index of this file: 8-bit types and lengths, so the records' offsets are known.
  variants <- nrow(read_pvar_table(paste0(prefix, ".pvar")))
  width <- bitwAnd(as.integer(good[12L]), 3L) + 1L
  header <- 12L + 8L + variants * (1L + width)
  lengths <- vapply(seq_len(variants), function(v) {
    at <- 12L + 8L + variants + (v - 1L) * width
    sum(as.integer(good[at + seq_len(width)]) * 256^(seq_len(width) - 1L))
  }, 0)
  start <- header + c(0, cumsum(lengths))
  ids <- read_pvar_table(paste0(prefix, ".pvar"))$ID
  types <- as.integer(good[12L + 8L + seq_len(variants)])
  # A multiallelic record: its track's format byte follows a 2-bit main track of 70
  # samples (18 bytes) in a record of type 8 or 24.
  multi <- which(types %in% c(8L, 24L))[1L]
  cases <- list(
    list(bytes = c(good, as.raw(0)), variant = NA, reason = "its variant index adds up to"),
    list(bytes = good[-length(good)], variant = NA, reason = "is truncated"),
    list(bytes = replace(good, start[multi] + 19L, as.raw(0x33)), variant = multi,
         reason = "its multiallelic track has the format byte 0x33"))
  for (case in cases) {
    writeBin(case$bytes, paste0(copy, ".pgen"))
    err <- expect_error(read_pgen(copy), class = "korvane_damaged_source_error")
    expect_s3_class(err, "korvane_error")
    expect_match(conditionMessage(err), paste0(copy, ".pgen"), fixed = TRUE)
    expect_match(conditionMessage(err), case$reason, fixed = TRUE)
    if (!is.na(case$variant))
      expect_match(conditionMessage(err),
                   sprintf("variant %d ('%s')", case$variant, ids[case$variant]), fixed = TRUE)
    expect_error(pgen_import(copy, file.path(dir, "x.arx"), verbose = FALSE),
                 class = "korvane_damaged_source_error")
    expect_false(file.exists(file.path(dir, "x.arx")))
  }
  # A variant selection reads only the records it needs.
  writeBin(cases[[3]]$bytes, paste0(copy, ".pgen"))
  expect_identical(read_pgen(copy, variants = multi - 1L)$genotype,
                   read_pgen(prefix, variants = multi - 1L)$genotype)
})

test_that("a file of phased dosages reads as pgenlibr reads it, the phased dosages passed over", {
  dir <- tempfile("hds_")
  dir.create(dir)
  vcf <- file.path(dir, "hds.vcf")
  writeLines(c("##fileformat=VCFv4.2", "##contig=<ID=1>",
               "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"GT\">",
               "##FORMAT=<ID=HDS,Number=2,Type=Float,Description=\"HDS\">",
               "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\ta\tb",
               "1\t20\tv1\tA\tC\t.\t.\t.\tGT:HDS\t0|1:0.1,0.8\t1|0:0.9,0.3"), vcf)
  run_plink2("--vcf", vcf, "dosage=HDS", "--make-pgen", "--out", file.path(dir, "hds"))
  # A dosage track of every sample: the phased-dosage track has no sample bits.
  x <- read_pgen(file.path(dir, "hds"))
  expect_identical(unname(x$genotype[, , 1]), matrix(c(0L, 1L, NA, NA), 2))
  expect_identical(unname(x$phase[, 1]), c(TRUE, FALSE))
  require_pgenlibr()
  pgen <- pgenlibr::NewPgen(file.path(dir, "hds.pgen"))
  on.exit(pgenlibr::ClosePgen(pgen))
  expect_identical(unname(read_pgen(file.path(dir, "hds"), dosage = TRUE)$genotype),
                   pgenlibr::ReadList(pgen, 1L))
})
