# Joining split filesets: pgen_concat() against PLINK 2's --pmerge-list
# (bench/parallel.R times the parallel recipe: jobs writing chromosomes, joined).
#
#   Rscript bench/concat.R [samples = 2000] [variants_per_chromosome = 100000] [repeats = 3]
#
# Run from the repository root; needs plink2. Two chromosome filesets of PLINK
# 2's --dummy calls (with records stored against earlier ones) are joined by
# both, best of `repeats` (each PLINK 2 run a whole process); the two results
# must export the same VCF. Then where pgen_concat()'s time goes: the inputs
# (tables, .pvar scans, checks), the native join of the .pgen files, the joined
# .pvar. The machine's load is printed before and after.

suppressPackageStartupMessages(library(korvane))
source(file.path("tests", "testthat", "helper-peers.R"))
args <- commandArgs(trailingOnly = TRUE)

elapsed <- function(expr, collect = TRUE) {
  if (collect) gc()
  start <- proc.time()[["elapsed"]]
  force(expr)
  proc.time()[["elapsed"]] - start
}

n <- if (length(args) >= 1) as.integer(args[1]) else 2000L
m <- if (length(args) >= 2) as.integer(args[2]) else 100000L
cat(sprintf("machine: %d cores, load average %s\n", parallel::detectCores(),
            paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], collapse = " ")))

work <- tempfile("bench_concat_")
dir.create(work)
on.exit(unlink(work, recursive = TRUE))
plink2 <- function(...) {
  out <- system2(plink2_binary(), c(...), stdout = TRUE, stderr = TRUE)
  if (!is.null(attr(out, "status"))) stop(paste(out, collapse = "\n"))
}
inputs <- file.path(work, c("chr1", "chr2"))
for (i in 1:2) {
  plink2("--dummy", n, m, "0.01", "--seed", i, "--threads", "1", "--out", inputs[i])
  pvar <- readLines(paste0(inputs[i], ".pvar"))
  writeLines(c(pvar[1], sub("^1\t", paste0(i, "\t"), pvar[-1])), paste0(inputs[i], ".pvar"))
}
invisible(file.copy(paste0(inputs[1], ".psam"), paste0(inputs[2], ".psam"), overwrite = TRUE))
writeLines(inputs, file.path(work, "list.txt"))
repeats <- if (length(args) >= 3) as.integer(args[3]) else 3L
best <- function(expr) min(replicate(repeats, elapsed(expr())))
t_ours <- best(function() counts <<- pgen_concat(inputs, file.path(work, "ours"), overwrite = TRUE,
                                                 progress = FALSE))
t_plink1 <- best(function() plink2("--pmerge-list", file.path(work, "list.txt"), "pfile",
                                   "--threads", "1", "--out", file.path(work, "plink1")))
t_plink <- best(function() plink2("--pmerge-list", file.path(work, "list.txt"), "pfile",
                                  "--out", file.path(work, "plink")))
# Where the time goes, the steps of pgen_concat() one by one.
ns <- asNamespace("korvane")
t_inputs <- best(function() joined <<- lapply(inputs, ns$concat_input))
t_checks <- best(function() { ns$check_same_samples(joined); ns$check_variant_order(joined) })
t_native <- best(function() .Call(ns$korvane_concat_pgen, paste0(inputs, ".pgen"),
                                  lapply(joined, function(x) pmax(x$allele_counts, 2L)),
                                  nrow(joined[[1L]]$samples), file.path(work, "step.pgen"),
                                  file.path(work, "step.pgen"), NULL,
                                  lapply(joined, function(x) x$variant_ids)))
t_pvar <- best(function() ns$write_joined_pvar(joined, file.path(work, "step.pvar"),
                                               file.path(work, "step.pvar")))
vcf_body <- function(prefix) {
  plink2("--pfile", prefix, "--export", "vcf", "--threads", "4", "--out", paste0(prefix, "_vcf"))
  lines <- readLines(paste0(prefix, "_vcf.vcf"))
  lines[!startsWith(lines, "##")]
}
same_vcf <- identical(vcf_body(file.path(work, "ours")), vcf_body(file.path(work, "plink")))
size <- function(prefix) file.size(paste0(prefix, ".pgen")) / 2^20

cat(sprintf("\ntwo chromosome filesets of %d samples x %d variants (%.1f + %.1f MiB), %d records re-encoded\n",
            n, m, size(inputs[1]), size(inputs[2]), as.integer(counts[["reencoded"]])))
rows <- data.frame(
  what = c("pgen_concat()", "plink2 --pmerge-list --threads 1", "plink2 --pmerge-list (all threads)"),
  seconds = c(t_ours, t_plink1, t_plink),
  pgen_MiB = c(size(file.path(work, "ours")), size(file.path(work, "plink1")), size(file.path(work, "plink"))))
rows$ratio_to_concat <- rows$seconds / t_ours
print(rows, row.names = FALSE, digits = 3)
cat(sprintf("same VCF export as PLINK 2's merge: %s\n", same_vcf))
steps <- data.frame(step = c("inputs: .psam tables, .pvar scans, .pgen headers", "checks: samples, order",
                             "native join of the .pgen files", "joined .pvar",
                             "rest (temporary names, publication with syncs)"),
                    seconds = c(t_inputs, t_checks, t_native, t_pvar,
                                max(0, t_ours - t_inputs - t_checks - t_native - t_pvar)))
cat("\nwhere pgen_concat()'s time goes (each step best of", repeats, "on its own)\n")
print(steps, row.names = FALSE, digits = 3)

cat(sprintf("load average after: %s\n", paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], collapse = " ")))
