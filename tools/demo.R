# Demo of korvane on simulated data: write a PGEN fileset, have PLINK 2 read it,
# import it into a container, export it back, and compare the calls.
suppressPackageStartupMessages(library(korvane))

set.seed(2026)
n_samples <- 3001
n_variants <- 4000
dir <- tempfile("korvane-demo-")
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
# with 3 to 6 alleles, a little missingness, and phase on part of the calls.
allele_counts <- ifelse(runif(n_variants) < 0.1, sample(3:6, n_variants, TRUE), 2L)
frequency <- rbeta(n_variants, 0.4, 2)
genotype <- array(0L, c(2, n_samples, n_variants))
for (v in seq_len(n_variants)) {
  alt <- runif(2 * n_samples) < frequency[v]
  allele <- ifelse(alt, sample.int(allele_counts[v] - 1L, 2 * n_samples, TRUE), 0L)
  allele[runif(2 * n_samples) < 0.01] <- NA
  genotype[, , v] <- allele
}
phase <- matrix(runif(n_samples * n_variants) < 0.7, n_samples, n_variants)
alt_alleles <- c("C", "G", "T", "AC", "AG")
variants <- data.frame(chrom = "1", pos = seq_len(n_variants) * 100L,
                       id = sprintf("rs%05d", seq_len(n_variants)), ref = "A",
                       alt = vapply(allele_counts, function(a) paste(alt_alleles[seq_len(a - 1L)],
                                                                     collapse = ","), ""))
samples <- sprintf("sample%04d", seq_len(n_samples))
cat(sprintf("%d samples x %d variants (%d multiallelic), %.1f%% of alleles missing\n\n",
            n_samples, n_variants, sum(allele_counts > 2), 100 * mean(is.na(genotype))))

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
timed("PLINK 2 reads it (--export vcf)", run_plink2("--pfile", original, "--export", "vcf",
                                                    "--out", file.path(dir, "original")))
lines <- readLines(file.path(dir, "original.vcf"))
cat("  PLINK 2's VCF:", sum(!startsWith(lines, "#")), "variants;", "first call fields:",
    paste(head(strsplit(lines[!startsWith(lines, "#")][1], "\t")[[1]][10:15]), collapse = " "),
    "\n")

container <- file.path(dir, "demo.arx")
timed("pgen_import() into the container", pgen_import(original, container, verbose = FALSE))
sizes(container)
exported <- file.path(dir, "exported")
counts_back <- timed("pgen_export() back to PGEN", pgen_export(container, exported,
                                                              progress = FALSE))
print(counts_back)
sizes(paste0(exported, ".pgen"))
timed("PLINK 2 reads the export", run_plink2("--pfile", exported, "--export", "vcf",
                                             "--out", file.path(dir, "exported")))

# Unphased comparison: phase is not carried by the container.
calls_of <- function(path) {
  lines <- readLines(path)
  gt <- unlist(lapply(strsplit(lines[!startsWith(lines, "#")], "\t", fixed = TRUE),
                      function(f) f[-(1:9)]))
  a <- suppressWarnings(as.integer(sub("[/|].*", "", gt)))
  b <- suppressWarnings(as.integer(sub(".*[/|]", "", gt)))
  missing <- is.na(a) | is.na(b)
  cbind(ifelse(missing, -1L, pmin(a, b)), ifelse(missing, -1L, pmax(a, b)))
}
same <- identical(calls_of(file.path(dir, "original.vcf")), calls_of(file.path(dir, "exported.vcf")))
first <- as.vector(genotype[1, , ])
second <- as.vector(genotype[2, , ])
expected <- cbind(pmin(first, second), pmax(first, second))
expected[is.na(first) | is.na(second), ] <- -1L
same_as_simulated <- identical(calls_of(file.path(dir, "exported.vcf")), expected)
cat(sprintf("\nround trip: exported calls %s the original fileset's, and %s the simulated calls\n",
            if (same) "equal" else "DIFFER FROM", if (same_as_simulated) "equal" else "DIFFER FROM"))
cat("files are in", dir, "\n")
if (!same || !same_as_simulated) quit(status = 1)
