# A data set of 4 chromosomes written by 4 processes and joined, against one
# write_pgen() of all of it, on 4 and on 2 cores, with where the time goes.
#
#   Rscript bench/parallel.R [samples = 2000] [variants_per_chromosome = 60000] [repeats = 3]
#   (BENCH_FIRST_CORE=k pins the runs to cores k, k+1, ...: pick idle ones)
#
# Run from the repository root. Each core count runs in a child process pinned
# with taskset, which times both ways itself, best of `repeats`. The calls are a
# 0/1/2 integer matrix per chromosome, made before any clock starts and kept on
# disk. The parallel way forks 4 jobs with parallel::mclapply, each
# write_pgen()s its chromosome, then pgen_concat() joins them; the serial way is
# one write_pgen() of all. Two ways of feeding the jobs: each reads its
# chromosome's calls from a file (the serial way reads all of them; no process
# is large when the jobs are forked), or the forking process holds every
# chromosome in memory and the jobs share it (a fork then copies the page
# tables of all of it). The table splits the parallel time into the jobs' wall
# time, the slowest job's own time inside the job (reading and writing), what
# the forks and the collection of results add (the difference) and the join.
# The joined .pgen must equal the serial one byte for byte. The machine's load
# is printed before and after.

suppressPackageStartupMessages(library(korvane))
args <- commandArgs(trailingOnly = TRUE)

elapsed <- function(expr) {
  start <- proc.time()[["elapsed"]]
  force(expr)
  proc.time()[["elapsed"]] - start
}

load_average <- function() paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], collapse = " ")

# Best of `repeats` of `serial()` (seconds).
best_serial <- function(serial, repeats) min(replicate(repeats, { gc(); serial() }))

# The best of `repeats` of the parallel way, against the serial way's best
# seconds: 4 forked jobs, `job(chrom)` in each (returning its own seconds), then
# pgen_concat() of their filesets.
race <- function(serial_best, job, prefixes, joined, repeats) {
  runs <- do.call(rbind, lapply(seq_len(repeats), function(r) {
    unlink(c(outer(c(prefixes, joined), c(".pgen", ".pvar", ".psam"), paste0)))
    gc()
    job_seconds <- numeric(4)
    jobs <- elapsed(job_seconds <- unlist(parallel::mclapply(1:4, job, mc.cores = 4L,
                                                             mc.preschedule = FALSE)))
    join <- elapsed(pgen_concat(prefixes, joined, progress = FALSE))
    data.frame(jobs = jobs, slowest_job = max(job_seconds), join = join, parallel = jobs + join)
  }))
  best <- runs[which.min(runs$parallel), ]
  data.frame(serial = serial_best, jobs = best$jobs, slowest_job = best$slowest_job,
             fork_and_collect = best$jobs - best$slowest_job, join = best$join,
             parallel = best$parallel, ratio = serial_best / best$parallel)
}

run_pinned <- function(cores, n, m, repeats, out) {
  work <- tempfile("bench_parallel_")
  dir.create(work)
  on.exit(unlink(work, recursive = TRUE))
  tables <- lapply(1:4, function(chrom)
    data.frame(chrom = chrom, pos = seq_len(m), id = paste0(chrom, ":", seq_len(m)), ref = "A",
               alt = "G"))
  whole_table <- do.call(rbind, tables)
  samples <- sprintf("s%05d", seq_len(n))
  prefixes <- file.path(work, paste0("chr", 1:4))
  joined <- file.path(work, "joined")
  serial_prefix <- file.path(work, "serial")
  # The calls of each chromosome, also on disk: one file per chromosome for the
  # jobs, one of all of them for the serial way.
  set.seed(1)
  bins <- file.path(work, paste0("chr", 1:4, ".calls"))
  whole_bin <- file.path(work, "whole.calls")
  for (chrom in 1:4) {
    x <- sample(0:2, n * m, replace = TRUE, prob = c(0.6, 0.3, 0.1))
    writeBin(x, bins[chrom])
    writeBin(x, con <- file(whole_bin, if (chrom == 1L) "wb" else "ab"))
    close(con)
  }
  read_calls <- function(path, columns) {
    x <- readBin(path, "integer", n * columns)
    dim(x) <- c(n, columns)
    x
  }
  same_pgen <- function() identical(readBin(paste0(serial_prefix, ".pgen"), "raw", 2^31 - 1),
                                    readBin(paste0(joined, ".pgen"), "raw", 2^31 - 1))

  # The jobs read their chromosome's calls, the serial way all of them: no
  # process holds the calls when the jobs are forked.
  from_files <- race(
    best_serial(function() elapsed({
      x <- read_calls(whole_bin, 4L * m)
      write_pgen(serial_prefix, x, whole_table, samples = samples, overwrite = TRUE,
                 progress = FALSE)
    }), repeats),
    function(chrom) elapsed({
      x <- read_calls(bins[chrom], m)
      write_pgen(prefixes[chrom], x, tables[[chrom]], samples = samples, progress = FALSE)
    }), prefixes, joined, repeats)
  from_files$same_pgen <- same_pgen()

  # The calls held in memory by the process that forks the jobs (the jobs share
  # them); the serial way writes the same calls as one matrix, gone before the
  # jobs are forked.
  whole <- read_calls(whole_bin, 4L * m)
  serial_held <- best_serial(function() elapsed(write_pgen(serial_prefix, whole, whole_table,
                                                           samples = samples, overwrite = TRUE,
                                                           progress = FALSE)), repeats)
  rm(whole)
  calls <- lapply(bins, read_calls, columns = m)
  held <- race(
    serial_held,
    function(chrom) elapsed(write_pgen(prefixes[chrom], calls[[chrom]], tables[[chrom]],
                                       samples = samples, progress = FALSE)),
    prefixes, joined, repeats)
  held$same_pgen <- same_pgen()

  saveRDS(cbind(cores = cores, way = c("jobs read their calls", "calls held in memory"),
                rbind(from_files, held)), out)
}

if (length(args) && args[1] == "pinned") {
  run_pinned(as.integer(args[2]), as.integer(args[3]), as.integer(args[4]), as.integer(args[5]),
             args[6])
  quit(save = "no")
}

n <- if (length(args) >= 1) as.integer(args[1]) else 2000L
m <- if (length(args) >= 2) as.integer(args[2]) else 60000L
repeats <- if (length(args) >= 3) as.integer(args[3]) else 3L
cat(sprintf("machine: %d cores, load average %s\n", parallel::detectCores(), load_average()))
first <- as.integer(Sys.getenv("BENCH_FIRST_CORE", "0"))
results <- do.call(rbind, lapply(c(4L, 2L), function(cores) {
  out <- tempfile(fileext = ".rds")
  status <- system2("taskset", c("-c", paste0(first, "-", first + cores - 1L),
                                 file.path(R.home("bin"), "Rscript"), "bench/parallel.R", "pinned",
                                 cores, n, m, repeats, out))
  if (status != 0L) stop("the run on ", cores, " cores failed")
  readRDS(out)
}))
cat(sprintf(paste("\n4 chromosomes of %d samples x %d variants (%.0f M calls): 4 forked jobs +",
                  "pgen_concat() against one write_pgen(), seconds, best of %d\n"),
            n, m, 4 * n * m / 1e6, repeats))
print(results, row.names = FALSE, digits = 3)
held <- results$way == "calls held in memory"
cat(sprintf("serial writer (calls in memory): %s M calls/s\n",
            paste(sprintf("%.0f", 4 * n * m / 1e6 / results$serial[held]), collapse = ", ")))
cat(sprintf("load average after: %s\n", load_average()))
