# The packed read of ARX_Array_ReadData is arxlib's extension of the container
# library's interface. With a container library that lacks it, korvane still
# loads, writes, reads filesets and imports; only the reads of stored genotypes
# fail, naming what is missing.

test_that("a container library without the packed read fails only the reads that need it", {
  dir <- tempfile("library-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  script <- file.path(dir, "run.R")
  writeLines(c(
    "suppressPackageStartupMessages(library(korvane))",
    "prefix <- file.path(commandArgs(TRUE), 'x')",
    "calls <- array(c(0L, 1L, 1L, 1L, 0L, 0L, NA, NA), c(2L, 2L, 2L))",
    "variants <- data.frame(chrom = '1', pos = c(10, 20), id = c('a', 'b'), ref = 'A', alt = 'C')",
    "attempt <- function(expr) tryCatch({ force(expr); 'works' }, error = conditionMessage)",
    "result <- c(",
    "  write = attempt(write_pgen(prefix, calls, variants, c('s1', 's2'))),",
    "  read = attempt(stopifnot(identical(unname(read_pgen(prefix)$genotype), calls))),",
    "  import = attempt(pgen_import(prefix, paste0(prefix, '.arx'), verbose = FALSE)),",
    "  read_container = attempt(stopifnot(identical(unname(read_container(paste0(prefix, '.arx'))$genotype),",
    "                                               calls))),",
    "  export = attempt(pgen_export(paste0(prefix, '.arx'), file.path(dirname(prefix), 'y'),",
    "                               progress = FALSE)))",
    "for (step in names(result)) cat(step, ': ', result[[step]], '\\n', sep = '')"), script)
  rscript <- file.path(R.home("bin"), "Rscript")
  lines <- function(without) {
    run_dir <- tempfile("run-", tmpdir = dir)
    dir.create(run_dir)
    output <- withr::with_envvar(c(ARXLIB_WITHOUT_EXTENSIONS = without),
                                 suppressWarnings(system2(rscript, c(script, run_dir),
                                                          stdout = TRUE, stderr = TRUE)))
    steps <- sub(": .*", "", output)
    structure(stats::setNames(sub("^[^:]*: ", "", output), steps), dir = run_dir)
  }
  lacking <- lines("1")
  # What the import stored through such a library reads back here.
  calls <- array(c(0L, 1L, 1L, 1L, 0L, 0L, NA, NA), c(2L, 2L, 2L))
  expect_identical(unname(read_container(file.path(attr(lacking, "dir"), "x.arx"))$genotype), calls)
  for (step in c("write", "read", "import"))
    expect_identical(lacking[[step]], "works", label = step)
  for (step in c("read_container", "export")) {
    expect_match(lacking[[step]], "lacks the packed read of ARX_Array_ReadData",
                 fixed = TRUE, label = step)
    expect_match(lacking[[step]], "ARX_Ext_ReadPacked", fixed = TRUE, label = step)
  }
  # The same steps with the extension.
  expect_identical(as.vector(unname(lines(""))), rep("works", 5))
})
