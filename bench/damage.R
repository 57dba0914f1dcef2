# Damaged .pgen files: does our reader judge them as PLINK 2 does? Generates
# damaged copies (a changed byte, a run of changed bytes, a truncation, bytes
# appended) of files with every track: our writer's phased multiallelic files,
# `plink2 --dummy` (records stored against earlier ones), PLINK 2 imports of a
# phased multiallelic VCF and of a VCF with dosages, and pgenlibr's dosage writer.
# For each, `plink2 --validate`, read_pgen() and pgen_concat() (which checks the
# records it copies with one sample decoded) give their verdict; the table counts
# the cases where ours disagree with PLINK 2's, both ways, and refusals that do
# not name the file.
#
#   Rscript bench/damage.R [cases = 1200] [seed = 1]

suppressPackageStartupMessages(library(korvane))
args <- commandArgs(trailingOnly = TRUE)
cases <- if (length(args) >= 1) as.integer(args[1]) else 1200L
seed <- if (length(args) >= 2) as.integer(args[2]) else 1L
set.seed(seed)
plink2 <- Sys.which("plink2")
if (!nzchar(plink2)) stop("PLINK 2 ('plink2') is not on the PATH.")
work <- tempfile("damage_")
dir.create(work)
run_plink <- function(...) system2(plink2, c(..., "--threads", "1"), stdout = FALSE, stderr = FALSE)

sources <- list()
# Our writer: phased, multiallelic (3 and 7 alleles), missing calls, every form.
local({
  n <- 40L
  m <- 30L
  alleles <- rep(c(2L, 2L, 3L, 7L, 2L), length.out = m)
  geno <- array(NA_integer_, c(2L, n, m))
  for (v in seq_len(m)) {
    p <- c(0.5, 0.97, 0.3, 0.6, 0.02)[(v - 1L) %% 5L + 1L]
    draws <- ifelse(stats::runif(2L * n) < p, 0L, sample.int(alleles[v] - 1L, 2L * n, TRUE))
    draws[stats::runif(2L * n) < 0.03] <- NA
    geno[, , v] <- draws
  }
  alt <- vapply(alleles, function(k) paste(c("C", "G", "T", "CA", "CG", "CT")[seq_len(k - 1L)],
                                           collapse = ","), "")
  prefix <- file.path(work, "ours")
  # Calls with one missing allele are written as missing; the writer says so.
  suppressWarnings(write_pgen(prefix, geno, data.frame(chrom = "1", pos = seq_len(m),
                                                       id = paste0("v", seq_len(m)), ref = "A",
                                                       alt = alt),
                              samples = paste0("s", seq_len(n)),
                              phase = matrix(stats::runif(n * m) < 0.7, n), progress = FALSE))
  sources$ours <<- prefix
})
# PLINK 2's synthetic data: records of forms 2 and 3, missing calls.
sources$dummy <- file.path(work, "dummy")
run_plink("--dummy", "60", "50", "0.05", "--make-pgen", "--out", sources$dummy)
# PLINK 2 from VCFs: phased multiallelic calls; dosages.
vcf <- function(name, format, rows) {
  path <- file.path(work, paste0(name, ".vcf"))
  writeLines(c("##fileformat=VCFv4.2", "##contig=<ID=1>",
               "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"GT\">",
               "##FORMAT=<ID=DS,Number=A,Type=Float,Description=\"DS\">",
               paste(c("#CHROM", "POS", "ID", "REF", "ALT", "QUAL", "FILTER", "INFO", "FORMAT",
                       paste0("s", seq_along(rows[[1]]$calls))), collapse = "\t"),
               vapply(seq_along(rows), function(i)
                 paste(c("1", i * 10, paste0("v", i), "A", rows[[i]]$alt, ".", ".", ".", format,
                         rows[[i]]$calls), collapse = "\t"), "")), path)
  path
}
gt <- function(k, n) {
  a <- sample.int(k, n, TRUE) - 1L
  b <- sample.int(k, n, TRUE) - 1L
  paste0(a, ifelse(stats::runif(n) < 0.7, "|", "/"), b)
}
phased_rows <- lapply(1:25, function(i) {
  k <- c(2L, 3L, 4L, 6L)[i %% 4L + 1L]
  list(alt = paste(c("C", "G", "T", "CA", "CG")[seq_len(k - 1L)], collapse = ","), calls = gt(k, 30))
})
sources$vcf_phased <- file.path(work, "vcf_phased")
run_plink("--vcf", vcf("phased", "GT", phased_rows), "--make-pgen", "--out", sources$vcf_phased)
dosage_rows <- lapply(1:25, function(i) {
  ds <- round(pmin(2, pmax(0, stats::rnorm(30, 1, 0.6))), 2)
  whole <- stats::runif(30) < 0.5
  ds[whole] <- round(ds[whole])
  list(alt = "C", calls = paste0(ifelse(ds < 0.5, "0/0", ifelse(ds < 1.5, "0/1", "1/1")), ":", ds))
})
sources$vcf_dosage <- file.path(work, "vcf_dosage")
run_plink("--vcf", vcf("dosage", "GT:DS", dosage_rows), "dosage=DS", "--make-pgen", "--out",
          sources$vcf_dosage)
# pgenlibr's dosage writer.
local({
  n <- 50L
  m <- 20L
  prefix <- file.path(work, "pgenlibr_dosage")
  writer <- pgenlibr::NewPgenWriter(paste0(prefix, ".pgen"), n, m, dosage_present = TRUE)
  for (v in seq_len(m)) {
    d <- ifelse(stats::runif(n) < 0.6, sample(0:2, n, TRUE), round(stats::runif(n, 0, 2), 3))
    d[stats::runif(n) < 0.05] <- NA
    pgenlibr::AppendDosages(writer, d)
  }
  pgenlibr::ClosePgenWriter(writer)
  writeLines(c("#CHROM\tPOS\tID\tREF\tALT", paste0("1\t", seq_len(m), "\tv", seq_len(m), "\tA\tC")),
             paste0(prefix, ".pvar"))
  writeLines(c("#IID", paste0("s", seq_len(n))), paste0(prefix, ".psam"))
  sources$pgenlibr_dosage <<- prefix
})
for (s in sources)
  if (run_plink("--pfile", s, "--validate", "--out", file.path(work, "check")) != 0)
    stop("PLINK 2 does not validate the undamaged ", s)

damage <- function(bytes, kind) {
  size <- length(bytes)
  # Half of the positions in the header and index, where every byte matters.
  at <- if (stats::runif(1) < 0.3) sample.int(min(size, 40L), 1L) else sample.int(size, 1L)
  switch(kind,
    byte = { bytes[at] <- as.raw(bitwXor(as.integer(bytes[at]), sample.int(255L, 1L))); bytes },
    run = {
      span <- at:min(size, at + sample.int(8L, 1L))
      bytes[span] <- as.raw(sample.int(256L, length(span), TRUE) - 1L)
      bytes
    },
    truncate = bytes[seq_len(sample.int(size - 1L, 1L))],
    append = c(bytes, as.raw(sample.int(256L, sample.int(4L, 1L), TRUE) - 1L)))
}

kinds <- c("byte", "run", "truncate", "append")
outcome <- data.frame(source = character(), kind = character(), plink = logical(),
                      ours = logical(), named = logical(), join = logical(),
                      message = character())
case_dir <- file.path(work, "case")
dir.create(case_dir)
prefix <- file.path(case_dir, "x")
for (i in seq_len(cases)) {
  source <- names(sources)[(i - 1L) %% length(sources) + 1L]
  kind <- kinds[(i - 1L) %/% length(sources) %% length(kinds) + 1L]
  original <- readBin(paste0(sources[[source]], ".pgen"), "raw", 1e7)
  repeat {
    bytes <- damage(original, kind)
    if (!identical(bytes, original)) break
  }
  writeBin(bytes, paste0(prefix, ".pgen"))
  file.copy(paste0(sources[[source]], c(".pvar", ".psam")), paste0(prefix, c(".pvar", ".psam")),
            overwrite = TRUE)
  plink_ok <- run_plink("--pfile", prefix, "--validate", "--out", file.path(case_dir, "v")) == 0
  ours <- tryCatch({
    read_pgen(prefix)
    read_pgen(prefix, dosage = source %in% c("dummy", "vcf_dosage", "pgenlibr_dosage"))
    list(ok = TRUE, message = "")
  }, error = function(e) list(ok = FALSE, message = conditionMessage(e)))
  join_ok <- tryCatch({
    pgen_concat(prefix, file.path(case_dir, "joined"), overwrite = TRUE, progress = FALSE)
    TRUE
  }, error = function(e) FALSE)
  outcome[i, ] <- list(source, kind, plink_ok, ours$ok,
                       ours$ok || grepl(paste0(prefix, ".pgen"), ours$message, fixed = TRUE),
                       join_ok, ours$message)
}

cat(sprintf("%d damaged files (seed %d)\n\n", cases, seed))
by <- split(outcome, outcome$source)
table <- do.call(rbind, lapply(names(by), function(name) {
  x <- by[[name]]
  data.frame(source = name, cases = nrow(x), plink_rejects = sum(!x$plink),
             read_though_rejected = sum(!x$plink & x$ours),
             refused_though_accepted = sum(x$plink & !x$ours),
             refusal_without_file = sum(!x$named),
             joined_though_rejected = sum(!x$plink & x$join),
             join_refused_though_accepted = sum(x$plink & !x$join))
}))
table <- rbind(table, data.frame(source = "all", cases = sum(table$cases),
                                 plink_rejects = sum(table$plink_rejects),
                                 read_though_rejected = sum(table$read_though_rejected),
                                 refused_though_accepted = sum(table$refused_though_accepted),
                                 refusal_without_file = sum(table$refusal_without_file),
                                 joined_though_rejected = sum(table$joined_though_rejected),
                                 join_refused_though_accepted = sum(table$join_refused_though_accepted)))
print(table, row.names = FALSE)
wrong <- outcome[outcome$plink != outcome$ours | outcome$plink != outcome$join | !outcome$named, ]
if (nrow(wrong)) {
  cat("\nDisagreements (first 20):\n")
  print(utils::head(wrong, 20), row.names = FALSE)
}
