# read_container() over the containers of split pgen_import() jobs: the same
# result as one import of the whole source, and refusal of containers that are
# not consecutive ranges of one source.

# 13 samples (planes end inside a byte), two chromosomes, multiallelic variants
# of one to three planes, phase, missing calls and the optional table columns.
join_fixture <- function(prefix, m = 20L, n = 13L, seed = 5L) {
  set.seed(seed)
  allele_counts <- rep(2L, m)
  allele_counts[c(3, 9, 14)] <- c(3L, 6L, 10L)
  geno <- array(0L, c(2L, n, m))
  for (v in seq_len(m)) geno[, , v] <- sample.int(allele_counts[v], 2L * n, TRUE) - 1L
  geno[sample(length(geno), 25L)] <- NA
  phase <- matrix(stats::runif(n * m) < 0.5, n, m)
  phase[, allele_counts > 2L] <- FALSE
  alts <- vapply(allele_counts, function(k) paste(c("C", "G", "T", paste0("A", 1:8))[seq_len(k - 1L)],
                                                  collapse = ","), "")
  variants <- data.frame(CHROM = rep(c("1", "2"), c(12L, m - 12L)), POS = seq_len(m) * 10L,
                         ID = paste0("v", seq_len(m)), REF = "A", ALT = alts,
                         QUAL = seq_len(m) + 0.5, INFO = paste0("DP=", seq_len(m)),
                         CM = seq_len(m) / 100, depth = seq_len(m))
  attr(variants, "header") <- "##source=join"
  samples <- data.frame(FID = rep(c("f1", "f2"), c(6L, n - 6L)), IID = paste0("s", seq_len(n)),
                        SEX = rep(c(1, 2), length.out = n), height = seq_len(n) / 10)
  quiet_half_calls(write_pgen(prefix, geno, variants, samples, phase = phase, progress = FALSE))
  invisible(allele_counts)
}

# Containers of `source`'s variants `first` to `first + count - 1` for each row.
import_ranges <- function(source, dir, first, count) {
  vapply(seq_along(first), function(k) {
    container <- file.path(dir, sprintf("%s_%d_%d.arx", basename(source), first[k], count[k]))
    pgen_import(source, container, start = first[k], count = count[k], verbose = FALSE)
  }, "")
}

test_that("containers of split imports read together as one import of the whole source", {
  dir <- withr::local_tempdir()
  source <- file.path(dir, "x")
  allele_counts <- join_fixture(source)
  whole <- file.path(dir, "whole.arx")
  pgen_import(source, whole, verbose = FALSE)
  # A job of one variant, one that ends inside a chromosome and one across it.
  parts <- import_ranges(source, dir, c(1L, 8L, 9L), c(7L, 1L, 12L))
  biallelic <- which(allele_counts == 2L)
  selections <- list(
    all = list(),
    across_jobs_any_order = list(variants = c(20L, 1L, 8L, 9L, 7L, 3L)),
    by_id_and_samples = list(variants = c("v9", "v8", "v14"), samples = c("s13", "f1_s2", "s1")),
    dosage = list(variants = rev(biallelic), dosage = TRUE),
    dosage_samples = list(variants = biallelic[3:10], samples = c(5L, 1L), dosage = TRUE))
  for (piece_bytes in c(2^20, 3)) {
    for (name in names(selections)) {
      case <- selections[[name]]
      label <- sprintf("%s in pieces of %g bytes", name, piece_bytes)
      expected <- korvane:::read_container_pieces(whole, case$variants, case$samples,
                                                  isTRUE(case$dosage), piece_bytes)
      got <- korvane:::read_container_pieces(parts, case$variants, case$samples,
                                             isTRUE(case$dosage), piece_bytes)
      expect_identical(got, expected, label = label)
    }
  }
  x <- read_container(parts)
  expect_true(any(x$phase) && anyNA(x$genotype) && any(x$genotype > 5L, na.rm = TRUE))
  expect_true("##source=join" %in% attr(x$variants, "header"))
  expect_identical(x$variants$depth, 1:20)

  # Jobs read so far (a gap between them) give their own variants.
  some <- read_container(parts[c(1L, 3L)])
  expect_identical(some, read_container(whole, variants = c(1:7, 9:20)))
})

test_that("containers with dosages read together as one import", {
  dir <- withr::local_tempdir()
  source <- file.path(dir, "d")
  set.seed(8)
  x <- matrix(round(stats::runif(9 * 6, 0, 2), 3), 9, 6)
  x[c(4, 20)] <- NA
  write_pgen(source, x, data.frame(CHROM = "1", POS = 1:6, ID = paste0("v", 1:6), REF = "A",
                                   ALT = "G"), progress = FALSE)
  whole <- file.path(dir, "whole.arx")
  pgen_import(source, whole, verbose = FALSE)
  parts <- import_ranges(source, dir, c(1L, 3L), c(2L, 4L))
  for (hardcalls in c(FALSE, TRUE))
    for (variants in list(NULL, c(6L, 1L, 3L)))
      expect_identical(read_container(parts, variants, samples = c(9L, 2L), dosage = TRUE,
                                      hardcalls = hardcalls),
                       read_container(whole, variants, samples = c(9L, 2L), dosage = TRUE,
                                      hardcalls = hardcalls))
})

test_that("containers that are not consecutive ranges of one source are refused", {
  dir <- withr::local_tempdir()
  source <- file.path(dir, "x")
  join_fixture(source)
  first <- import_ranges(source, dir, c(1L, 11L, 6L), c(10L, 10L, 10L))
  other_samples <- file.path(dir, "y")
  join_fixture(other_samples, n = 12L)
  other_source <- file.path(dir, "z")
  join_fixture(other_source, m = 25L)
  # A container as imports wrote it before they recorded their range.
  unranged <- file.path(dir, "unranged.arx")
  src <- arxlib::arx_open(first[2L], readonly = TRUE)
  out <- arxlib::arx_create(unranged)
  for (node in setdiff(arxlib::arx_nodes(src), "variant.range")) {
    arxlib::arx_add_node(out, node, arxlib::arx_type(src, node))
    values <- arxlib::arx_read(src, node)
    if (length(values)) arxlib::arx_append(out, node, values)
  }
  arxlib::arx_close(src)
  arxlib::arx_close(out)
  cases <- list(
    other_samples = list(c(first[1L], import_ranges(other_samples, dir, 11L, 10L)),
                         "holds other samples"),
    other_source = list(c(first[1L], import_ranges(other_source, dir, 11L, 10L)),
                        "are not imports of one source"),
    out_of_order = list(first[2:1], "comes before .*variant order"),
    overlapping = list(first[c(1L, 3L)], "variants 6 to 15 of its source.*overlaps"),
    twice = list(first[c(1L, 1L)], "overlaps"),
    unranged = list(c(first[1L], unranged), "records no range of imported variants"),
    missing = list(c(first[1L], file.path(dir, "none.arx")), "existing container"))
  for (name in names(cases))
    expect_error(read_container(cases[[name]][[1L]]), cases[[name]][[2L]],
                 class = "korvane_input_error", label = name)
  # A container read alone needs no recorded range.
  expect_identical(read_container(unranged), read_container(first[2L]))
})
