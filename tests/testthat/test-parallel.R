# The vignette's recipe on R's own parallel engine: jobs of a future
# multisession plan each write one chromosome, pgen_concat() joins them, and
# import jobs each take a range of the joined fileset.

test_that("chromosomes written and imported by parallel jobs join into the whole data set", {
  for (package in c("future", "future.apply"))
    if (!requireNamespace(package, quietly = TRUE))
      stop("The parallel recipe needs the package '", package, "'.")
  dir <- withr::local_tempdir()
  old_plan <- future::plan(future::multisession, workers = 2L)
  on.exit(future::plan(old_plan), add = TRUE)

  samples <- sprintf("id%02d", 1:12)
  write_chromosome <- function(chrom, dir, samples) {
    set.seed(chrom)
    m <- 40L * chrom
    genotype <- matrix(stats::rbinom(length(samples) * m, 2, 0.3), length(samples))
    prefix <- file.path(dir, paste0("chr", chrom))
    korvane::write_pgen(prefix, genotype,
                        data.frame(chrom = chrom, pos = seq_len(m) * 10L,
                                   id = paste0(chrom, ":", seq_len(m)), ref = "A", alt = "G"),
                        samples = samples, progress = FALSE)
    list(prefix = prefix, pid = Sys.getpid(), genotype = genotype)
  }
  jobs <- future.apply::future_lapply(1:4, write_chromosome, dir = dir, samples = samples,
                                      future.seed = TRUE)
  expect_gt(length(unique(vapply(jobs, `[[`, 0L, "pid"))), 1L)  # separate processes
  expect_false(Sys.getpid() %in% vapply(jobs, `[[`, 0L, "pid"))

  all <- file.path(dir, "all")
  pgen_concat(vapply(jobs, `[[`, "", "prefix"), all, progress = FALSE)
  expected <- do.call(cbind, lapply(jobs, `[[`, "genotype"))
  expect_equal(unname(read_pgen(all, dosage = TRUE)$genotype), expected)

  n_variants <- ncol(expected)
  starts <- seq(1L, n_variants, by = 150L)
  containers <- future.apply::future_lapply(seq_along(starts), function(job, all, dir, starts, n_variants) {
    path <- file.path(dir, sprintf("all-%d.arx", job))
    korvane::pgen_import(all, path, start = starts[job], count = min(150L, n_variants - starts[job] + 1L),
                         verbose = FALSE)
    path
  }, all = all, dir = dir, starts = starts, n_variants = n_variants)
  for (job in seq_along(starts)) {
    rows <- starts[job]:min(starts[job] + 149L, n_variants)
    expect_equal(unname(read_container(containers[[job]], dosage = TRUE)$genotype),
                 expected[, rows], info = paste("job", job))
  }
  # The jobs' containers read back together as the whole data set.
  expect_equal(unname(read_container(unlist(containers), dosage = TRUE)$genotype), expected)
})
