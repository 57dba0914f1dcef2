# The import of genotypes into the container: folding of dosages into allele
# indices, 2-bit planes, ranges, argument and R-side failures, and a real import
# of a PLINK 2 fileset made from a VCF.

test_that("dosages of a triallelic variant fold into two allele indices per sample", {
  folding <- data.frame(
    allele2 = c(0L, 1L, 0L, 1L, 1L, 2L, 2L, 0L, 2L, NA, NA, NA, -1L, 3L, 1L, 4L),
    allele3 = c(0L, 0L, 1L, 1L, 2L, 0L, 1L, 2L, 2L, 0L, 1L, 2L, 0L, 0L, NA, 1L),
    first   = c(0L, 1L, 2L, 1L, 2L, 1L, 1L, 2L, 2L, NA, NA, 2L, NA, NA, NA, NA),
    second  = c(0L, 0L, 0L, 2L, 2L, 1L, 1L, 2L, 2L, NA, NA, 2L, NA, NA, NA, NA))
  # An even number of samples: no filler plane.
  n <- nrow(folding)
  path <- tempfile(fileext = ".arx")
  import_native(3L, list(list(folding$allele2, folding$allele3)), samples = n, path = path)
  got <- read_genotype_nodes(path)
  expect_equal(got$planes, 1L)
  expect_equal(got$phase, integer(n))
  # A missing call is 3 in both slots.
  slots <- as.vector(rbind(folding$first, folding$second))
  expect_equal(got$data, replace(slots, is.na(slots), 3L))
  expect_equal(decode_planes(got$data, got$planes, n)[, , 1],
               rbind(folding$first, folding$second))
})

test_that("an allele count A gives floor(A / 4) + 1 planes holding two bits each", {
  for (alleles in c(2L, 4L, 5L, 127L)) {
    # Samples: two copies of the last allele, reference plus the last allele (or
    # plain heterozygous when there is one alternate), missing, reference.
    dosage_of <- function(k) c(if (k == alleles) 2L else 0L, if (k %in% c(2L, alleles)) 1L else 0L,
                               if (k == 2L) NA else 0L, 0L)
    path <- tempfile(fileext = ".arx")
    import_native(alleles, list(lapply(2:alleles, dosage_of)), samples = 4L, path = path)
    got <- read_genotype_nodes(path)
    expect_equal(got$planes, alleles %/% 4L + 1L, info = alleles)
    expect_length(got$data, 8L * got$planes)
    last <- alleles - 1L
    second_of_het <- if (alleles == 2L) 0L else last
    expect_equal(decode_planes(got$data, got$planes, 4L)[, , 1],
                 cbind(c(last, last), c(1L, second_of_het), c(NA, NA), c(0L, 0L)),
                 info = alleles)
  }

  # Five alleles: index 4 is 0 then 1, index 1 is 1 then 0.
  path <- tempfile(fileext = ".arx")
  import_native(5L, list(list(c(0L, 1L), c(0L, 0L), c(0L, 0L), c(1L, 0L))), samples = 2L,
                path = path)
  got <- read_genotype_nodes(path)
  expect_equal(got$planes, 2L)
  expect_equal(got$data, c(0L, 0L, 1L, 0L, 1L, 0L, 0L, 0L))
})

test_that("allele counts outside 0 to 127 fail, 0 and 1 give one all-zero plane", {
  never_read <- quote(stop("read_call was evaluated"))
  for (alleles in 0:1) {
    path <- tempfile(fileext = ".arx")
    import_native(alleles, samples = 4L, read_call = never_read, path = path)
    got <- read_genotype_nodes(path)
    expect_equal(got$planes, 1L)
    expect_equal(got$data, integer(8))
  }

  refused <- list(
    list(alleles = 128L, message = "PLINK2 does not support > 127 alleles at a site."),
    list(alleles = 1000L, message = "PLINK2 does not support > 127 alleles at a site."),
    list(alleles = NA_integer_, message = "The allele count of variant 2 is missing or negative."),
    list(alleles = -1L, message = "The allele count of variant 2 is missing or negative."))
  for (case in refused) {
    path <- tempfile(fileext = ".arx")
    dosages <- list(list(c(1L, 0L)), list(c(1L, 0L)))
    expect_error(import_native(c(2L, case$alleles), dosages, samples = 2L, path = path),
                 case$message, fixed = TRUE)
    # The first variant stays; nothing of the refused one was appended.
    expect_equal(appended_lengths(path), c(4, 1, 2), ignore_attr = TRUE)
  }
  # A count that R cannot read as a number is a missing count.
  expect_error(suppressWarnings(import_native("many", samples = 1L)),
               "The allele count of variant 1 is missing or negative.", fixed = TRUE)
})

test_that("only the last variant of an odd number of samples gets a filler plane", {
  cases <- list(
    list(samples = 1L, alleles = c(2L, 2L, 2L), planes = c(1L, 1L, 2L)),
    list(samples = 3L, alleles = c(2L, 3L), planes = c(1L, 1L)),    # 2 planes: whole bytes
    list(samples = 3L, alleles = c(3L, 4L), planes = c(1L, 3L)),    # 3 planes: filler
    list(samples = 3L, alleles = 4L, planes = 2L),
    list(samples = 2L, alleles = c(2L, 2L, 2L), planes = c(1L, 1L, 1L)),
    list(samples = 4L, alleles = 127L, planes = 32L),
    list(samples = 5L, alleles = 127L, planes = 32L),
    list(samples = 5L, alleles = c(2L, 127L), planes = c(1L, 33L)))
  for (case in cases) {
    path <- tempfile(fileext = ".arx")
    dosages <- lapply(case$alleles, function(a)
      lapply(seq_len(a - 1L), function(k) c(NA, rep(1L, case$samples - 1L))))
    import_native(case$alleles, dosages, samples = case$samples, path = path)
    got <- read_genotype_nodes(path)
    expect_equal(got$planes, case$planes, info = deparse(case))
    expect_equal(length(got$data), 2 * case$samples * sum(case$planes))
    expect_equal(length(got$data) %% 4, 0)
    # The filler plane decodes like the others: missing stays missing.
    calls <- decode_planes(got$data, got$planes, case$samples)
    expect_true(all(is.na(calls[, 1, ])))
  }
})

test_that("the unphased and the phased import loop write the same plane nodes", {
  # Seven samples (odd), a 5-allele variant and a triallelic one: five planes, so
  # the last variant takes the filler plane. Hets of either order, half-missing and
  # missing calls; the one phased call has its alternate allele first, the order an
  # unphased call is stored in, so that the planes can agree.
  genotype <- array(c(1L, 0L, NA, 1L, NA, NA, 1L, NA, 0L, 1L, 0L, 0L, 0L, 0L,
                      0L, 0L, NA, 1L, 0L, 3L, NA, 3L, 2L, NA, 1L, 2L, 4L, 2L,
                      1L, 2L, 0L, 2L, 1L, NA, 1L, NA, 0L, 2L, 1L, NA, 0L, 1L,
                      0L, NA, 1L, 0L, 0L, 0L, 0L, 0L, 1L, 1L, 0L, NA, NA, 1L),
                    dim = c(2L, 7L, 4L))
  variants <- data.frame(CHROM = "1", POS = c(10, 20, 30, 40), ID = paste0("v", 1:4),
                         REF = "A", ALT = c("C", "C,G,T,AA", "C,G", "T"))
  phase <- matrix(FALSE, 7L, 4L)
  phase[1L, 1L] <- TRUE
  dir <- tempfile("loops")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  nodes <- lapply(c(unphased = "unphased", phased = "phased"), function(name) {
    prefix <- file.path(dir, name)
    quiet_half_calls(write_pgen(prefix, genotype, variants,
                                phase = if (name == "phased") phase, progress = FALSE))
    pgen_import(prefix, paste0(prefix, ".arx"), verbose = FALSE)
    file <- arxlib::arx_open(paste0(prefix, ".arx"))
    on.exit(arxlib::arx_close(file))
    list(stored_phase = arxlib::arx_exists(file, "phase/@stored"),
         data = arxlib::arx_read(file, "genotype/data"),
         planes = arxlib::arx_read(file, "genotype/@data"))
  })
  expect_false(nodes$unphased$stored_phase)  # KRV_PGEN_Geno_Import
  expect_true(nodes$phased$stored_phase)     # the phased loop
  expect_equal(nodes$unphased$planes, c(1, 2, 1, 2))
  expect_identical(nodes$phased$planes, nodes$unphased$planes)
  expect_identical(nodes$phased$data, nodes$unphased$data)
})

test_that("start and count select positions; a variant index maps them", {
  alleles <- rep(2L, 6)
  dosages <- rep(list(list(c(1L, 2L))), 6)
  ranges <- list(
    list(start = 1L, count = 6L, visited = 1:6),
    list(start = 4L, count = 2L, visited = 4:5),
    list(start = 0L, count = 2L, visited = 1:2),
    list(start = -3L, count = 1L, visited = 1L),
    list(start = NA_integer_, count = 1L, visited = 1L),
    list(start = 6L, count = 1L, visited = 6L),
    list(start = 1L, count = 0L, visited = integer()),
    list(start = 1L, count = -2L, visited = integer()),
    list(start = 1L, count = NA_integer_, visited = integer()))
  for (r in ranges) {
    path <- tempfile(fileext = ".arx")
    env <- import_native(alleles, dosages, samples = 2L, start = r$start, count = r$count,
                         path = path)
    expect_equal(env$visited, r$visited, info = deparse(r))
    expect_equal(appended_lengths(path), length(r$visited) * c(4, 1, 2), ignore_attr = TRUE)
  }

  env <- import_native(rep(2L, 30), rep(list(list(c(0L, 1L))), 30), samples = 2L, start = 2L,
                       count = 3L, variant_index = c(30L, 20L, 10L, 5L))
  expect_equal(env$visited, c(20L, 10L, 5L))

  path <- tempfile(fileext = ".arx")
  expect_error(import_native(alleles, dosages, samples = 2L, start = 2L, count = 3L,
                             variant_index = 1:3, path = path),
               "'variant_index' has 3 elements; start + count - 1 = 4 are needed.", fixed = TRUE)
  expect_equal(appended_lengths(path), c(0, 0, 0), ignore_attr = TRUE)
})

test_that("zero samples still read every variant and append a plane count each", {
  path <- tempfile(fileext = ".arx")
  env <- import_native(c(2L, 3L), list(list(integer()), list(integer(), integer())),
                       path = path)
  expect_equal(env$visited, 1:2)
  got <- read_genotype_nodes(path)
  expect_equal(got$planes, c(1L, 1L))
  expect_length(got$data, 0)
  expect_length(got$phase, 0)
})

test_that("arguments of the wrong kind fail before anything is appended", {
  unopened <- file(tempfile())
  on.exit(close(unopened))
  wrong <- list(
    list(override = list(dosage = c(0, 1)), message = "'dosage' should be an integer vector."),
    list(override = list(variant_cell = integer()),
         message = "'variant_cell' should be an integer vector with at least one element."),
    list(override = list(variant_cell = 1),
         message = "'variant_cell' should be an integer vector with at least one element."),
    list(override = list(allele_cell = "2"),
         message = "'allele_cell' should be an integer vector with at least one element."),
    list(override = list(variant_index = c(1, 2)),
         message = "'variant_index' should be NULL or an integer vector."),
    list(override = list(env = list()), message = "'env' should be an environment."),
    list(override = list(progress_conn = "progress.txt"),
         message = "'progress_conn' should be NULL or a connection."),
    list(override = list(progress_conn = unopened),
         message = "'progress_conn' should be a connection open for writing."),
    list(override = list(root = list(file = NULL, path = "")), message = "arx_node"),
    list(nodes = genotype_nodes[-3],
         message = "The container has no node \"phase/data\" below 'root'."),
    list(nodes = genotype_nodes[-1],
         message = "The container has no node \"genotype/data\" below 'root'."))
  for (case in wrong) {
    path <- tempfile(fileext = ".arx")
    expect_error(import_native(2L, list(list(c(1L, 1L))), samples = 2L, path = path,
                               override = if (is.null(case$override)) list() else case$override,
                               nodes = if (is.null(case$nodes)) genotype_nodes else case$nodes),
                 case$message, fixed = TRUE)
    expect_equal(sum(appended_lengths(path)), 0)
  }
})

test_that("an R error inside a call leaves with its own condition; the next import is unaffected", {
  path <- tempfile(fileext = ".arx")
  failing <- quote(if (variant == 2L) stop("cannot read variant ", variant) else
    dosage[] <- dosages[[variant]][[allele - 1L]])
  expect_error(import_native(c(2L, 2L, 2L), rep(list(list(c(1L, 2L))), 3), samples = 2L,
                             read_call = failing, path = path),
               "cannot read variant 2", fixed = TRUE)
  # Variant 2 failed before its planes; variant 1 stays.
  expect_equal(appended_lengths(path), c(4, 1, 2), ignore_attr = TRUE)

  # The condition object itself comes through, so handlers further up see it.
  custom <- structure(class = c("korvane_test_condition", "error", "condition"),
                      list(message = "custom failure", call = NULL))
  caught <- tryCatch(import_native(2L, samples = 1L, nallele_call = bquote(stop(.(custom)))),
                     korvane_test_condition = function(e) e)
  expect_identical(caught, custom)

  # A warning turned into an error is an R error like any other.
  old_options <- options(warn = 2)
  on.exit(options(old_options))
  expect_error(import_native(2L, samples = 1L, nallele_call = quote(as.integer("x"))),
               "NAs introduced by coercion")
  options(old_options)

  # The next import runs normally.
  path <- tempfile(fileext = ".arx")
  import_native(2L, list(list(c(2L, 1L))), samples = 2L, path = path)
  expect_equal(read_genotype_nodes(path)$data, c(1L, 1L, 1L, 0L))
})

test_that("a container that refuses an append fails with the container's message", {
  # A string node cannot take 8-bit values.
  path <- tempfile(fileext = ".arx")
  nodes <- genotype_nodes
  nodes[["phase/data"]] <- "string"
  err <- expect_error(import_native(2L, list(list(c(1L, 1L))), samples = 2L, path = path,
                                    nodes = nodes))
  expect_false(grepl("unknown error", conditionMessage(err)))
  expect_true(nzchar(conditionMessage(err)))
})

# ---- A real import: VCF -> PLINK 2 -> container ----------------------------------

write_vcf <- function(path, samples, variants) {
  header <- c("##fileformat=VCFv4.2", "##contig=<ID=1>", "##contig=<ID=2>",
              '##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">',
              paste(c("#CHROM", "POS", "ID", "REF", "ALT", "QUAL", "FILTER", "INFO", "FORMAT",
                      samples), collapse = "\t"))
  body <- vapply(variants, function(v)
    paste(c(v$chrom, v$pos, v$id, v$ref, v$alt, ".", ".", ".", "GT", v$gt), collapse = "\t"),
    character(1))
  writeLines(c(header, body), path)
}

# Unordered allele pairs of VCF GT fields, as a 2 x samples matrix, NA for missing.
vcf_calls <- function(gt) {
  alleles <- strsplit(gt, "[/|]")
  pairs <- vapply(alleles, function(a) {
    if (any(a == ".")) return(c(NA_integer_, NA_integer_))
    sort(as.integer(a))
  }, integer(2))
  pairs
}

sort_pairs <- function(calls) apply(calls, 2, function(p) if (anyNA(p)) p else sort(p))

test_that("a PLINK 2 fileset made from a VCF imports to exactly the VCF's calls", {
  plink2 <- Sys.which("plink2")
  if (!nzchar(plink2)) stop("PLINK 2 ('plink2') is not on the PATH; this test needs it.")
  if (!requireNamespace("pgenlibr", quietly = TRUE))
    stop("The R package pgenlibr is not installed; this test needs it.")

  samples <- sprintf("s%d", 1:5)  # odd: the last variant carries a filler plane
  variants <- list(
    list(chrom = 1, pos = 100, id = "rs1", ref = "A", alt = "C",
         gt = c("0/0", "0/1", "1/1", "./.", "1|0")),
    list(chrom = 1, pos = 250, id = "rs2", ref = "G", alt = "T,C",
         gt = c("1/2", "2/2", "0/2", "./.", "0/1")),
    list(chrom = 1, pos = 300, id = "rs3", ref = "T", alt = "A,C,G,AT",
         gt = c("4/4", "0/4", "3/1", "2/3", "./.")),
    list(chrom = 2, pos = 50, id = "rs4", ref = "C", alt = ".",
         gt = c("0/0", "0/0", "./.", "0/0", "0/0")),
    list(chrom = 2, pos = 75, id = "rs5", ref = "CA", alt = "C,CAA,G,T,TT,TTT,A",
         gt = c("7/7", "5/6", "0/3", "1/7", "./.")))
  dir <- tempfile("import")
  dir.create(dir)
  write_vcf(file.path(dir, "x.vcf"), samples, variants)
  status <- system2(plink2, c("--vcf", file.path(dir, "x.vcf"), "--make-pgen", "--threads", "1",
                              "--out", file.path(dir, "y")), stdout = FALSE, stderr = FALSE)
  expect_equal(status, 0L)

  read_container <- function(path) {
    file <- arxlib::arx_open(path)
    on.exit(arxlib::arx_close(file))
    sapply(arxlib::arx_nodes(file), function(node) arxlib::arx_read(file, node),
           simplify = FALSE)
  }
  expected_calls <- vapply(variants, function(v) vcf_calls(v$gt), matrix(0L, 2, 5))

  container <- file.path(dir, "all.arx")
  expect_identical(pgen_import(file.path(dir, "y"), container, verbose = FALSE), container)
  got <- read_container(container)
  expect_equal(got$sample.id, samples)
  expect_equal(got$variant.id, sprintf("rs%d", 1:5))
  expect_equal(got$chromosome, c("1", "1", "1", "2", "2"))
  expect_equal(got$position, c(100L, 250L, 300L, 50L, 75L))
  expect_equal(got$allele, c("A,C", "G,T,C", "T,A,C,G,AT", "C", "CA,C,CAA,G,T,TT,TTT,A"))
  expect_equal(got[["genotype/@data"]], c(1L, 1L, 2L, 1L, 3L))  # 8 alleles: 3 planes
  expect_equal(got[["phase/data"]], replace(integer(25), 5L, 1L))  # the phased 1|0 of rs1
  calls <- decode_planes(got[["genotype/data"]], got[["genotype/@data"]], 5L)
  for (v in seq_along(variants))
    expect_equal(sort_pairs(calls[, , v]), expected_calls[, , v], info = variants[[v]]$id)

  # A range: variants 2 and 3 only, their annotations with them; progress to a
  # connection.
  part <- file.path(dir, "part.arx")
  log <- file.path(dir, "progress.txt")
  con <- file(log, "w")
  pgen_import(file.path(dir, "y.pgen"), part, start = 2, count = 2, verbose = FALSE,
              progress = con)
  close(con)
  lines <- readLines(log)
  expect_length(lines, 2)
  expect_match(lines[1], "  0%, ETC: ---$")
  expect_match(lines[2], "100%, completed, [01]s$")
  got <- read_container(part)
  expect_equal(got$variant.id, c("rs2", "rs3"))
  expect_equal(got[["genotype/@data"]], c(1L, 3L))  # 2 + 1 filler plane
  expect_equal(got[["phase/data"]], integer(2 * 5))  # 5 samples per variant, ends mid-byte
  calls <- decode_planes(got[["genotype/data"]], got[["genotype/@data"]], 5L)
  expect_equal(sort_pairs(calls[, , 2]), expected_calls[, , 3])

  # Errors a user can act on.
  expect_error(pgen_import(file.path(dir, "y"), part, verbose = FALSE), "overwrite = TRUE")
  expect_error(pgen_import(file.path(dir, "nope"), file.path(dir, "n.arx")), "nope.pgen")
  expect_error(pgen_import(file.path(dir, "y"), file.path(dir, "r.arx"), start = 6),
               "'start' should be a whole number from 1 to 5.", fixed = TRUE)
  expect_error(pgen_import(file.path(dir, "y"), file.path(dir, "r.arx"), start = 2, count = 5),
               "'count' should be NA or a whole number from 0 to 4.", fixed = TRUE)
  expect_false(file.exists(file.path(dir, "r.arx")))

  # A truncated source is refused before anything is written.
  pgen <- file.path(dir, "y.pgen")
  writeBin(readBin(pgen, "raw", file.size(pgen) - 3L), file.path(dir, "cut.pgen"))
  file.copy(file.path(dir, "y.pvar"), file.path(dir, "cut.pvar"))
  file.copy(file.path(dir, "y.psam"), file.path(dir, "cut.psam"))
  broken <- file.path(dir, "broken.arx")
  err <- expect_error(pgen_import(file.path(dir, "cut"), broken, verbose = FALSE))
  expect_match(conditionMessage(err), "cut.pgen' is truncated", fixed = TRUE)
  expect_false(file.exists(broken))
})

test_that("set_job_status() checks its numbers", {
  expect_error(set_job_status("1", 2), "single whole numbers")
  expect_error(set_job_status(1, 2.5), "single whole numbers")
  expect_null(set_job_status(0, 0))
})
