# The import under faults and hostile input: the native loop's edge cases, and
# pgen_import() on damaged sources, full disks, interrupts and clashing paths.

test_that("allele counts below 2 with zero samples append one empty plane each", {
  # The allele buffer of zero samples has no storage; clearing it must not touch it.
  for (alleles in list(0L, 1L, c(1L, 0L, 2L))) {
    path <- tempfile(fileext = ".arx")
    import_native(alleles, rep(list(list(integer())), length(alleles)), path = path)
    got <- read_genotype_nodes(path)
    expect_equal(got$planes, rep(1L, length(alleles)))
    expect_length(got$data, 0)
  }
})

test_that("a progress connection closed by the import's calls gets no further line", {
  log <- tempfile()
  other <- tempfile()
  held <- new.env()
  held$con <- file(log, "w")
  # On the last variant, close the progress connection and open another one,
  # which R may give the freed number and memory.
  close_progress <- bquote({
    if (variant == 3L) {
      close(get("con", .(held)))
      assign("other", file(.(other), "w"), .(held))
    }
    2L
  })
  import_native(rep(2L, 3), rep(list(list(c(1L, 0L))), 3), samples = 2L,
                nallele_call = close_progress, progress = held$con)
  close(held$other)
  expect_equal(readLines(log), sprintf("[%s]  0%%, ETC: ---", strrep(".", 50)))
  expect_length(readLines(other), 0)
})
