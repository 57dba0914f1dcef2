# pgen_concat(): joined filesets decode as PLINK 2's own merge of the same inputs,
# copied records keep their bytes, and inputs that cannot follow each other are
# refused.

run_plink2 <- function(...) {
  log <- system2(plink2_binary(), c(..., "--threads", "1"), stdout = TRUE, stderr = TRUE)
  status <- attr(log, "status")
  if (!is.null(status) && status != 0L) stop("PLINK 2 failed:\n", paste(log, collapse = "\n"))
  invisible(log)
}

# The VCF body (and #CHROM line) PLINK 2 exports from a fileset.
exported_vcf <- function(prefix, dosage = FALSE) {
  out <- tempfile("vcf_")
  run_plink2("--pfile", prefix, "--export", "vcf", if (dosage) "vcf-dosage=DS", "--out", out)
  lines <- readLines(paste0(out, ".vcf"))
  lines[!startsWith(lines, "##")]
}

# PLINK 2's --pmerge-list of the inputs, exported as VCF.
merged_vcf <- function(prefixes, dosage = FALSE) {
  list_file <- tempfile(fileext = ".txt")
  writeLines(prefixes, list_file)
  out <- tempfile("merge_")
  run_plink2("--pmerge-list", list_file, "pfile", "--out", out)
  exported_vcf(out, dosage)
}

# Record types, starts and lengths of a .pgen, from its variant index.
pgen_records <- function(path) {
  bytes <- readBin(path, "raw", file.size(path))
  le <- function(at, width) sum(as.numeric(bytes[at + seq_len(width) - 1L]) * 256^(seq_len(width) - 1L))
  m <- le(4L, 4L)
  control <- as.integer(bytes[12L])
  len_bytes <- control %% 4L + 1L
  wide <- bitwAnd(control, 4L) != 0L
  flags <- control %/% 64L == 3L
  blocks <- ceiling(m / 65536)
  at <- 13L + 8L * blocks
  types <- lengths <- numeric()
  for (b in seq_len(blocks)) {
    k <- min(65536, m - (b - 1) * 65536)
    type_bytes <- if (wide) k else ceiling(k / 2)
    t <- as.integer(bytes[at + seq_len(type_bytes) - 1L])
    types <- c(types, if (wide) t else as.vector(rbind(t %% 16L, t %/% 16L))[seq_len(k)])
    at <- at + type_bytes
    w <- matrix(as.numeric(bytes[at + seq_len(k * len_bytes) - 1L]), len_bytes)
    lengths <- c(lengths, colSums(w * 256^(seq_len(len_bytes) - 1L)))
    at <- at + k * len_bytes + if (flags) ceiling(k / 8) else 0
  }
  list(bytes = bytes, types = types, lengths = lengths, starts = at + cumsum(lengths) - lengths)
}

record_bytes <- function(records, keep) {
  records$bytes[sequence(records$lengths[keep], from = records$starts[keep])]
}

# A PLINK 2 --dummy fileset on chromosome `chrom`, with the sample table of `psam`.
dummy_fileset <- function(prefix, samples, variants, seed, chrom = "1", psam = NULL) {
  run_plink2("--dummy", samples, variants, "0.01", "--seed", seed, "--out", prefix)
  pvar <- readLines(paste0(prefix, ".pvar"))
  writeLines(c(pvar[1L], sub("^1\t", paste0(chrom, "\t"), pvar[-1L])), paste0(prefix, ".pvar"))
  if (!is.null(psam)) file.copy(psam, paste0(prefix, ".psam"), overwrite = TRUE)
  prefix
}

test_that("joined PLINK 2 filesets with linked records decode as PLINK 2's merge of them", {
  dir <- withr::local_tempdir()
  two <- dummy_fileset(file.path(dir, "two"), 200L, 70000L, 2L, chrom = "2")
  psam <- paste0(two, ".psam")
  # 'one' ends where block 3 of the joined file starts at a record of 'two' stored
  # against an earlier one.
  linked <- which(pgen_records(paste0(two, ".pgen"))$types %% 8 %in% c(2, 3))
  first_linked <- linked[linked > 60000][1L]
  one <- dummy_fileset(file.path(dir, "one"), 200L, 131072L - (first_linked - 1L), 1L, psam = psam)
  # Range splits of a third chromosome, cut by PLINK 2 itself.
  three <- dummy_fileset(file.path(dir, "three"), 200L, 3000L, 3L, chrom = "3", psam = psam)
  halves <- file.path(dir, c("three_a", "three_b"))
  run_plink2("--pfile", three, "--chr", "3", "--from-bp", "0", "--to-bp", "1499", "--make-pgen",
             "--out", halves[1L])
  run_plink2("--pfile", three, "--chr", "3", "--from-bp", "1500", "--to-bp", "3000", "--make-pgen",
             "--out", halves[2L])
  inputs <- c(one, two, halves)
  joined <- file.path(dir, "joined")
  counts <- pgen_concat(inputs, joined, progress = FALSE)
  expect_equal(unname(counts[c("variants", "samples")]), c(131072 - first_linked + 73001, 200))
  expect_gt(counts[["reencoded"]], 0)
  expect_identical(exported_vcf(joined), merged_vcf(inputs))

  # Every record that was not re-encoded keeps its bytes.
  out <- pgen_records(paste0(joined, ".pgen"))
  parts <- lapply(paste0(inputs, ".pgen"), pgen_records)
  in_types <- unlist(lapply(parts, `[[`, "types"))
  changed <- out$types != in_types
  expect_equal(sum(changed), counts[["reencoded"]])
  expect_true(all(in_types[changed] %% 8 %in% c(2, 3)) && all(out$types[changed] %% 8 == 0))
  input_bytes <- unlist(lapply(seq_along(parts), function(i) {
    offset <- sum(vapply(parts[seq_len(i - 1L)], function(p) length(p$types), 0))
    record_bytes(parts[[i]], !changed[offset + seq_along(parts[[i]]$types)])
  }))
  expect_identical(record_bytes(out, !changed), input_bytes)
  expect_identical(readLines(paste0(joined, ".psam")), readLines(psam))
})

# Linked calls: each variant is one of a few founder haplotype sets with a share
# of alleles redrawn, some with other alternate alleles in.
linked_calls <- function(n, m, alleles = 3L) {
  founders <- array(sample(0:1, 2L * n * 40L, replace = TRUE, prob = c(0.7, 0.3)), c(2L, n, 40L))
  x <- founders[, , ((seq_len(m) - 1L) %/% 25L) %% 40L + 1L, drop = FALSE]
  redraw <- stats::runif(length(x)) < 0.02
  x[redraw] <- sample(0:1, sum(redraw), replace = TRUE)
  other <- x == 1L & stats::runif(length(x)) < 0.05
  x[other] <- sample.int(alleles - 1L, sum(other), replace = TRUE)
  x
}

test_that("phased multiallelic and dosage filesets join as PLINK 2 merges them", {
  set.seed(24)
  dir <- withr::local_tempdir()
  samples <- sprintf("s%02d", 1:16)
  phased <- file.path(dir, c("p1", "p2"))
  write_phased <- function(i, m) {
    write_pgen(phased[i], linked_calls(16L, m),
               data.frame(chrom = i, pos = seq_len(m), id = paste0(i, ":", seq_len(m)),
                          ref = "A", alt = "C,G"),
               samples = samples, phase = matrix(stats::runif(16 * m) < 0.9, 16L, m),
               progress = FALSE, compact = TRUE)
  }
  # As above, 'p1' ends where a block of the joined file starts at a linked record.
  write_phased(2L, 66000L)
  linked <- which(pgen_records(paste0(phased[2L], ".pgen"))$types %% 8 %in% c(2, 3))
  write_phased(1L, 131072L - (linked[linked > 60000][1L] - 1L))
  joined <- file.path(dir, "phased")
  counts <- pgen_concat(phased, joined, progress = FALSE)
  expect_gt(counts[["reencoded"]], 0)
  expect_identical(exported_vcf(joined), merged_vcf(phased))

  dosage <- file.path(dir, c("d1", "d2", "d3"))
  for (i in 1:3) {
    d <- matrix(round(stats::runif(16 * 50, 0, 2), 3), 16L)
    d[sample(length(d), 20L)] <- NA
    write_pgen(dosage[i], d, data.frame(chrom = i, pos = 1:50, id = paste0(i, ":", 1:50),
                                         ref = "A", alt = "T"),
               samples = samples, progress = FALSE)
  }
  joined <- file.path(dir, "dosage")
  pgen_concat(dosage, joined, progress = FALSE)
  expect_identical(exported_vcf(joined, dosage = TRUE), merged_vcf(dosage, dosage = TRUE))
  expect_equal(read_pgen(joined, dosage = TRUE)$genotype,
               do.call(cbind, lapply(dosage, function(p) read_pgen(p, dosage = TRUE)$genotype)))
})

test_that("inputs that do not follow each other are refused and nothing is written", {
  dir <- withr::local_tempdir()
  fileset <- function(name, chrom, pos, samples = c("a", "b")) {
    prefix <- file.path(dir, name)
    write_pgen(prefix, matrix(c(0L, 1L), 2L, length(pos)),
               data.frame(chrom = chrom, pos = pos, id = paste0(name, "_", seq_along(pos)),
                          ref = "A", alt = "C"),
               samples = samples, progress = FALSE)
    prefix
  }
  c1 <- fileset("c1", "1", 1:3)
  c1_late <- fileset("c1_late", "1", 10:12)
  c2 <- fileset("c2", "2", 1:3)
  c1_again <- fileset("c1_again", "chr1", 20:21)
  others <- fileset("others", "3", 1:3, samples = c("a", "c"))
  damaged <- fileset("damaged", "3", 1:3)
  bytes <- readBin(paste0(damaged, ".pgen"), "raw", 100L)
  writeBin(bytes[-length(bytes)], paste0(damaged, ".pgen"))  # a record cut short
  # A padding bit set in the second record, its .pvar read as text (tabs) and as a
  # table (spaces): the message names the variant by its ID either way.
  padded <- fileset("padded", "3", 1:3)
  bytes <- readBin(paste0(padded, ".pgen"), "raw", 100L)
  second <- readBin(bytes[13:16], "integer", size = 4L, endian = "little") + 2L
  bytes[second] <- as.raw(bitwOr(as.integer(bytes[second]), 0x80L))
  writeBin(bytes, paste0(padded, ".pgen"))
  spaced <- fileset("spaced", "3", 1:3)
  file.copy(paste0(padded, ".pgen"), paste0(spaced, ".pgen"), overwrite = TRUE)
  pvar <- readLines(paste0(spaced, ".pvar"))
  writeLines(gsub("\t", " ", pvar), paste0(spaced, ".pvar"))

  cases <- list(
    list(inputs = c(c1, others), class = "korvane_input_error", names = c("c1.psam", "others.psam")),
    list(inputs = c(c1_late, c1), class = "korvane_input_error", names = c("c1.pvar", "c1_late.pvar")),
    list(inputs = c(c1, c1), class = "korvane_input_error", names = "c1.pvar"),
    list(inputs = c(c1, c2, c1_again), class = "korvane_input_error",
         names = c("'chr1'", "c1.pvar", "c1_again.pvar")),
    list(inputs = c(c1, damaged), class = "korvane_damaged_source_error", names = "damaged.pgen"),
    list(inputs = c(c1, padded), class = "korvane_damaged_source_error",
         names = c("padded.pgen", "variant 2 ('padded_2')", "padding bits")),
    list(inputs = c(c1, spaced), class = "korvane_damaged_source_error",
         names = c("spaced.pgen", "variant 2 ('spaced_2')")),
    list(inputs = c(c1, file.path(dir, "absent")), class = "korvane_input_error", names = "absent"))
  for (case in cases) {
    e <- expect_error(pgen_concat(case$inputs, file.path(dir, "out"), progress = FALSE),
                      class = case$class)
    for (name in case$names) expect_match(conditionMessage(e), name, fixed = TRUE)
    expect_length(list.files(dir, "^out|part$|old$"), 0L)
  }

  out <- file.path(dir, "out")
  pgen_concat(c(c1, c1_late, c2), out, progress = FALSE)
  expect_error(pgen_concat(c(c1, c2), out, progress = FALSE), class = "korvane_file_exists_error")
  expect_equal(nrow(read_pvar_table(paste0(out, ".pvar"))), 9L)
  pgen_concat(c(c1, c2), out, overwrite = TRUE, progress = FALSE)
  expect_equal(read_pvar_table(paste0(out, ".pvar"))$ID, c(paste0("c1_", 1:3), paste0("c2_", 1:3)))
  progress <- file(tempfile(), "w")
  on.exit(close(progress), add = TRUE)
  expect_no_error(pgen_concat(c(c1, c2), out, overwrite = TRUE, progress = progress))
})

test_that("the .pvar files join as text where they share a layout, else as tables, and damage is refused", {
  dir <- withr::local_tempdir()
  fileset <- function(name, chrom, extra = list()) {
    prefix <- file.path(dir, name)
    calls <- array(0L, c(2L, 3L, 3L))  # the third variant has no ALT
    calls[, , 1] <- c(0L, 1L, 1L, 1L, 0L, 0L)
    calls[, , 2] <- c(0L, 2L, 1L, 1L, 2L, 2L)
    write_pgen(prefix, calls,
               c(list(CHROM = chrom, POS = 1:3 * 10L, ID = paste0(name, 1:3), REF = "A",
                      ALT = c("C", "G,T", ".")), extra) |> as.data.frame(),
               samples = c("a", "b", "c"), progress = FALSE)
    prefix
  }
  plain <- fileset("plain", "1")
  info <- fileset("info", "2", list(INFO = c("X=1", "X=2", "X=3")))
  spaced <- fileset("spaced", "3")
  lines <- readLines(paste0(spaced, ".pvar"))
  writeLines(gsub("\t", " ", lines), paste0(spaced, ".pvar"))
  for (inputs in list(c(plain, fileset("plain2", "2")), c(plain, info), c(plain, spaced))) {
    out <- file.path(dir, "out")
    pgen_concat(inputs, out, overwrite = TRUE, progress = FALSE)
    tables <- lapply(inputs, function(p) read_pvar_table(paste0(p, ".pvar")))
    columns <- unique(unlist(lapply(tables, names)))
    expected <- do.call(rbind, lapply(tables, function(t) {
      t[setdiff(columns, names(t))] <- NA
      t[columns]
    }))
    got <- read_pvar_table(paste0(out, ".pvar"))
    expect_equal(as.list(got), as.list(expected), ignore_attr = TRUE, label = basename(inputs[2L]))
    expect_identical(c(read_pgen(out)$genotype),
                     unlist(lapply(inputs, function(p) c(read_pgen(p)$genotype))),
                     label = basename(inputs[2L]))
  }

  damaged <- list(bad_position = c("2", "x20"), missing_field = NULL)
  for (name in names(damaged)) {
    prefix <- fileset(name, "2")
    lines <- readLines(paste0(prefix, ".pvar"))
    fields <- strsplit(lines[3L], "\t")[[1L]]
    lines[3L] <- paste(if (is.null(damaged[[name]])) fields[-5L] else
                         replace(fields, 1:2, damaged[[name]]), collapse = "\t")
    writeLines(lines, paste0(prefix, ".pvar"))
    e <- expect_error(pgen_concat(c(plain, prefix), file.path(dir, "bad"), progress = FALSE),
                      class = "korvane_damaged_source_error")
    expect_match(conditionMessage(e), paste0("Variant 2 of '.*", name, ".pvar'"), label = name)
    expect_length(list.files(dir, "^bad\\.|part$"), 0L)
  }
})

test_that("records copied without decoding every sample are still checked whole", {
  dir <- withr::local_tempdir()
  set.seed(3)
  inputs <- file.path(dir, c("a", "b"))
  for (i in 1:2)  # 6 samples: a plain record's last byte has 4 padding bits
    write_pgen(inputs[i], matrix(sample(0:2, 6 * 40, replace = TRUE), 6L),
               data.frame(chrom = i, pos = 1:40, id = paste0(i, ":", 1:40), ref = "A", alt = "G"),
               samples = paste0("s", 1:6), progress = FALSE, compact = FALSE)
  records <- pgen_records(paste0(inputs[2L], ".pgen"))
  plain <- which(records$types == 0 & records$lengths == 2)
  expect_gt(length(plain), 0L)
  last <- plain[length(plain)]  # no later record is stored against it
  bytes <- records$bytes
  at <- records$starts[last] + 1L
  bytes[at] <- as.raw(bitwOr(as.integer(bytes[at]), 0x40L))
  writeBin(bytes, paste0(inputs[2L], ".pgen"))
  e <- expect_error(pgen_concat(inputs, file.path(dir, "out"), progress = FALSE),
                    class = "korvane_damaged_source_error")
  expect_match(conditionMessage(e), sprintf("b.pgen.*variant %d", last))
})

test_that("a .pvar with CRLF line ends joins as it is", {
  dir <- withr::local_tempdir()
  inputs <- file.path(dir, c("a", "b"))
  for (i in 1:2) {
    write_pgen(inputs[i], matrix(0:1, 2L, 3L),
               data.frame(chrom = i, pos = 1:3, id = paste0(i, ":", 1:3), ref = "A", alt = "G"),
               samples = c("s1", "s2"), progress = FALSE)
    pvar <- paste0(inputs[i], ".pvar")
    lines <- readLines(pvar)
    writeBin(charToRaw(paste0(c("##note=crlf", lines), "\r\n", collapse = "")), pvar)
  }
  out <- file.path(dir, "out")
  pgen_concat(inputs, out, progress = FALSE)
  body <- function(p) grep("^#", readLines(paste0(p, ".pvar")), value = TRUE, invert = TRUE)
  expect_identical(body(out), c(body(inputs[1L]), body(inputs[2L])))
  expect_identical(read_pvar_table(paste0(out, ".pvar"))$ID, c(paste0("1:", 1:3), paste0("2:", 1:3)))
})
