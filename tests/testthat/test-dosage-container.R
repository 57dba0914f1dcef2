# The dosage pass of pgen_import() and read_container(dosage = TRUE): the pass
# shows progress as the calls' pass does, and the dosages read a run of variants
# at a time come back the same across the edges of the runs.

dosage_fileset <- function(dir, n, m, seed = 7) {
  set.seed(seed)
  x <- matrix(stats::runif(n * m, 0, 2), n, m)
  x[, seq(2, m, by = 5)] <- round(x[, seq(2, m, by = 5)])   # variants without a dosage track
  x[stats::runif(n * m) < 0.3 & col(x) %% 3 == 0] <- 1      # sparser tracks
  x[stats::runif(n * m) < 0.02] <- NA
  prefix <- file.path(dir, "d")
  write_pgen(prefix, x, data.frame(CHROM = "1", POS = seq_len(m), ID = paste0("v", seq_len(m)),
                                   REF = "A", ALT = "G"), progress = FALSE)
  prefix
}

# A fileset of phased calls with dosages, imported by PLINK 2 from a VCF.
phased_dosage_fileset <- function(dir) {
  prefix <- file.path(dir, "phased")
  writeLines(c("##fileformat=VCFv4.2", "##contig=<ID=1>",
               "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"g\">",
               "##FORMAT=<ID=DS,Number=1,Type=Float,Description=\"d\">",
               paste(c("#CHROM", "POS", "ID", "REF", "ALT", "QUAL", "FILTER", "INFO", "FORMAT",
                       paste0("s", 1:4)), collapse = "\t"),
               "1\t100\tv1\tA\tG\t.\t.\t.\tGT:DS\t0|1:0.9\t0|0:0.3\t1|0:1.2\t1|1:2",
               "1\t200\tv2\tA\tG\t.\t.\t.\tGT\t0|1\t1|0\t0|0\t1|1"),
             paste0(prefix, ".vcf"))
  log <- system2(plink2_binary(), c("--vcf", paste0(prefix, ".vcf"), "dosage=DS", "--make-pgen",
                                    "--out", prefix, "--threads", "1"), stdout = TRUE, stderr = TRUE)
  if (!is.null(attr(log, "status"))) stop("PLINK 2 failed:\n", paste(log, collapse = "\n"))
  prefix
}

test_that("the dosage pass of an import shows the progress lines of the calls' pass", {
  dir <- tempfile("dosage_progress_")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  on.exit(set_job_status(0, 0), add = TRUE)
  empty <- strrep(".", 50)
  full <- strrep("=", 50)
  sources <- list(unphased = dosage_fileset(dir, 9L, 12L), phased = phased_dosage_fileset(dir))
  for (name in names(sources)) {
    for (jobs in list(NULL, c(2, 5))) {
      pair <- if (is.null(jobs)) "" else " (2/5)"
      if (!is.null(jobs)) set_job_status(jobs[1], jobs[2]) else set_job_status(0, 0)
      container <- file.path(dir, paste0(name, ".arx"))
      log <- file.path(dir, "progress.txt")
      con <- file(log, "w")
      suppressWarnings(pgen_import(sources[[name]], container, progress = con, overwrite = TRUE))
      close(con)
      # The calls, then the dosages: each pass its first line and its completed line.
      lines <- readLines(log)
      label <- paste(name, pair)
      expect_length(lines, 4)
      expect_identical(lines[c(1, 3)], rep(sprintf("[%s]  0%%%s, ETC: ---", empty, pair), 2),
                       label = label)
      expect_true(all(lines[c(2, 4)] %in%
                        sprintf("[%s] 100%%%s, completed, %s", full, pair, c("0s", "1s"))),
                  label = label)
      # On the console: the same two bars, each line over the one before.
      shown <- paste(capture.output(suppressWarnings(
        pgen_import(sources[[name]], container, progress = TRUE, overwrite = TRUE))), collapse = "\n")
      expect_identical(lengths(regmatches(shown, gregexpr("completed", shown))), 2L, label = label)
      expect_identical(capture.output(suppressWarnings(
        pgen_import(sources[[name]], container, progress = FALSE, overwrite = TRUE))),
        character(), label = label)
    }
  }
})

test_that("dosages read from a container a run at a time agree across the runs' edges", {
  dir <- tempfile("dosage_runs_")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  # 37 samples: planes and carrier flags of most variants start mid-byte, and the
  # last variant has a filler plane.
  prefix <- dosage_fileset(dir, 37L, 30L)
  container <- paste0(prefix, ".arx")
  pgen_import(prefix, container, progress = FALSE)
  source <- unname(read_pgen(prefix, dosage = TRUE)$genotype)
  selections <- list(
    list(variants = NULL, samples = NULL),
    list(variants = c(30:25, 3:12, 1L), samples = NULL),
    list(variants = c(4:20, 2L), samples = c(37L, 1L, 20:22)))
  # Bytes per run: one variant at a time, a few, and all in one.
  for (piece_bytes in c(1, 40, 200, 2^20))
    for (sel in selections) {
      got <- korvane:::read_container_pieces(container, sel$variants, sel$samples, TRUE,
                                             piece_bytes)$genotype
      v <- if (is.null(sel$variants)) seq_len(30L) else sel$variants
      s <- if (is.null(sel$samples)) seq_len(37L) else sel$samples
      expect_identical(unname(got), source[s, v, drop = FALSE],
                       label = sprintf("%g bytes, %d variants", piece_bytes, length(v)))
    }
})
