# Joining split filesets: pgen_concat() against PLINK 2's --pmerge-list, and a
# data set of 4 chromosomes written by 4 processes and joined against one
# write_pgen() of all of it.
#
#   Rscript bench/concat.R [samples] [variants_per_chromosome] [samples_2] [variants_2]
#   (BENCH_FIRST_CORE=k pins part 2 to cores k, k+1, ...)
#
# Run from the repository root; needs plink2. Part 1: two chromosome filesets of
# PLINK 2's --dummy calls (with records stored against earlier ones), joined by
# both; the two results must export the same VCF. Part 2 runs in child processes
# pinned with taskset to 4 and to 2 cores, each timing both ways in itself: the
# calls (a raw 0/1/2 matrix per chromosome) are made before the clock starts;
# the parallel way forks 4 jobs (parallel::mclapply) that each write_pgen() their
# chromosome, then pgen_concat() joins them. The machine's load is printed first.

suppressPackageStartupMessages(library(korvane))
source(file.path("tests", "testthat", "helper-peers.R"))
args <- commandArgs(trailingOnly = TRUE)

elapsed <- function(expr, collect = TRUE) {
  if (collect) gc()
  start <- proc.time()[["elapsed"]]
  force(expr)
  proc.time()[["elapsed"]] - start
}

parallel_part <- function(cores, n, m, out) {
  work <- tempfile("bench_concat_par_")
  dir.create(work)
  on.exit(unlink(work, recursive = TRUE))
  set.seed(1)
  calls <- lapply(1:4, function(chrom)
    matrix(sample(0:2, n * m, replace = TRUE, prob = c(0.6, 0.3, 0.1)), n))
  table_of <- function(chrom) data.frame(chrom = chrom, pos = seq_len(m), id = paste0(chrom, ":", seq_len(m)),
                                         ref = "A", alt = "G")
  tables <- lapply(1:4, table_of)
  samples <- sprintf("s%05d", seq_len(n))
  whole_calls <- do.call(cbind, calls)
  whole_table <- do.call(rbind, tables)
  serial <- elapsed(write_pgen(file.path(work, "serial"), whole_calls, whole_table,
                               samples = samples, progress = FALSE))
  rm(whole_calls)
  prefixes <- file.path(work, paste0("chr", 1:4))
  timing <- numeric(2)
  total <- elapsed({
    timing[1] <- elapsed(parallel::mclapply(1:4, function(chrom)
      write_pgen(prefixes[chrom], calls[[chrom]], tables[[chrom]], samples = samples,
                 progress = FALSE), mc.cores = 4L), collect = FALSE)
    timing[2] <- elapsed(pgen_concat(prefixes, file.path(work, "joined"), progress = FALSE),
                         collect = FALSE)
  })
  same <- identical(readBin(file.path(work, "serial.pgen"), "raw", 1e9),
                    readBin(file.path(work, "joined.pgen"), "raw", 1e9))
  saveRDS(data.frame(cores = cores, serial = serial, jobs = timing[1], join = timing[2],
                     parallel = total, same_pgen = same), out)
}

if (length(args) && args[1] == "parallel") {
  parallel_part(as.integer(args[2]), as.integer(args[3]), as.integer(args[4]), args[5])
  quit(save = "no")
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
t_ours <- elapsed(counts <- pgen_concat(inputs, file.path(work, "ours"), progress = FALSE))
t_plink1 <- elapsed(plink2("--pmerge-list", file.path(work, "list.txt"), "pfile", "--threads", "1",
                           "--out", file.path(work, "plink1")))
t_plink <- elapsed(plink2("--pmerge-list", file.path(work, "list.txt"), "pfile",
                          "--out", file.path(work, "plink")))
vcf_body <- function(prefix) {
  plink2("--pfile", prefix, "--export", "vcf", "--threads", "4", "--out", paste0(prefix, "_vcf"))
  lines <- readLines(paste0(prefix, "_vcf.vcf"))
  lines[!startsWith(lines, "##")]
}
same_vcf <- identical(vcf_body(file.path(work, "ours")), vcf_body(file.path(work, "plink")))
size <- function(prefix) file.size(paste0(prefix, ".pgen")) / 2^20

cat(sprintf("\npart 1: two chromosome filesets of %d samples x %d variants (%.1f + %.1f MiB), %d records re-encoded\n",
            n, m, size(inputs[1]), size(inputs[2]), as.integer(counts[["reencoded"]])))
rows <- data.frame(
  what = c("pgen_concat()", "plink2 --pmerge-list --threads 1", "plink2 --pmerge-list (all threads)"),
  seconds = c(t_ours, t_plink1, t_plink),
  pgen_MiB = c(size(file.path(work, "ours")), size(file.path(work, "plink1")), size(file.path(work, "plink"))))
rows$ratio_to_concat <- rows$seconds / t_ours
print(rows, row.names = FALSE, digits = 3)
cat(sprintf("same VCF export as PLINK 2's merge: %s\n", same_vcf))

pn <- if (length(args) >= 3) as.integer(args[3]) else 2000L
pm <- if (length(args) >= 4) as.integer(args[4]) else 60000L
results <- do.call(rbind, lapply(c(4L, 2L), function(cores) {
  out <- tempfile(fileext = ".rds")
  first <- as.integer(Sys.getenv("BENCH_FIRST_CORE", "0"))  # pick idle cores on a shared machine
  status <- system2("taskset", c("-c", paste0(first, "-", first + cores - 1L), file.path(R.home("bin"), "Rscript"),
                                 "bench/concat.R", "parallel", cores, pn, pm, out))
  if (status != 0L) stop("the parallel part on ", cores, " cores failed")
  readRDS(out)
}))
cat(sprintf("\npart 2: 4 chromosomes of %d samples x %d variants, 4 jobs (fork) + pgen_concat() vs one write_pgen(), cores pinned with taskset\n",
            pn, pm))
results$ratio <- results$serial / results$parallel
print(results, row.names = FALSE, digits = 3)
cat(sprintf("load average after: %s\n", paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], collapse = " ")))
