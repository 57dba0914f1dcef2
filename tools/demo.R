# Demo of korvane on simulated data: write a phased PGEN fileset with families,
# sex, a phenotype and INFO fields, have PLINK 2 read it, import it into a
# container, export it back, and compare calls, phase and tables.
suppressPackageStartupMessages(library(korvane))

set.seed(2026)
n_samples <- 2001
n_variants <- 3000
# Outside R's session directory, so the files are still there when R ends.
dir <- file.path(dirname(tempdir()), format(Sys.time(), "korvane-demo-%Y%m%d-%H%M%S"))
dir.create(dir)
timed <- function(label, expr) {
  seconds <- system.time(value <- force(expr))[["elapsed"]]
  cat(sprintf("%-34s %7.2f s\n", label, seconds))
  invisible(value)
}
sizes <- function(files) {
  for (f in files) cat(sprintf("  %-40s %12s bytes\n", basename(f), format(file.size(f), big.mark = ",")))
}

# Simulated calls: biallelic variants over a range of allele frequencies, 10%
# with 3 to 6 alleles, a little missingness, and phase on 70% of the calls of
# biallelic variants (pgenlibr reads no phase of multiallelic variants, so the
# import could not keep theirs).
allele_counts <- ifelse(runif(n_variants) < 0.1, sample(3:6, n_variants, TRUE), 2L)
frequency <- rbeta(n_variants, 0.4, 2)
genotype <- array(0L, c(2, n_samples, n_variants))
for (v in seq_len(n_variants)) {
  alt <- runif(2 * n_samples) < frequency[v]
  allele <- ifelse(alt, sample.int(allele_counts[v] - 1L, 2 * n_samples, TRUE), 0L)
  allele[rep(runif(n_samples) < 0.01, each = 2)] <- NA
  genotype[, , v] <- allele
}
phase <- matrix(runif(n_samples * n_variants) < 0.7, n_samples, n_variants)
phase[, allele_counts > 2L] <- FALSE
alt_alleles <- c("C", "G", "T", "AC", "AG")
variants <- data.frame(chrom = "1", pos = seq_len(n_variants) * 100L,
                       id = sprintf("rs%05d", seq_len(n_variants)), ref = "A",
                       alt = vapply(allele_counts, function(a) paste(alt_alleles[seq_len(a - 1L)],
                                                                     collapse = ","), ""),
                       QUAL = round(runif(n_variants, 10, 99)), FILTER = "PASS",
                       INFO = sprintf("DP=%d%s", rpois(n_variants, 30),
                                      ifelse(runif(n_variants) < 0.3, ";DB", "")))
families <- (seq_len(n_samples) + 2L) %/% 3L
samples <- data.frame(FID = sprintf("fam%04d", families),
                      IID = sprintf("ind%d", (seq_len(n_samples) - 1L) %% 3L + 1L),
                      SEX = sample(c(1, 2, NA), n_samples, TRUE, prob = c(0.48, 0.48, 0.04)),
                      HEIGHT = round(rnorm(n_samples, 170, 10), 1))
cat(sprintf(paste("%d samples in %d families x %d variants (%d multiallelic), %.1f%% of calls",
                  "missing, %d phased heterozygous calls\n\n"),
            n_samples, max(families), n_variants, sum(allele_counts > 2),
            100 * mean(is.na(genotype[1, , ])),
            sum(phase & !is.na(genotype[1, , ]) & genotype[1, , ] != genotype[2, , ])))

original <- file.path(dir, "demo")
counts <- timed("write_pgen()", write_pgen(original, genotype, variants, samples, phase = phase,
                                           progress = FALSE))
print(counts)
sizes(paste0(original, c(".pgen", ".pvar", ".psam")))

plink2 <- Sys.which("plink2")
run_plink2 <- function(...) {
  out <- system2(plink2, c(..., "--threads", "2"), stdout = TRUE, stderr = TRUE)
  if (!is.null(attr(out, "status"))) stop(paste(out, collapse = "\n"))
}
plink2 <- Sys.which("plink2")
plink2_outputs <- function(prefix) {
  out <- system2(plink2, c("--pfile", prefix, "--freq", "--missing", "--export", "vcf",
                           "--threads", "2", "--out", prefix), stdout = TRUE, stderr = TRUE)
  if (!is.null(attr(out, "status"))) stop(paste(out, collapse = "\n"))
  stats::setNames(lapply(c(".afreq", ".smiss", ".vmiss", ".vcf"),
                         function(ext) readLines(paste0(prefix, ext))),
                  c("--freq", "--missing (samples)", "--missing (variants)", "--export vcf"))
}
before <- timed("PLINK 2 reads it", plink2_outputs(original))
body <- before[["--export vcf"]][!startsWith(before[["--export vcf"]], "#")]
cat("  PLINK 2's VCF:", length(body), "variants; first call fields:",
    paste(strsplit(body[1], "\t")[[1]][10:15], collapse = " "), "\n")

container <- file.path(dir, "demo.arx")
timed("pgen_import() into the container", pgen_import(original, container, verbose = FALSE))
sizes(container)
exported <- file.path(dir, "exported")
counts_back <- timed("pgen_export() back to PGEN", pgen_export(container, exported,
                                                              progress = FALSE))
print(counts_back)
sizes(paste0(exported, c(".pgen", ".pvar", ".psam")))
after <- timed("PLINK 2 reads the export", plink2_outputs(exported))
x <- timed("read_container()", read_container(container))

# What was compared, and the outcome of each.
het <- !is.na(genotype[1, , ]) & genotype[1, , ] != genotype[2, , ]
unphased <- !(phase & het)
simulated <- genotype
swap <- unphased & !is.na(genotype[1, , ]) & genotype[1, , ] > genotype[2, , ]
simulated[1, , ][swap] <- genotype[2, , ][swap]
simulated[2, , ][swap] <- genotype[1, , ][swap]
checks <- c(
  "calls of the container = simulated calls" = identical(unname(x$genotype), unname(simulated)),
  "phase of the container = simulated phase (phased heterozygous calls)" =
    identical(unname(x$phase), unname(phase & het)),
  "sample table of the container (FID, IID, SEX, HEIGHT)" =
    isTRUE(all.equal(x$samples[c("FID", "IID", "SEX", "HEIGHT")], samples, check.attributes = FALSE)),
  "variant table of the container (QUAL, FILTER, INFO)" =
    identical(x$variants$INFO, variants$INFO) && identical(x$variants$FILTER, variants$FILTER) &&
    identical(as.numeric(x$variants$QUAL), variants$QUAL),
  stats::setNames(mapply(identical, before, after),
                  paste("PLINK 2", names(before), "output: source = export")))
cat("\n")
for (i in seq_along(checks))
  cat(sprintf("  %-64s %s\n", names(checks)[i], if (checks[i]) "equal" else "DIFFERENT"))
cat("\nfiles are in", dir, "(kept)\n")
if (!all(checks)) quit(status = 1)
