# The variant and sample table readers and writers, on small files written here.

table_file <- function(lines, ext) {
  path <- tempfile(fileext = ext)
  writeLines(lines, path)
  path
}

pvar_frame <- function(...) data.frame(..., stringsAsFactors = FALSE, check.names = FALSE)

test_that("variant tables of every layout read with PLINK 2 column names and types", {
  cases <- list(
    "PLINK 2 header after ## lines" = list(
      lines = c("##fileformat=VCFv4.2", "##contig=<ID=chrX>",
                "#CHROM\tPOS\tID\tREF\tALT", "chrX\t5\t1:5:A:C\tA\tC",
                "chrX\t9\tNA\tG\tT,TT"),
      expected = pvar_frame(CHROM = "chrX", POS = c(5L, 9L), ID = c("1:5:A:C", "NA"),
                            REF = c("A", "G"), ALT = c("C", "T,TT")),
      header = c("##fileformat=VCFv4.2", "##contig=<ID=chrX>")),
    "optional columns, CM before the others" = list(
      lines = c("#CHROM\tPOS\tID\tREF\tALT\tCM\tQUAL\tFILTER\tINFO",
                "1\t100\tv1\tA\t.\t0.25\t.\tPASS\tAF=0.1;DB",
                "1\t200\tv2\tC\tG\t1\t30\tq10\t."),
      expected = pvar_frame(CHROM = "1", POS = c(100L, 200L), ID = c("v1", "v2"),
                            REF = c("A", "C"), ALT = c(".", "G"), QUAL = c(NA, 30),
                            FILTER = c("PASS", "q10"), INFO = c("AF=0.1;DB", NA),
                            CM = c(0.25, 1))),
    "a column PLINK 2 does not name comes last" = list(
      lines = c("#CHROM\tPOS\tID\tREF\tALT\tMyScore", "2\t7\tv\tT\tA\t0.5"),
      expected = pvar_frame(CHROM = "2", POS = 7L, ID = "v", REF = "T", ALT = "A",
                            MyScore = 0.5)),
    "headerless .bim, tabs" = list(
      lines = c("1\trs1\t0\t10\tC\tA", "22\trs2\t1.5\t20\tG\tT"),
      expected = pvar_frame(CHROM = c("1", "22"), POS = c(10L, 20L), ID = c("rs1", "rs2"),
                            REF = c("A", "T"), ALT = c("C", "G"), CM = c(0, 1.5))),
    "headerless .bim, runs of spaces and tabs" = list(
      lines = c("1  rs1 0\t10 C A", "22 rs2\t 1.5 20  G T "),
      expected = pvar_frame(CHROM = c("1", "22"), POS = c(10L, 20L), ID = c("rs1", "rs2"),
                            REF = c("A", "T"), ALT = c("C", "G"), CM = c(0, 1.5))),
    "tabs, and a space further down" = list(
      lines = c("#CHROM\tPOS\tID\tREF\tALT", "1\t5\tv1\tA\tC", "1 6\tv2\tA\tC"),
      expected = pvar_frame(CHROM = "1", POS = 5:6, ID = c("v1", "v2"), REF = "A", ALT = "C")),
    "CRLF line ends" = list(
      lines = c("##fileformat=VCFv4.2", "#CHROM\tPOS\tID\tREF\tALT", "1\t5\tv1\tA\tC",
                "1\t6\tv2\tA\tC,G"),
      crlf = TRUE,
      expected = pvar_frame(CHROM = "1", POS = 5:6, ID = c("v1", "v2"), REF = "A",
                            ALT = c("C", "C,G")),
      header = "##fileformat=VCFv4.2"),
    "header and no variant" = list(
      lines = c("#CHROM\tPOS\tID\tREF\tALT\tINFO"),
      expected = pvar_frame(CHROM = character(), POS = integer(), ID = character(),
                            REF = character(), ALT = character(), INFO = character()))
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    path <- table_file(case$lines, ".pvar")
    if (isTRUE(case$crlf)) writeBin(charToRaw(paste0(case$lines, "\r\n", collapse = "")), path)
    table <- read_pvar_table(path)
    expect_identical(attr(table, "header"), case$header, info = name)
    attr(table, "header") <- NULL
    expect_identical(table, case$expected, info = name)
  }
})

test_that("a selection of rows reads those rows in the order asked", {
  path <- table_file(c("##x=y", "#CHROM\tPOS\tID\tREF\tALT",
                       sprintf("1\t%d\tv%d\tA\tC", 1:10, 1:10)), ".pvar")
  for (rows in list(1L, 4:7, 10L, c(9, 2, 5), c(3L, 3L))) {
    table <- read_pvar_table(path, rows = rows)
    expect_identical(table$ID, paste0("v", rows))
    expect_identical(table$POS, as.integer(rows))
    expect_identical(rownames(table), as.character(seq_along(rows)))
  }
  for (rows in list(11L, 9:11, c(2L, 12L)))
    expect_error(read_pvar_table(path, rows = rows), "has no row 1[12]\\.")
  expect_error(read_pvar_table(path, rows = c(0, 1)), "'rows' should be NULL or positive")
  expect_error(read_pvar_table(path, rows = 1.5), "'rows' should be NULL or positive")
})

test_that("sample tables of every layout read with PLINK 2 column names and types", {
  cases <- list(
    "IID only; IDs that look like NA, numbers or lists stay text" = list(
      lines = c("#IID", "NA", "007", "a,b"),
      expected = pvar_frame(IID = c("NA", "007", "a,b"))),
    "families, sex, parents and phenotypes, put in PLINK 2 order" = list(
      lines = c("#FID\tIID\tSEX\tPAT\tMAT\tPHENO1\tbmi\tgroup",
                "f1\ts1\t1\t0\t0\t2\t22.5\tA", "f1\ts2\t2\ts1x\t0\t1\tNA\tNA",
                "f2\ts1\tNA\t0\t0\tNA\t-9\tB"),
      expected = pvar_frame(FID = c("f1", "f1", "f2"), IID = c("s1", "s2", "s1"),
                            PAT = c("0", "s1x", "0"), MAT = "0", SEX = c(1L, 2L, NA),
                            PHENO1 = c(2L, 1L, NA), bmi = c(22.5, NA, -9),
                            group = c("A", "NA", "B"))),
    "an SID column stays text, in its place after IID" = list(
      lines = c("#IID\tSEX\tSID", "a\t1\t007", "b\t2\t010"),
      expected = pvar_frame(IID = c("a", "b"), SID = c("007", "010"), SEX = 1:2)),
    "a column of NA only is integer" = list(
      lines = c("#IID\tSEX", "s1\tNA", "s2\tNA"),
      expected = pvar_frame(IID = c("s1", "s2"), SEX = c(NA_integer_, NA_integer_))),
    "headerless .fam, single spaces" = list(
      lines = c("f1 s1 0 0 1 -9", "f1 s2 s1 0 2 1.5"),
      expected = pvar_frame(FID = "f1", IID = c("s1", "s2"), PAT = c("0", "s1"), MAT = "0",
                            SEX = 1:2, PHENO1 = c(-9, 1.5))),
    "headerless .fam, spaces, and a tab further down" = list(
      lines = c("f1  s1 0 0 1 2", "f1 s2\t0 0 2 1", "f1 s3 0 0 2 1"),
      expected = pvar_frame(FID = "f1", IID = c("s1", "s2", "s3"), PAT = "0", MAT = "0",
                            SEX = c(1L, 2L, 2L), PHENO1 = c(2L, 1L, 1L))),
    "headerless .fam, mixed white space" = list(
      lines = c("f1  s1\t0 0 1 2", "f1\ts2 0\t0  2 1"),
      expected = pvar_frame(FID = "f1", IID = c("s1", "s2"), PAT = "0", MAT = "0",
                            SEX = 1:2, PHENO1 = 2:1))
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    expect_identical(read_psam_table(table_file(case$lines, ".psam")), case$expected,
                     info = name)
  }
})

test_that("unreadable tables are refused with the reason", {
  cases <- list(
    list(read_pvar_table, c("#POS\tCHROM\tID\tREF\tALT", "1\t1\tv\tA\tC"),
         "header of .* should name the columns CHROM, POS, ID, REF and ALT"),
    list(read_pvar_table, c("#CHROM\tPOS\tID\tREF", "1\t1\tv\tA"),
         "should name the columns CHROM, POS, ID, REF and ALT"),
    list(read_pvar_table, c("#CHROM\tPOS\tID\tREF\tALT", "1\t1.5\tv\tA\tC"),
         "Column POS of .* should hold whole numbers"),
    list(read_pvar_table, c("#CHROM\tPOS\tID\tREF\tALT", "1\t3000000000\tv\tA\tC"),
         "Column POS of .* should hold whole numbers"),
    list(read_pvar_table, c("#CHROM\tPOS\tID\tREF\tALT", "1\t2\tu\tA\tC", "1\t-1\tv\tA\tC"),
         "Column POS of .* should hold whole numbers from 0"),
    list(read_pvar_table, c("1\trs1\t0\t10\tC"), "has 5 columns where 6 are named"),
    list(read_pvar_table, c("1\trs1\t0\t10\tC\tA", "1\trs2\t0\t20\tC"),
         "Line 2 of .* has 5 fields where 6 are named \\(CHROM ID CM POS ALT REF\\)"),
    list(read_pvar_table, c("#CHROM\tPOS\tID\tREF\tALT", "1\t5\tv1\tA\tC", "1\t6\tv 2\tA\tC"),
         "Line 3 of .* has 6 fields where 5 are named"),
    list(read_psam_table, c("##x", "#IID\tSEX", "a\t1", "b\t2", "c\t2\t7"),
         "Line 5 of .* has 3 fields where 2 are named"),
    list(read_pvar_table, c("1\trs1\tx\t10\tC\tA"), "Column CM of .* should hold numbers"),
    # Empty lines, which PLINK 2 refuses wherever they stand.
    list(read_pvar_table, c("#CHROM\tPOS\tID\tREF\tALT", "1\t5\tv1\tA\tC", "", "1\t6\tv2\tA\tC"),
         "Line 3 of .* is empty"),
    list(read_pvar_table, c("#CHROM\tPOS\tID\tREF\tALT", "1\t5\tv1\tA\tC", " \t"),
         "Line 3 of .* is empty"),
    list(read_psam_table, c("#IID", "a", "b", ""), "Line 4 of .* is empty"),
    list(read_pvar_table, c("1\trs1\t0\t10\tC\tA", ""), "Line 2 of .* is empty"),
    list(read_psam_table, c("#FID\tSEX", "f\t1"), "should start with FID or IID and name an IID"),
    list(read_psam_table, c("#SEX\tIID", "1\ts"), "should start with FID or IID")
  )
  for (case in cases)
    expect_error(case[[1]](table_file(case[[2]], ".txt")), case[[3]])
  expect_error(read_pvar_table(file.path(tempdir(), "nothing.pvar")),
               "Cannot find '.*nothing\\.pvar'\\.")
  expect_error(read_psam_table(c("a", "b")), "'path' should be a single file path")
})

test_that("written tables read back unchanged, header lines included", {
  variants <- pvar_frame(CHROM = c("1", "X"), POS = c(5L, 2147483647L), ID = c("a", "b"),
                         REF = "A", ALT = c("C,G", "."), QUAL = c(12.5, NA),
                         FILTER = c("PASS", NA), INFO = c("AF=0.1", NA), CM = c(0, 2.25))
  attr(variants, "header") <- c("##fileformat=VCFv4.2", "##INFO=<ID=AF,Number=A>")
  path <- tempfile(fileext = ".pvar")
  expect_identical(write_pvar_table(variants, path), path)
  expect_identical(readLines(path)[1:3], c(attr(variants, "header"),
                                           "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tCM"))
  expect_identical(read_pvar_table(path), variants)

  samples <- pvar_frame(FID = c("f1", "f2"), IID = "s1", PAT = "0", MAT = c("0", "m"),
                        SEX = c(2L, NA), PHENO1 = c(1.25, NA), site = c("north", "NA"))
  path <- tempfile(fileext = ".psam")
  write_psam_table(samples, path)
  expect_identical(readLines(path)[1:2], c("#FID\tIID\tPAT\tMAT\tSEX\tPHENO1\tsite",
                                           "f1\ts1\t0\t0\t2\t1.25\tnorth"))
  expect_identical(read_psam_table(path), samples)
})

test_that("writers take lower-case standard columns and put them in PLINK 2 order", {
  path <- tempfile(fileext = ".pvar")
  write_pvar_table(data.frame(id = "v", chrom = "1", alt = "C", ref = "A", pos = 3L,
                              note = "x"), path)
  expect_identical(readLines(path), c("#CHROM\tPOS\tID\tREF\tALT\tnote", "1\t3\tv\tA\tC\tx"))
  # Double positions are written in full, not as "2e+05".
  write_pvar_table(data.frame(CHROM = "1", POS = c(200000, 1e9), ID = c("a", "b"), REF = "A",
                              ALT = "C"), path)
  expect_identical(read_pvar_table(path)$POS, c(200000L, 1000000000L))
  write_psam_table(data.frame(sex = 1L, iid = "s"), path)
  expect_identical(readLines(path), c("#IID\tSEX", "s\t1"))
  expect_error(write_pvar_table(data.frame(CHROM = "1", POS = 1L), path),
               "should have the columns CHROM, POS, ID, REF, ALT")
  expect_error(write_psam_table(data.frame(FID = "f"), path), "should have the columns IID")
  expect_error(write_psam_table("s1", path), "should be a data frame")
})

test_that("a .pvar.zst reads whole with the zstd program and in part without it", {
  plink2 <- plink2_binary()
  source_prefix <- tempfile("zst_")
  info_line <- "##INFO=<ID=AF,Number=A,Type=Float,Description=\"f\">"
  writeLines(c("##fileformat=VCFv4.2", "##contig=<ID=1>", info_line,
               "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\ts1",
               "1\t10\tv1\tA\tC\t50\tPASS\tAF=0.5\tGT\t0/1",
               "1\t20\tv2\tG\tT,TT\t.\t.\t.\tGT\t1/2"), paste0(source_prefix, ".vcf"))
  log <- system2(plink2, c("--vcf", paste0(source_prefix, ".vcf"), "--make-pgen", "vzs",
                           "--out", source_prefix, "--threads", "1"), stdout = TRUE, stderr = TRUE)
  expect_null(attr(log, "status"))
  path <- paste0(source_prefix, ".pvar.zst")
  expected <- pvar_frame(CHROM = "1", POS = c(10L, 20L), ID = c("v1", "v2"), REF = c("A", "G"),
                         ALT = c("C", "T,TT"), QUAL = c(50, NA), FILTER = c("PASS", NA),
                         INFO = c("AF=0.5", NA))
  if (!nzchar(Sys.which("zstd"))) stop("The zstd program is not on the PATH; this test needs it.")
  table <- read_pvar_table(path)
  expect_identical(attr(table, "header")[2L], info_line)
  attr(table, "header") <- NULL
  expect_identical(table, expected)
  expect_identical(read_pvar_table(path, rows = 2L)$ALT, "T,TT")

  old_path <- Sys.getenv("PATH")
  on.exit(Sys.setenv(PATH = old_path), add = TRUE)
  Sys.setenv(PATH = tempdir())
  expect_warning(table <- read_pvar_table(path), "columns CHROM, POS, ID, REF and ALT only")
  expect_identical(table, expected[1:5])
  expect_warning(table <- read_pvar_table(path, rows = 2L))
  expect_identical(table, expected[2L, 1:5, drop = FALSE], ignore_attr = "row.names")
})

test_that("a table file that cannot be written is a file-system error with the reason", {
  missing_dir <- file.path(tempfile("no-such-dir"), "x")
  variants <- data.frame(CHROM = "1", POS = 1, ID = "a", REF = "A", ALT = "C")
  for (write in list(function() write_pvar_table(variants, paste0(missing_dir, ".pvar")),
                     function() write_psam_table(data.frame(IID = "s"), paste0(missing_dir, ".psam")))) {
    e <- tryCatch(suppressWarnings(write()), error = identity)
    expect_s3_class(e, "korvane_file_system_error")
    expect_identical(e$reason, "No such file or directory")
  }
})

test_that("a directory or an empty row selection is refused as bad input", {
  path <- tempfile(fileext = ".pvar")
  write_pvar_table(data.frame(CHROM = "1", POS = 1, ID = "a", REF = "A", ALT = "C"), path)
  for (read in list(function() read_pvar_table(tempdir()), function() read_psam_table(tempdir()),
                    function() read_pvar_table(path, rows = integer())))
    expect_s3_class(tryCatch(suppressWarnings(read()), error = identity), "korvane_input_error")
})
