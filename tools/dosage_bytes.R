# Compares the .pgen that our writer makes of a matrix of fractional ALT dosages
# with the one pgenlibr's AppendDosages() makes of the same matrix, byte for byte,
# over random cases of many kinds and sizes, and prints one table: the share of
# files with identical bytes, and record by record the share of identical records
# and of identical dosage tracks.
#
#   Rscript tools/dosage_bytes.R [cases per kind] [seed]
#
# pgenlibr is opened with nonref_flags = NULL, which leaves header byte 11 bits 6-7
# at 00 ("no reference-allele flags"); our writer states 01 ("every REF allele is
# real"), as it does for every file. Those two bits are the only ones masked.
# Two differences of the main track are not about dosages and are counted apart:
# pgenlibr stores a main track against an earlier variant's (record types 2 and 3)
# where that is smaller, which our writer does only in compact mode, by rules of
# its own; and at 8 samples or fewer it keeps a difflist that is larger than the
# plain 2-bit array, where our writer (as for 0/1/2 input) writes the smaller.
# The dosage track of every record is compared whatever its main track.

suppressPackageStartupMessages(library(korvane))
if (!requireNamespace("pgenlibr", quietly = TRUE)) stop("pgenlibr is not installed.")

args <- commandArgs(trailingOnly = TRUE)
cases_per_kind <- if (length(args) >= 1L) as.integer(args[1L]) else 40L
set.seed(if (length(args) >= 2L) as.integer(args[2L]) else 21L)

units <- function(k) k / 16384
edge_values <- c(0, 1, 2, 0.1, 0.1001, 0.9, 1.8999, 1.9, 1.1, 1.5, 0.5, 0.05, 1.93,
                 units(c(1638, 1639, 14745, 14746, 18022, 18023, 31129, 31130, 0.5, 8191.5,
                         32767.5)), (0.5 - 2^-54) / 16384, 2 - 2^-52, 1e-12, NA, NaN)

# n samples x m variants of one kind of dosages.
draw <- function(kind, n, m) {
  k <- n * m
  x <- switch(kind,
    uniform = stats::runif(k, 0, 2),
    imputed = {
      hard <- sample(0:2, k, replace = TRUE, prob = c(0.6, 0.3, 0.1))
      noise <- ifelse(stats::runif(k) < 0.3, stats::rnorm(k, 0, 0.12), 0)
      pmin(2, pmax(0, hard + noise))
    },
    sparse = {
      x <- numeric(k)
      hit <- stats::runif(k) < stats::runif(1, 0, 0.2)
      x[hit] <- stats::runif(sum(hit), 0, 2)
      x
    },
    near_all = {
      # Every sample fractional but a few, so the bit array meets the full form.
      x <- stats::runif(k, 0.2, 1.8)
      x[sample.int(k, max(1L, k %/% 50))] <- sample(c(0, 1, 2, NA), 1L)
      x
    },
    edges = sample(edge_values, k, replace = TRUE),
    one_fractional = { x <- numeric(k); x[sample.int(k, 1L)] <- 0.25; x },
    all_missing = rep(NA_real_, k),
    hardcalls = as.numeric(sample(c(0:2, NA), k, replace = TRUE)))
  if (kind %in% c("uniform", "imputed", "sparse"))
    x[stats::runif(k) < stats::runif(1, 0, 0.1)] <- NA
  matrix(x, n, m)
}

pgenlibr_bytes <- function(path, x) {
  w <- pgenlibr::NewPgenWriter(path, nrow(x), ncol(x), nonref_flags = NULL,
                               dosage_present = TRUE)
  for (v in seq_len(ncol(x))) pgenlibr::AppendDosages(w, x[, v])
  pgenlibr::ClosePgenWriter(w)
  readBin(path, "raw", file.size(path))
}

korvane_bytes <- function(prefix, x) {
  variants <- data.frame(CHROM = "1", POS = seq_len(ncol(x)), ID = paste0("v", seq_len(ncol(x))),
                         REF = "A", ALT = "G")
  w <- pgen_writer_open(paste0(prefix, ".pgen"), nrow(x), ncol(x), dosage = TRUE)
  pgen_writer_append(w, x, rep(2L, ncol(x)))
  pgen_writer_close(w)
  readBin(paste0(prefix, ".pgen"), "raw", file.size(paste0(prefix, ".pgen")))
}

mask_ref_flags <- function(b) {
  b[12] <- as.raw(bitwAnd(as.integer(b[12]), 0x3F))
  b
}

# The records of a one-block .pgen of 8-bit record types: type and bytes of each.
pgen_records <- function(b) {
  le <- function(at, k) sum(as.numeric(b[at + seq_len(k) - 1L]) * 256^(seq_len(k) - 1L))
  m <- le(4L, 4L)
  len_bytes <- bitwAnd(as.integer(b[12]), 3L) + 1L
  types <- as.integer(b[20L + seq_len(m)])
  lens <- vapply(seq_len(m), function(v) le(20L + m + (v - 1L) * len_bytes + 1L, len_bytes), 0)
  start <- le(13L, 8L) + 1
  bodies <- vector("list", m)
  for (v in seq_len(m)) {
    bodies[[v]] <- b[start + seq_len(lens[v]) - 1L]
    start <- start + lens[v]
  }
  list(types = types, bodies = bodies)
}

# Bytes of the difflist at the start of bytes (with 2-bit values or without).
difflist_bytes <- function(bytes, n, with_values) {
  varint_end <- function(at) { while (as.integer(bytes[at]) >= 128L) at <- at + 1L; at }
  end <- varint_end(1L)
  count <- 0
  for (k in rev(seq_len(end))) count <- count * 128 + bitwAnd(as.integer(bytes[k]), 127L)
  if (count == 0) return(end)
  width <- if (n <= 255) 1L else if (n <= 65535) 2L else 3L
  groups <- ceiling(count / 64)
  at <- end + groups * width + (groups - 1) + (if (with_values) ceiling(count / 4) else 0)
  for (k in seq_len(count - groups)) at <- varint_end(at + 1L)
  at
}

# Bytes of a record's main track.
main_track_bytes <- function(type, body, n) {
  form <- bitwAnd(type, 7L)
  if (form == 0L) return(ceiling(n / 4))
  if (form == 1L) return(1 + ceiling(n / 8) + difflist_bytes(body[-seq_len(1 + ceiling(n / 8))], n, TRUE))
  difflist_bytes(body, n, TRUE)
}

kinds <- c("uniform", "imputed", "sparse", "near_all", "edges", "one_fractional", "all_missing",
           "hardcalls")
sample_counts <- c(1:20, 23:27, 63:66, 100, 107, 108, 250, 256, 1000, 1500, 4000, 66000)
dir <- tempfile("dosage_bytes_")
dir.create(dir)
on.exit(unlink(dir, recursive = TRUE))

results <- list()
for (kind in kinds) {
  tally <- c(files = 0, same_files = 0, same_head = 0, records = 0, same_records = 0, main_apart = 0,
             same_dosage = 0)
  for (i in seq_len(cases_per_kind)) {
    n <- sample(sample_counts, 1L)
    m <- if (n > 5000) 2L else sample(1:12, 1L)
    x <- draw(kind, n, m)
    ours <- mask_ref_flags(korvane_bytes(file.path(dir, "k"), x))
    theirs <- mask_ref_flags(pgenlibr_bytes(file.path(dir, "p.pgen"), x))
    tally[["files"]] <- tally[["files"]] + 1
    tally[["same_files"]] <- tally[["same_files"]] + identical(ours, theirs)
    # Counts, record-length width and 8-bit record types.
    tally[["same_head"]] <- tally[["same_head"]] + identical(ours[1:12], theirs[1:12])
    a <- pgen_records(ours)
    b <- pgen_records(theirs)
    for (v in seq_len(m)) {
      tally[["records"]] <- tally[["records"]] + 1
      if (a$types[v] == b$types[v] && identical(a$bodies[[v]], b$bodies[[v]])) {
        tally[["same_records"]] <- tally[["same_records"]] + 1
        tally[["same_dosage"]] <- tally[["same_dosage"]] + 1
        next
      }
      main_a <- main_track_bytes(a$types[v], a$bodies[[v]], n)
      main_b <- main_track_bytes(b$types[v], b$bodies[[v]], n)
      tail_a <- a$bodies[[v]][-seq_len(main_a)]
      tail_b <- b$bodies[[v]][-seq_len(main_b)]
      known <- bitwAnd(b$types[v], 7L) %in% 2:3 || (n <= 8 && a$types[v] != b$types[v])
      tally[["main_apart"]] <- tally[["main_apart"]] + known
      same_dosage <- bitwAnd(a$types[v], 0xE0) == bitwAnd(b$types[v], 0xE0) &&
        identical(tail_a, tail_b)
      tally[["same_dosage"]] <- tally[["same_dosage"]] + same_dosage
      if (!known || !same_dosage)
        cat(sprintf("differ: %s, %d samples, variant %d of %d: types %02x / %02x\n", kind, n, v,
                    m, a$types[v], b$types[v]))
    }
  }
  results[[kind]] <- as.data.frame(as.list(tally))
  results[[kind]]$kind <- kind
}
table <- do.call(rbind, results)
share <- function(k, of) sprintf("%.1f%%", 100 * k / of)
options(width = 200)
print(data.frame(kind = table$kind, files = table$files,
                 identical_files = share(table$same_files, table$files),
                 identical_header_bytes = share(table$same_head, table$files),
                 records = table$records,
                 identical_records = share(table$same_records, table$records),
                 main_track_apart = table$main_apart,
                 identical_dosage_tracks = share(table$same_dosage, table$records)),
      row.names = FALSE)
total <- colSums(table[, names(table) != "kind"])
cat(sprintf(paste("all: identical files %d of %d (%s), header bytes 1-12 %d;",
                  "identical records %d of %d (%s),",
                  "%d more differ only in the main track as above;",
                  "identical dosage tracks and record-type bits 5-7 %d of %d (%s)\n"),
            total[["same_files"]], total[["files"]], share(total[["same_files"]], total[["files"]]),
            total[["same_head"]],
            total[["same_records"]], total[["records"]],
            share(total[["same_records"]], total[["records"]]), total[["main_apart"]],
            total[["same_dosage"]], total[["records"]],
            share(total[["same_dosage"]], total[["records"]])))
