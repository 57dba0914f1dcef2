# The sample and variant tables: what reaches the .psam and .pvar, what is
# refused before anything is written, and that PLINK 2 reads the fields back.

plink2_ok <- function(...) {
  log <- suppressWarnings(system2(plink2_binary(), c(..., "--threads", "1"), stdout = TRUE,
                                  stderr = TRUE))
  if (!is.null(attr(log, "status"))) stop("PLINK 2 failed:\n", paste(log, collapse = "\n"))
}

two_variants <- function(n_samples = 3L) {
  list(genotype = array(c(rep(c(0L, 1L), n_samples), rep(c(1L, 1L), n_samples)),
                        c(2, n_samples, 2)),
       variants = data.frame(chrom = "1", pos = c(10, 20), id = c("v1", "v2"), ref = "A",
                             alt = "C"))
}

written_lines <- function(variants = two_variants()$variants, samples = c("a", "b", "c"),
                          ext = ".psam") {
  d <- two_variants(if (is.data.frame(samples)) nrow(samples) else length(samples))
  prefix <- tempfile()
  on.exit(unlink(paste0(prefix, c(".pgen", ".pvar", ".psam"))))
  write_pgen(prefix, d$genotype, variants, samples = samples, progress = FALSE)
  readLines(paste0(prefix, ext))
}

test_that("sample tables are written as the .psam PLINK 2 expects", {
  cases <- list(
    list(c("a", "b", "c"), c("#IID", "a", "b", "c")),
    list(data.frame(iid = c("a", "b", "c")), c("#IID", "a", "b", "c")),
    # The same IID in two families is two samples.
    list(data.frame(FID = c("f1", "f2", "f1"), IID = c("a", "a", "b")),
         c("#FID\tIID", "f1\ta", "f2\ta", "f1\tb")),
    list(data.frame(IID = c("a", "b", "c"), SEX = c(1, 2, NA)),
         c("#IID\tSEX", "a\t1", "b\t2", "c\tNA")),
    list(data.frame(IID = c("a", "b", "c"), sex = c("M", "female", "0")),
         c("#IID\tSEX", "a\t1", "b\t2", "c\tNA")),
    list(data.frame(IID = c("a", "b", "c"), Sex = factor(c("F", "male", NA))),
         c("#IID\tSEX", "a\t2", "b\t1", "c\tNA")),
    list(data.frame(IID = c("a", "b", "c"), SEX = c(0L, 1L, 2L)),
         c("#IID\tSEX", "a\tNA", "b\t1", "c\t2")),
    # Parents: both columns, "0" for an unknown parent; SEX after them.
    list(data.frame(IID = c("a", "b", "c"), SEX = c(1, 2, 1), PAT = c(NA, NA, "a")),
         c("#IID\tPAT\tMAT\tSEX", "a\t0\t0\t1", "b\t0\t0\t2", "c\ta\t0\t1")),
    # Phenotypes: numbers, case/control as logical, categories ("NONE" missing).
    list(data.frame(IID = c("a", "b", "c"), height = c(1.5, NA, 180),
                    case = c(TRUE, FALSE, NA), pop = c("EUR", NA, "AFR"),
                    coded = c("1", "2", NA)),
         c("##korvaneColumn=<ID=case,Type=logical>", "##korvaneColumn=<ID=coded,Type=character>",
           "#IID\theight\tcase\tpop\tcoded", "a\t1.5\t2\tEUR\t1", "b\tNA\t1\tNONE\t2",
           "c\t180\tNA\tAFR\tNA"))
  )
  for (case in cases)
    expect_identical(written_lines(samples = case[[1]]), case[[2]], info = case[[2]][1])
})

test_that("sample tables that PLINK 2 would refuse or misread are refused", {
  iid <- c("a", "b", "c")
  cases <- list(
    list(data.frame(ID = iid), "a data frame of 3 rows with an IID column"),
    list(data.frame(IID = iid[1:2]), "a data frame of 3 rows with an IID column"),
    list(data.frame(FID = c("f", "f", "f"), IID = c("a", "b", "a")),
         "Sample ID (FID 'f', IID 'a') occurs more than once. Samples 1 and 3 have it."),
    list(data.frame(IID = iid, iid = iid), "'samples' has more than one column 'IID'."),
    list(data.frame(IID = c("a", "0", "c")), "Sample 2 has the IID '0'"),
    list(data.frame(IID = c("a", "#b", "c")), "Sample 2: an ID in the first .psam column"),
    list(data.frame(FID = c("a", "b c", "d"), IID = iid), "FID of sample 2 is 'b c'"),
    list(data.frame(IID = iid, SID = iid), "Column 'SID' of 'samples' is not supported"),
    list(data.frame(IID = iid, SEX = c(1, 3, 2)), "sample 2 has '3'"),
    list(data.frame(IID = iid, SEX = c("m", "x", "f")), "sample 2 has 'x'"),
    list(data.frame(IID = iid, P = c("1", "x", NA)), "Phenotype 'P' mixes numbers and categories"),
    list(data.frame(IID = iid, P = c(1, Inf, NA)), "Phenotype 'P' of sample 2 is Inf"),
    list(data.frame(IID = iid, P = c("x", "y z", NA)), "Phenotype 'P' of sample 2 ('y z')"),
    list(stats::setNames(data.frame(iid, 1:3), c("IID", "my pheno")),
         "The phenotype column name 'my pheno'")
  )
  d <- two_variants()
  prefix <- tempfile()
  for (case in cases) {
    expect_error(write_pgen(prefix, d$genotype, d$variants, samples = case[[1]],
                            progress = FALSE), case[[2]], fixed = TRUE)
    expect_false(any(file.exists(paste0(prefix, c(".pgen", ".pvar", ".psam")))))
  }
})

test_that("variant columns are taken in either case, with the optional fields", {
  upper <- data.frame(CHROM = "1", POS = c("10", "20"), ID = c("v1", "v2"), REF = "A",
                      ALT = "C")
  expect_identical(written_lines(upper, ext = ".pvar"),
                   c("#CHROM\tPOS\tID\tREF\tALT", "1\t10\tv1\tA\tC", "1\t20\tv2\tA\tC"))
  full <- cbind(upper, QUAL = c(50, NA), filter = c("PASS", "q10;lowq"),
                Info = c("DP=3;AF=0.5", NA), CM = c(0.25, 1))
  expect_identical(written_lines(full, ext = ".pvar"),
                   c("##INFO=<ID=DP,Number=.,Type=String,Description=\"DP\">",
                     "##INFO=<ID=AF,Number=.,Type=String,Description=\"AF\">",
                     "##FILTER=<ID=q10,Description=\"q10\">",
                     "##FILTER=<ID=lowq,Description=\"lowq\">",
                     "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tCM",
                     "1\t10\tv1\tA\tC\t50\tPASS\tDP=3;AF=0.5\t0.25",
                     "1\t20\tv2\tA\tC\t.\tq10;lowq\t.\t1"))
  # QUAL, FILTER and INFO go together: one of them brings the other two as ".".
  expect_identical(written_lines(cbind(upper, INFO = c("FLAG", ".")), ext = ".pvar")[-1],
                   c("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO",
                     "1\t10\tv1\tA\tC\t.\t.\tFLAG", "1\t20\tv2\tA\tC\t.\t.\t."))
})

test_that("variant tables that PLINK 2 would refuse or misread are refused", {
  v <- data.frame(chrom = c("1", "1", "2"), pos = c(10, 20, 30), id = c("v1", "v2", "v3"),
                  ref = "A", alt = "C")
  with_col <- function(name, value) {
    v[[name]] <- value
    v
  }
  cases <- list(
    list(with_col("chrom", c("1", "2", "1")),
         "Chromosome '1' is split: variant 3 ('v3') comes after variant 1 ('v1')"),
    list(with_col("chrom", c("chrX", "2", "X")), "Chromosome 'X' is split: variant 3 ('v3')"),
    list(with_col("chrom", c("1", ".", "2")), "Variant 2 ('v2') has the chromosome '.'"),
    list(with_col("pos", c(10, NA, 30)), "variant 2 ('v2') has none."),
    list(with_col("pos", c("10", "", "30")), "variant 2 ('v2') has ''."),
    list(with_col("pos", c("10", "1e3", "30")), "variant 2 ('v2') has '1e3'."),
    list(with_col("pos", c(10, -1, 30)), "variant 2 ('v2') has '-1'."),
    list(with_col("pos", c(10, 1.5, 30)), "variant 2 ('v2') has '1.5'."),
    list(with_col("pos", c(10, 2147483647, 30)), "up to 2147483646: variant 2"),
    list(with_col("ref", c("A", "", "A")), "Column 'ref' of 'variants' should hold non-empty"),
    list(with_col("alt", c("C", "C,", "A")), "Variant 2 has an empty, missing or repeated allele"),
    list(cbind(v, QUAL = c("1", "x", ".")), "Column 'QUAL' of 'variants' should hold numbers or '.': variant 2"),
    list(cbind(v, INFO = c("A=1", "A=1 2", ".")), "Column 'INFO' of 'variants' should hold fields without white space"),
    list(cbind(v, cm = c(0, NA, 1)), "Column 'cm' of 'variants' should hold finite numbers: variant 2"),
    list(cbind(v, POS = 1:3), "'variants' has more than one column 'POS'.")
  )
  g <- array(0L, c(2, 3, 3))
  prefix <- tempfile()
  for (case in cases) {
    expect_error(write_pgen(prefix, g, case[[1]], progress = FALSE), case[[2]], fixed = TRUE)
    expect_false(any(file.exists(paste0(prefix, c(".pgen", ".pvar", ".psam")))))
  }
})

test_that("text PLINK 2 misreads is refused naming the column and the row", {
  v <- data.frame(chrom = "1", pos = c(10, 20, 30), id = c("v1", "v2", "v3"), ref = "A",
                  alt = "C")
  with_value <- function(name, value, row = 2L) {
    v[[name]] <- as.character(v[[name]])
    v[[name]][row] <- value
    v
  }
  iid <- c("a", "b", "c")
  long_id <- strrep("x", 16001)
  not_utf8 <- "\xff\xfe"
  control <- "Column '%s' of '%s', %s 2: the field holds the control character 0x01"
  bytes <- "Column '%s' of '%s', %s 2: the field holds bytes that are not UTF-8 text"
  cases <- list(
    list(with_value("id", "a\001b"), iid, sprintf(control, "id", "variants", "variant")),
    list(with_value("ref", "A\001"), iid, sprintf(control, "ref", "variants", "variant")),
    list(with_value("chrom", not_utf8, 1:3), iid, "Column 'chrom' of 'variants', variant 1: the field holds bytes"),
    list(with_value("alt", not_utf8), iid, sprintf(bytes, "alt", "variants", "variant")),
    list(with_value("id", long_id), iid,
         "Column 'id' of 'variants', variant 2: the ID is 16001 bytes long, but PLINK 2 takes IDs of at most 16000."),
    list(with_value("ref", "A,G"), iid,
         "Column 'ref' of 'variants', variant 2 ('v2'): REF 'A,G' holds a comma"),
    list(cbind(v, INFO = c("A=1", "B\002", ".")), iid,
         "Column 'INFO' of 'variants', variant 2: the field holds the control character 0x02"),
    list(cbind(v, FILTER = c("PASS", not_utf8, ".")), iid, sprintf(bytes, "FILTER", "variants", "variant")),
    list(structure(v, header = c("##source=x", paste0("##a=", not_utf8))), iid,
         "The \"header\" attribute of 'variants', line 2: the field holds bytes"),
    list(v, c("a", "b\001", "c"), sprintf(control, "IID", "samples", "sample")),
    list(v, data.frame(FID = c("f", not_utf8, "f"), IID = iid), sprintf(bytes, "FID", "samples", "sample")),
    list(v, data.frame(IID = c("a", long_id, "c")), "Column 'IID' of 'samples', sample 2: the ID is 16001 bytes"),
    list(v, data.frame(IID = iid, PAT = c("0", "p\001", "0")), sprintf(control, "PAT", "samples", "sample")),
    list(v, data.frame(IID = iid, P = c("x", not_utf8, "y")), sprintf(bytes, "P", "samples", "sample")),
    list(v, stats::setNames(data.frame(iid, 1:3), c("IID", not_utf8)),
         "The name of column 2 of 'samples' holds bytes that are not UTF-8 text"),
    list(stats::setNames(v, c("chrom", "pos", "id\001", "ref", "alt")), iid,
         "The name of column 3 of 'variants' holds bytes that are not UTF-8 text, or control")
  )
  g <- array(0L, c(2, 3, 3))
  prefix <- tempfile()
  for (case in cases) {
    err <- expect_error(write_pgen(prefix, g, case[[1]], case[[2]], progress = FALSE), case[[3]],
                        fixed = TRUE)
    expect_s3_class(err, "korvane_input_error")
    expect_false(any(file.exists(paste0(prefix, c(".pgen", ".pvar", ".psam")))))
  }
  # The longest IDs PLINK 2 takes are written, and PLINK 2 reads them.
  longest <- strrep("y", 16000)
  write_pgen(prefix, g, with_value("id", longest), c("a", longest, "c"), progress = FALSE)
  plink2_ok("--pfile", prefix, "--validate", "--out", tempfile())
  expect_identical(read_pgen(prefix)$variants$ID[2], longest)
})

test_that("text R marks as latin1 is written as UTF-8, and PLINK 2 reads it", {
  latin1 <- function(x) {
    x <- iconv(x, "UTF-8", "latin1")
    Encoding(x) <- "latin1"
    x
  }
  accented <- latin1(c("Jos\u00e9", "Zo\u00eb", "Ren\u00e9e"))
  v <- data.frame(chrom = "1", pos = 1:3, id = latin1(c("v\u00e01", "v2", "v3")), ref = "A",
                  alt = "C", INFO = latin1(c("N=\u00e9", ".", ".")), stringsAsFactors = FALSE)
  attr(v, "header") <- latin1("##source=caf\u00e9")
  samples <- data.frame(IID = accented, P = latin1(c("gr\u00fcn", "rot", "gr\u00fcn")),
                        stringsAsFactors = FALSE)
  prefix <- tempfile()
  write_pgen(prefix, array(0L, c(2, 3, 3)), v, samples, progress = FALSE)
  plink2_ok("--pfile", prefix, "--validate", "--out", tempfile())
  back <- read_pgen(prefix)
  expect_identical(back$samples$IID, enc2utf8(accented))
  expect_identical(back$samples$P, enc2utf8(samples$P))
  expect_identical(back$variants$ID, enc2utf8(v$id))
  expect_identical(back$variants$INFO[1], enc2utf8(v$INFO[1]))
  expect_true(validUTF8(readChar(paste0(prefix, ".pvar"), 1e4, useBytes = TRUE)))
  expect_true(any(readLines(paste0(prefix, ".pvar"), encoding = "UTF-8") == "##source=caf\u00e9"))
})

test_that("chromosome names are taken as the same chromosome exactly where PLINK 2 does", {
  # Each pair is written as rows A, 2, B, 3: PLINK 2 calls it split when it takes
  # A and B for one chromosome.
  pairs <- list(c("1", "4"), c("chr1", "1"), c("01", "1"), c("CHR1", "1"), c("x", "X"),
                c("M", "MT"), c("23", "X"), c("chrM", "26"), c("XY", "25"), c("chrY", "24"),
                c("0", "chr0"), c("0X", "X"), c("ctgA", "chrctgA"), c("ctgA", "CTGA"),
                c("chr27", "27"), c("27", "027"), c("PAR1", "X"), c("chrUn", "Un"))
  dir <- tempfile("chrom-")
  dir.create(dir)
  d <- two_variants()
  genotype <- array(0L, c(2, 3, 4))
  for (pair in pairs) {
    chrom <- c(pair[1], "2", pair[2], "3")
    variants <- data.frame(chrom = chrom, pos = 1:4, id = paste0("v", 1:4), ref = "A",
                           alt = "C")
    ours <- tryCatch({
      korvane:::check_contiguous_chromosomes(chrom, variants$id)
      "accepted"
    }, error = function(e) "split")
    # PLINK 2's verdict on the same table, through a fileset written without the check.
    prefix <- file.path(dir, "p")
    write_pgen(prefix, genotype, transform(variants, chrom = "1"), progress = FALSE,
               overwrite = TRUE)
    writeLines(c("#CHROM\tPOS\tID\tREF\tALT", paste(chrom, 1:4, variants$id, "A", "C", sep = "\t")),
               paste0(prefix, ".pvar"))
    log <- suppressWarnings(system2(plink2_binary(), c("--pfile", prefix, "--allow-extra-chr",
                                                       "--make-pgen", "--out", file.path(dir, "o"),
                                                       "--threads", "1"),
                                    stdout = TRUE, stderr = TRUE))
    theirs <- if (any(grepl("split chromosome", log))) "split" else "accepted"
    expect_identical(ours, theirs, info = paste(pair, collapse = " vs "))
  }
})

test_that("FID, SEX, parents, a phenotype, QUAL, FILTER and INFO round trip through PLINK 2", {
  dir <- tempfile("tables-")
  dir.create(dir)
  prefix <- file.path(dir, "x")
  genotype <- array(c(0L, 1L, 1L, 1L, 0L, 0L, 0L, 1L,
                      0L, 0L, 0L, 1L, 1L, 1L, NA, NA,
                      1L, 1L, 0L, 0L, 0L, 1L, 0L, 0L), c(2, 4, 3))
  samples <- data.frame(FID = c("f1", "f1", "f2", "f2"), IID = c("a", "b", "a", "c"),
                        SEX = c("M", "F", "male", NA), PAT = c("0", "0", "0", "a"),
                        MAT = c("0", "0", "0", "0"), height = c(1.5, 1.7, NA, 1.2))
  variants <- data.frame(CHROM = c("1", "1", "X"), POS = c(100, 200, 300),
                         ID = c("v1", "v2", "v3"), REF = "A", ALT = "G",
                         QUAL = c(50, NA, 12.5), FILTER = c("PASS", "q10", NA),
                         INFO = c("DP=3;AF=0.5", NA, "FLAG"), CM = c(0, 0.5, 1.25))
  # Sample 3 is male with a heterozygous call on X: written as given, not haploid.
  write_pgen(prefix, genotype, variants, samples = samples, progress = FALSE, haploid = FALSE)
  plink2_ok("--pfile", prefix, "--make-pgen", "--out", file.path(dir, "y"))
  psam <- utils::read.table(file.path(dir, "y.psam"), header = TRUE, comment.char = "",
                            sep = "\t", stringsAsFactors = FALSE, na.strings = "NA")
  expect_identical(psam[[1]], samples$FID)
  expect_identical(psam$IID, samples$IID)
  expect_identical(psam$SEX, c(1L, 2L, 1L, NA))
  expect_identical(psam$PAT, samples$PAT)
  expect_equal(psam$height, samples$height)
  body <- function(path) grep("^[^#]", readLines(path), value = TRUE)
  expect_identical(body(file.path(dir, "y.pvar")),
                   c("1\t100\tv1\tA\tG\t50\tPASS\tDP=3;AF=0.5\t0",
                     "1\t200\tv2\tA\tG\t.\tq10\t.\t0.5",
                     "X\t300\tv3\tA\tG\t12.5\t.\tFLAG\t1.25"))
  # pgenlibr reads the same .pvar, header lines and all.
  require_pgenlibr()
  pvar <- pgenlibr::NewPvar(paste0(prefix, ".pvar"))
  pgen <- pgenlibr::NewPgen(paste0(prefix, ".pgen"), pvar = pvar)
  expect_identical(vapply(1:3, function(v) pgenlibr::GetVariantId(pvar, v), ""), variants$ID)
  calls <- pgenlibr::IntBuf(pgen)
  pgenlibr::ReadHardcalls(pgen, calls, 2L)
  expect_identical(as.integer(calls), c(0L, 1L, 2L, NA))
  pgenlibr::ClosePgen(pgen)
  pgenlibr::ClosePvar(pvar)
  plink2_ok("--pfile", prefix, "--export", "vcf", "--out", file.path(dir, "z"))
  vcf <- body(file.path(dir, "z.vcf"))
  expect_identical(sub("\tGT\t.*$", "", vcf),
                   c("1\t100\tv1\tA\tG\t50\tPASS\tDP=3;AF=0.5", "1\t200\tv2\tA\tG\t.\tq10\t.",
                     "X\t300\tv3\tA\tG\t12.5\t.\tFLAG"))
  vcf_header <- grep("^#CHROM", readLines(file.path(dir, "z.vcf")), value = TRUE)
  expect_identical(strsplit(vcf_header, "\t")[[1]][-(1:9)], c("f1_a", "f1_b", "f2_a", "f2_c"))
  # --missing reports the phenotype's missing values; --freq counts founders only
  # (f2_c has a father in the data) and one allele per male on X.
  plink2_ok("--pfile", prefix, "--freq", "--missing", "--out", file.path(dir, "s"))
  smiss <- utils::read.table(file.path(dir, "s.smiss"), header = TRUE, comment.char = "")
  expect_identical(smiss$IID, samples$IID)
  expect_identical(smiss$MISSING_CT, c(0L, 0L, 0L, 1L))
  expect_identical(smiss$height, c("N", "N", "Y", "N"))
  afreq <- utils::read.table(file.path(dir, "s.afreq"), header = TRUE, comment.char = "")
  expect_identical(afreq$ID, variants$ID)
  expect_identical(afreq$OBS_CT, c(6L, 6L, 4L))
})
