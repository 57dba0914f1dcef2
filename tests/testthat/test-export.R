# Container to PGEN export: the full round trip through PLINK 2, and refused containers.

distinct_alleles <- function(k) {
  # "C", "G", "T", then two- to four-letter alleles: k distinct ALT alleles for REF "A".
  bases <- c("A", "C", "G", "T")
  two <- as.vector(outer(bases, bases, paste0))
  three <- as.vector(outer(two, bases, paste0))
  four <- as.vector(outer(three, bases, paste0))
  c("C", "G", "T", two, three, four)[seq_len(k)]
}

write_vcf <- function(path, calls, allele_counts) {
  n <- dim(calls)[2]
  gt <- ifelse(is.na(calls[1, , ]) | is.na(calls[2, , ]), "./.",
               paste0(calls[1, , ], "/", calls[2, , ]))
  dim(gt) <- dim(calls)[2:3]
  body <- vapply(seq_along(allele_counts), function(v) {
    alt <- if (allele_counts[v] > 1) paste(distinct_alleles(allele_counts[v] - 1), collapse = ",")
           else "."
    paste(c("1", 100 * v, paste0("v", v), "A", alt, ".", ".", ".", "GT", gt[, v]),
          collapse = "\t")
  }, "")
  writeLines(c("##fileformat=VCFv4.2", "##contig=<ID=1>",
               '##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">',
               paste(c("#CHROM", "POS", "ID", "REF", "ALT", "QUAL", "FILTER", "INFO", "FORMAT",
                       paste0("s", seq_len(n))), collapse = "\t"),
               body), path)
}

run_plink2 <- function(...) {
  plink2 <- Sys.which("plink2")
  if (!nzchar(plink2)) stop("PLINK 2 ('plink2') is not on the PATH; the round trip needs it.")
  out <- system2(plink2, c(..., "--threads", "1"), stdout = TRUE, stderr = TRUE)
  status <- attr(out, "status")
  if (!is.null(status) && status != 0) stop(paste(out, collapse = "\n"))
  invisible(out)
}

# 2 x samples x variants allele indices of a VCF's GT fields, NA for missing.
read_vcf_calls <- function(path) {
  lines <- readLines(path)
  fields <- strsplit(lines[!startsWith(lines, "#")], "\t", fixed = TRUE)
  gt <- vapply(fields, function(f) f[-(1:9)], character(length(fields[[1]]) - 9))
  alleles <- strsplit(gt, "[/|]")
  calls <- vapply(alleles, function(a) suppressWarnings(as.integer(a)), integer(2))
  dim(calls) <- c(2, dim(gt))
  calls
}

same_unphased <- function(a, b) {
  missing_a <- is.na(a[1, , ]) | is.na(a[2, , ])
  missing_b <- is.na(b[1, , ]) | is.na(b[2, , ])
  identical(missing_a, missing_b) &&
    identical(pmin(a[1, , ], a[2, , ])[!missing_a], pmin(b[1, , ], b[2, , ])[!missing_b]) &&
    identical(pmax(a[1, , ], a[2, , ])[!missing_a], pmax(b[1, , ], b[2, , ])[!missing_b])
}

test_that("VCF -> PLINK 2 -> import -> container -> export -> PLINK 2 keeps every call", {
  set.seed(11)
  n <- 7  # odd: the import ends on a filler plane
  allele_counts <- c(2, 2, 3, 5, 2, 8, 127, 4, 2, 1)
  calls <- vapply(allele_counts, function(a) {
    x <- matrix(sample.int(a, 2 * n, replace = TRUE) - 1L, 2)
    x[, sample.int(n, 2)] <- NA
    x
  }, matrix(0L, 2, n))
  calls[, , length(allele_counts)] <- 0L  # a variant with only its reference allele
  dir <- tempfile("export-")
  dir.create(dir)
  vcf <- file.path(dir, "in.vcf")
  write_vcf(vcf, calls, allele_counts)
  run_plink2("--vcf", vcf, "--make-pgen", "--out", file.path(dir, "source"))

  container <- file.path(dir, "geno.arx")
  pgen_import(file.path(dir, "source"), container, verbose = FALSE)
  counts <- pgen_export(container, file.path(dir, "back"), progress = FALSE)
  expect_equal(counts[["variants"]], length(allele_counts))
  expect_gt(counts[["multiallelic"]], 0)

  run_plink2("--pfile", file.path(dir, "back"), "--export", "vcf", "--out", file.path(dir, "out"))
  expect_true(same_unphased(read_vcf_calls(file.path(dir, "out.vcf")), calls))
  pvar <- read_pvar_table(file.path(dir, "back.pvar"))
  expect_equal(pvar$ID, paste0("v", seq_along(allele_counts)))
  expect_equal(readLines(file.path(dir, "back.psam")), readLines(file.path(dir, "source.psam")))

  # Rebuilt from the planes, the calls give the file write_pgen() makes of them.
  direct <- file.path(dir, "direct")
  variants <- data.frame(chrom = pvar$CHROM, pos = pvar$POS, id = pvar$ID,
                         ref = pvar$REF, alt = pvar$ALT)
  # Small blocks read the planes in many slices and give the same file; in both modes.
  for (compact in c(TRUE, FALSE)) {
    write_pgen(direct, calls, variants, samples = paste0("s", 1:n), progress = FALSE,
               overwrite = TRUE, compact = compact)
    pgen_export(container, file.path(dir, "whole"), progress = FALSE, overwrite = TRUE,
                compact = compact)
    expect_identical(readBin(paste0(direct, ".pgen"), "raw", 1e6),
                     readBin(file.path(dir, "whole.pgen"), "raw", 1e6))
    pgen_export(container, file.path(dir, "blocks"), block_size = 3, progress = FALSE,
                overwrite = TRUE, compact = compact)
    expect_identical(readBin(file.path(dir, "blocks.pgen"), "raw", 1e6),
                     readBin(file.path(dir, "whole.pgen"), "raw", 1e6))
  }
})

test_that("a phased container exports block by block to the calls and phase the peers read", {
  set.seed(23)
  # An odd sample count starts blocks' planes mid-byte and their phase bits at
  # every offset within a byte; with two planes at most, the default block holds
  # 261 variants, so 700 variants take three blocks, and 97 a block take eight.
  n <- 1001L
  specs <- variant_specs(c(2L, 2L, 3L, 5L, 1L), times = 14L)
  specs <- specs[sample.int(nrow(specs)), ]
  alleles <- specs$alleles
  geno <- random_genotypes(n, specs)
  phase <- matrix(runif(n * length(alleles)) < 0.8, n)
  phase[, alleles > 2L] <- FALSE  # the import cannot read multiallelic phase
  dir <- withr::local_tempdir()
  source <- file.path(dir, "source")
  samples <- sprintf("ind%d", seq_len(n))
  quiet_half_calls(write_pgen(source, geno, variant_table(alleles), samples = samples, phase = phase,
             progress = FALSE))
  container <- file.path(dir, "set.arx")
  expect_silent(pgen_import(source, container, verbose = FALSE))
  for (block_size in c(NA, 97)) {
    back <- file.path(dir, paste0("back", block_size))
    counts <- pgen_export(container, back, block_size = block_size, progress = FALSE)
    expected <- expect_peers_read_fileset(back, geno, alleles, phase, samples = samples)
    expect_gt(sum(expected$phased), 0)
    expect_gt(sum(is.na(expected$a)), 0)
    expect_identical(counts[["phased"]], sum(colSums(expected$phased) > 0))
    expect_identical(file_bytes(paste0(back, ".pgen")), file_bytes(paste0(source, ".pgen")),
                     label = paste("block size", block_size))
  }
})

test_that("a file the container library cannot read is a damaged source, named", {
  dir <- tempfile("unreadable-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  prefix <- file.path(dir, "s")
  write_pgen(prefix, array(0L, c(2L, 3L, 2L)),
             data.frame(CHROM = "1", POS = 1:2, ID = c("a", "b"), REF = "A", ALT = "C"),
             progress = FALSE)
  whole <- file.path(dir, "whole.arx")
  pgen_import(prefix, whole, verbose = FALSE)
  bytes <- readBin(whole, "raw", file.size(whole))
  damaged <- list(text = charToRaw("not a container\n"), truncated = bytes[seq_len(length(bytes) %/% 2)])
  for (kind in names(damaged)) {
    path <- file.path(dir, paste0(kind, ".arx"))
    writeBin(damaged[[kind]], path)
    for (read in list(function() read_container(path),
                      function() pgen_export(path, file.path(dir, "e"), progress = FALSE))) {
      err <- expect_error(read(), class = "korvane_damaged_source_error", info = kind)
      expect_match(conditionMessage(err), sprintf("Cannot read the container '%s': ", path),
                   fixed = TRUE)
    }
  }
})

test_that("a container without genotypes or with inconsistent planes is refused", {
  make_container <- function(path, planes, values, genotype = TRUE) {
    f <- arxlib::arx_create(path)
    on.exit(arxlib::arx_close(f))
    for (node in c("sample.id", "variant.id", "chromosome", "allele"))
      arxlib::arx_add_node(f, node, "string")
    arxlib::arx_add_node(f, "position", "int32")
    arxlib::arx_append(f, "sample.id", c("a", "b"))
    arxlib::arx_append(f, "variant.id", c("v1", "v2"))
    arxlib::arx_append(f, "chromosome", c("1", "1"))
    arxlib::arx_append(f, "allele", c("A,C", "A,C,G,T,TT"))
    arxlib::arx_append(f, "position", c(10L, 20L))
    if (genotype) {
      arxlib::arx_add_node(f, "genotype/data", "bit2")
      arxlib::arx_add_node(f, "genotype/@data", "uint8")
      arxlib::arx_append(f, "genotype/@data", planes)
      arxlib::arx_append(f, "genotype/data", values)
    }
  }
  dir <- tempfile("refused-")
  dir.create(dir)
  cases <- list(
    list(genotype = FALSE, planes = 0L, values = 0L, message = "has no node 'genotype/data'"),
    list(genotype = TRUE, planes = c(1L, 2L), values = rep(0L, 4 * 2),
         message = "the plane counts add up to 12 genotype values, but 8 are stored"),
    list(genotype = TRUE, planes = c(1L, 1L), values = rep(0L, 4 * 2),
         message = "variant 2 has 5 alleles but 1 planes"))
  for (case in cases) {
    path <- file.path(dir, "c.arx")
    make_container(path, case$planes, case$values, case$genotype)
    prefix <- file.path(dir, "out")
    expect_error(pgen_export(path, prefix, progress = FALSE), case$message, fixed = TRUE)
    expect_false(any(file.exists(paste0(prefix, c(".pgen", ".pvar", ".psam")))))
    unlink(path)
  }
})
