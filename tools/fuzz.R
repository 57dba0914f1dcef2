# Fuzz driver: calls korvane's routines and R functions, and arxlib's, with random
# and hostile arguments for a bounded time, and sorts every call's outcome:
#   succeeded, failed with an R error (a clean refusal), or "wrong": a success
#   whose result is wrong (a file that decodes to other genotypes, a container
#   whose node lengths do not add up, a damaged source imported as if whole).
# A crash or a sanitizer report ends the process; tools/fuzz reports that.
#   Rscript tools/fuzz.R [seconds = 60] [seed = 1] [exclude]
# `exclude`: comma-separated kinds of damage to leave out, e.g. "container-bytes"
# (random bytes of a container file, which HDF5 itself does not survive).
# Not part of the test count.

args <- commandArgs(TRUE)
seconds <- if (length(args) >= 1) as.numeric(args[1]) else 60
seed <- if (length(args) >= 2) as.integer(args[2]) else 1L
exclude <- if (length(args) >= 3) strsplit(args[3], ",", fixed = TRUE)[[1]] else character()
set.seed(seed)
suppressPackageStartupMessages({
  library(korvane)
  library(arxlib)
})
work <- tempfile("fuzz-")
dir.create(work)
setwd(work)  # hostile relative paths land here, not in the checkout
plink2 <- Sys.which("plink2")
if (!nzchar(plink2)) stop("PLINK 2 ('plink2') is not on the PATH; the fuzz driver needs it.")

tally <- new.env()
tally$calls <- 0
tally$ok <- 0
tally$errors <- 0
tally$warnings <- 0
tally$messages <- list()
tally$wrong <- character()
tally$record_damage <- 0
tally$by_target <- list()

# Runs one call; an R error is a refusal, counted by its message (numbers and
# paths blurred so that like messages group).
attempt <- function(target, expr) {
  tally$calls <- tally$calls + 1
  tally$by_target[[target]] <- (if (is.null(tally$by_target[[target]])) 0 else tally$by_target[[target]]) + 1
  outcome <- withCallingHandlers(
    tryCatch({
      value <- force(expr)
      list(ok = TRUE, value = value)
    }, error = function(e) list(ok = FALSE, message = conditionMessage(e))),
    warning = function(w) {
      tally$warnings <- tally$warnings + 1
      invokeRestart("muffleWarning")
    })
  if (outcome$ok) {
    tally$ok <- tally$ok + 1
  } else {
    tally$errors <- tally$errors + 1
    key <- gsub("'[^']*'", "'...'", substr(outcome$message, 1, 90))
    key <- gsub("[0-9]+", "N", key)
    tally$messages[[key]] <- (if (is.null(tally$messages[[key]])) 0 else tally$messages[[key]]) + 1
  }
  outcome
}

wrong <- function(what) {
  tally$wrong <- c(tally$wrong, what)
  cat("WRONG:", what, "\n")
}

one_of <- function(...) {
  choices <- list(...)
  choices[[sample.int(length(choices), 1L)]]
}

# Values of every kind a caller could pass by mistake or on purpose.
hostile <- function() {
  one_of(NULL, NA, NA_integer_, NA_real_, integer(), 0L, 1L, 2L, -1L, 3L, 127L, 128L,
         .Machine$integer.max, -.Machine$integer.max, 2^31, 1e15, -0.5, NaN, Inf, "x",
         c(1L, 2L), TRUE, FALSE, list(1L), raw(3), as.raw(255), quote(x), quote(stop("boom")),
         baseenv(), emptyenv(), function() 1L, factor("a"), 1i, sample.int(300L, 7L) - 20L,
         letters, tempfile(), "", NA_character_, rep(NA_integer_, 5))
}

random_calls <- function(n, m, alleles, missing = 0.1) {
  calls <- array(NA_integer_, c(2L, n, m))
  for (v in seq_len(m)) {
    a <- sample.int(alleles[v], 2L * n, replace = TRUE) - 1L
    a[stats::runif(2L * n) < 0.5] <- 0L
    pair_missing <- rep(stats::runif(n) < missing, each = 2L)
    a[pair_missing] <- NA
    calls[, , v] <- a
  }
  calls
}

variant_table <- function(alleles) {
  alt <- vapply(alleles, function(a) {
    if (a < 2) return(".")
    paste(korvane_alt_names[seq_len(a - 1L)], collapse = ",")
  }, "")
  data.frame(chrom = "1", pos = seq_along(alleles), id = paste0("v", seq_along(alleles)),
             ref = "A", alt = alt, stringsAsFactors = FALSE)
}
korvane_alt_names <- local({
  b <- c("C", "G", "T")
  two <- as.vector(outer(c("A", b), c("A", b), paste0))
  c(b, paste0("A", two), paste0("C", two), paste0("G", two), paste0("T", two),
    as.vector(outer(two, two, paste0)))[1:254]
})

# Copies of each alternate allele per sample, as pgenlibr reads them back.
expected_copies <- function(calls, v, k) {
  a <- calls[1, , v]
  b <- calls[2, , v]
  copies <- (a == k - 1L) + (b == k - 1L)
  copies[is.na(a) | is.na(b)] <- NA
  copies
}

read_back_matches <- function(prefix, calls, alleles) {
  pvar <- pgenlibr::NewPvar(paste0(prefix, ".pvar"))
  on.exit(pgenlibr::ClosePvar(pvar))
  pgen <- pgenlibr::NewPgen(paste0(prefix, ".pgen"), pvar = pvar)
  on.exit(pgenlibr::ClosePgen(pgen), add = TRUE, after = FALSE)
  buf <- pgenlibr::IntBuf(pgen)
  for (v in seq_along(alleles)) for (k in seq_len(max(alleles[v], 2L))[-1L]) {
    if (alleles[v] < 2L) next
    pgenlibr::ReadHardcalls(pgen, buf, v, allele_num = k)
    if (!identical(as.integer(buf), as.integer(expected_copies(calls, v, k)))) return(FALSE)
  }
  TRUE
}

# ---- targets -------------------------------------------------------------------

routine_names <- c("KRV_PGEN_Geno_Import" = 12, "KRV_SetJobStatus" = 2,
                   "KRV_PGEN_Writer_Open" = 5, "KRV_PGEN_Writer_Block" = 5,
                   "KRV_PGEN_Writer_Close" = 2, "korvane_pgen_open" = 6)
routines <- getDLLRegisteredRoutines("korvane")$.Call

# Any routine with hostile arguments; a writer opened by chance is abandoned.
fuzz_routine <- function() {
  name <- sample(names(routine_names), 1L)
  n <- routine_names[[name]]
  arguments <- replicate(n, hostile(), simplify = FALSE)
  if (name == "KRV_PGEN_Writer_Open" && stats::runif(1) < 0.5)
    arguments[[1]] <- file.path(work, "open.pgen")
  out <- attempt(name, do.call(.Call, c(list(routines[[name]]), arguments)))
  if (out$ok && typeof(out$value) == "externalptr")
    attempt("KRV_PGEN_Writer_Close", .Call(routines$KRV_PGEN_Writer_Close, out$value, FALSE))
  if (name == "KRV_SetJobStatus") .Call(routines$KRV_SetJobStatus, 0L, 0L)
}

# A writer opened right and fed blocks that are sometimes wrong; a file that
# closes must decode, through pgenlibr, to exactly the calls handed over.
fuzz_writer <- function() {
  n <- sample(c(1:20, 65L), 1L)
  m <- sample.int(8L, 1L)
  max_alleles <- sample(c(2L, 2L, 3L, 5L, 9L), 1L)
  alleles <- sample.int(max_alleles, m, replace = TRUE)
  calls <- random_calls(n, m, alleles)
  phased <- stats::runif(1) < 0.3
  prefix <- file.path(work, "w")
  if (stats::runif(1) < 0.2) {  # a hostile argument in place of a good one
    spoil <- sample(c("genotype", "variants", "samples", "phase"), 1L)
    arguments <- list(prefix, calls, variant_table(alleles), paste0("s", seq_len(n)),
                      if (phased) array(TRUE, c(n, m)))
    names(arguments) <- c("prefix", "genotype", "variants", "samples", "phase")
    arguments[[spoil]] <- hostile()
    out <- attempt("write_pgen", do.call(write_pgen, arguments))
    return(invisible())
  }
  phase <- if (phased) array(stats::runif(n * m) < 0.5, c(n, m))
  out <- attempt("write_pgen", write_pgen(prefix, calls, variant_table(alleles),
                                          paste0("s", seq_len(n)), phase = phase))
  if (out$ok && !read_back_matches(prefix, calls, alleles))
    wrong(sprintf("write_pgen: n = %d, m = %d, alleles %s decode differently", n, m,
                  paste(alleles, collapse = " ")))
}

# A source fileset, damaged at random; an import that succeeds must hold the
# source's calls unless the damage left a valid PGEN file (PLINK 2 --validate).
source_prefix <- file.path(work, "src")
source_alleles <- c(2L, 3L, 2L, 5L, 2L, 2L)
source_calls <- random_calls(9L, length(source_alleles), source_alleles)
write_pgen(source_prefix, source_calls, variant_table(source_alleles), paste0("s", 1:9))
source_bytes <- readBin(paste0(source_prefix, ".pgen"), "raw", 1e6)
source_records_start <- sum(as.numeric(source_bytes[13:20]) * 256^(0:7))  # block 0's offset

decode_container <- function(path, n) {
  f <- arx_open(path)
  on.exit(arx_close(f))
  data <- arx_read(f, "genotype/data")
  planes <- arx_read(f, "genotype/@data")
  alleles <- lengths(strsplit(arx_read(f, "allele"), ","))
  calls <- array(NA_integer_, c(2L, n, length(planes)))
  offset <- 0
  for (v in seq_along(planes)) {
    values <- matrix(data[offset + seq_len(2 * n * planes[v])], ncol = planes[v])
    offset <- offset + length(values)
    index <- drop(values %*% 4^(seq_len(planes[v]) - 1L))
    index[index >= alleles[v]] <- NA
    calls[, , v] <- as.integer(index)
  }
  if (offset != length(data)) return(NULL)
  calls
}

unordered <- function(calls) {
  lo <- pmin(calls[1, , , drop = FALSE], calls[2, , , drop = FALSE])
  hi <- pmax(calls[1, , , drop = FALSE], calls[2, , , drop = FALSE])
  missing <- is.na(lo) | is.na(hi)
  lo[missing] <- NA
  hi[missing] <- NA
  c(lo, hi)
}

plink2_accepts <- function(prefix) {
  status <- suppressWarnings(system2(plink2, c("--pfile", prefix, "--validate", "--threads", "1",
                                               "--out", file.path(work, "validate")),
                                     stdout = FALSE, stderr = FALSE))
  identical(as.integer(status), 0L)
}

fuzz_import <- function() {
  prefix <- file.path(work, "dmg")
  bytes <- source_bytes
  damage <- sample(c("none", "truncate", "flip", "append", "pvar", "psam"), 1L)
  switch(damage,
         truncate = bytes <- bytes[seq_len(sample.int(length(bytes) - 1L, 1L) - 1L)],
         flip = for (i in seq_len(sample.int(3L, 1L))) {
           at <- sample.int(length(bytes), 1L)
           bytes[at] <- as.raw(sample.int(256L, 1L) - 1L)
         },
         append = bytes <- c(bytes, as.raw(sample.int(256L, sample.int(9L, 1L), TRUE) - 1L)))
  writeBin(bytes, paste0(prefix, ".pgen"))
  pvar <- readLines(paste0(source_prefix, ".pvar"))
  psam <- readLines(paste0(source_prefix, ".psam"))
  if (damage == "pvar") pvar <- pvar[-sample.int(length(pvar), 1L)]
  if (damage == "psam") psam <- psam[-sample.int(length(psam), 1L)]
  writeLines(pvar, paste0(prefix, ".pvar"))
  writeLines(psam, paste0(prefix, ".psam"))
  target <- file.path(work, "dmg.arx")
  start <- if (stats::runif(1) < 0.2) hostile() else 1
  count <- if (stats::runif(1) < 0.2) hostile() else NA
  out <- attempt("pgen_import", pgen_import(prefix, target, start = start, count = count,
                                            verbose = FALSE, overwrite = TRUE))
  if (!out$ok || !identical(start, 1) || !identical(count, NA)) return(invisible())
  got <- decode_container(target, 9L)
  if (is.null(got)) return(wrong(sprintf("pgen_import (%s): planes do not add up", damage)))
  if (identical(unordered(got), unordered(source_calls))) return(invisible())
  if (damage == "none") return(wrong("pgen_import of an intact source differs from it"))
  if (!plink2_accepts(prefix)) {
    common <- seq_len(min(length(bytes), length(source_bytes)))
    changed <- which(bytes[common] != source_bytes[common])
    # Damage inside the records, past the header and index, is found only by
    # decoding every record, which the cheap checks before an import do not.
    if (damage == "flip" && length(changed) && all(changed > source_records_start)) {
      tally$record_damage <- tally$record_damage + 1
      return(invisible())
    }
    wrong(sprintf("pgen_import accepted a %s source that PLINK 2 rejects (bytes %s of %d changed)",
                  damage, paste(changed, collapse = ","), length(source_bytes)))
  }
}

# The import routine with hostile calls, cells, nodes and connections. A run that
# succeeds must have appended plane counts, planes and phase rows that add up.
fuzz_native_import <- function() {
  path <- file.path(work, "native.arx")
  f <- arx_create(path, overwrite = TRUE)
  on.exit(try(arx_close(f), silent = TRUE))
  types <- c("bit2", "uint8", "bit1")
  if (stats::runif(1) < 0.2) types <- sample(c("bit1", "bit2", "uint8", "int32", "string"), 3L, TRUE)
  for (i in 1:3) arx_add_node(f, c("genotype/data", "genotype/@data", "phase/data")[i], types[i])
  n <- sample(c(0:5, 16L, 17L, 33L), 1L)
  m <- sample(0:6, 1L)
  env <- new.env()
  env$dosage <- integer(n)
  env$variant <- integer(1)
  env$allele <- integer(1)
  env$counts <- sample(c(0:9, 127L, 128L, NA, -1L), max(m, 1L), replace = TRUE)
  env$f <- f
  log <- file.path(work, "progress.log")
  con <- if (stats::runif(1) < 0.3) file(log, "w")
  env$con <- con
  env$mischief <- one_of("none", "none", "none", "error", "close-connection", "close-file",
                         "resize", "gc", "warning", "interrupt-flag")
  nallele_call <- one_of(quote(counts[[variant]]), quote(counts[[variant]]), hostile())
  read_call <- one_of(quote({
    dosage[] <- sample(c(0L, 1L, 2L, NA, 3L, -1L), length(dosage), replace = TRUE)
    switch(mischief,
           error = if (variant == 2L) stop("a reader failed"),
           "close-connection" = if (!is.null(con) && variant == 1L) try(close(con), silent = TRUE),
           "close-file" = if (variant == 1L) arxlib::arx_close(f),
           resize = dosage <<- integer(length(dosage) + 1L),
           gc = gc(),
           warning = warning("a reader warned"),
           NULL)
  }), hostile())
  root <- if (stats::runif(1) < 0.9) arx_root(f) else hostile()
  spoiled <- stats::runif(3) < 0.1
  # A hostile count stays small: a huge one with calls that succeed is a long,
  # valid import, not a fault.
  hostile_count <- function() one_of(NULL, NA, NA_real_, -1L, 0L, 2.5, "3", TRUE, c(2L, 3L),
                                     list(1L), quote(x), 1i, Inf, -Inf)
  out <- attempt("KRV_PGEN_Geno_Import",
                 .Call(routines$KRV_PGEN_Geno_Import, read_call, nallele_call, env$dosage,
                       env$variant, env$allele, if (spoiled[1]) hostile() else NULL, env, root,
                       if (spoiled[2]) hostile() else 1L, if (spoiled[3]) hostile_count() else m, con,
                       !is.null(con) && stats::runif(1) < 0.5))
  if (!is.null(con)) try(close(con), silent = TRUE)
  if (!out$ok || !is.null(out$value)) {
    if (out$ok) wrong("KRV_PGEN_Geno_Import returned something other than NULL")
    return(invisible())
  }
  if (!identical(types, c("bit2", "uint8", "bit1")) || any(spoiled) ||
      !identical(nallele_call, quote(counts[[variant]])))
    return(invisible())
  planes <- arx_read(f, "genotype/@data")
  if (length(planes) != m ||
      arx_length(f, "genotype/data") != 2 * n * sum(planes) ||
      arx_length(f, "phase/data") != n * m)
    wrong(sprintf("KRV_PGEN_Geno_Import: n = %d, m = %d: node lengths do not add up", n, m))
}

# arxlib's R functions with hostile arguments; a successful append reads back.
fuzz_arx <- function() {
  path <- file.path(work, "a.arx")
  f <- attempt("arx_create", arx_create(if (stats::runif(1) < 0.9) path else hostile(),
                                        overwrite = TRUE))
  if (!f$ok) return(invisible())
  f <- f$value
  on.exit(try(arx_close(f), silent = TRUE))
  type <- if (stats::runif(1) < 0.9) sample(c("bit1", "bit2", "uint8", "int32", "string"), 1L) else hostile()
  node <- if (stats::runif(1) < 0.9) sample(c("x", "g/x", "a//b/", "."), 1L) else hostile()
  added <- attempt("arx_add_node", arx_add_node(f, node, type))
  for (i in seq_len(sample.int(3L, 1L))) {
    values <- if (stats::runif(1) < 0.7) sample(c(0:300, NA), sample(c(0:40, 70000L), 1L), TRUE) else hostile()
    if (identical(type, "string") && is.atomic(values) && stats::runif(1) < 0.7)
      values <- as.character(values)
    before <- tryCatch(arx_length(f, node), error = function(e) NULL)
    out <- attempt("arx_append", arx_append(f, node, values))
    if (out$ok && !is.null(before) && length(values) && is.character(node) && is.character(type)) {
      got <- arx_read(f, node, start = before + 1, count = length(values))
      want <- switch(type, bit1 = as.integer(values) %% 2L, bit2 = as.integer(values) %% 4L,
                     string = as.character(values), as.integer(values))
      if (!identical(got, want)) wrong(sprintf("arx_append to a %s node reads back differently", type))
    }
  }
  if (stats::runif(1) < 0.3) attempt("arx_read", arx_read(f, node, start = hostile(), count = hostile()))
  if (stats::runif(1) < 0.5) {
    attempt("arx_close", arx_close(f))
    attempt("arx_nodes", arx_nodes(f))
    attempt("arx_open", arx_close(arx_open(path, readonly = stats::runif(1) < 0.5)))
  }
}

# Export of an imported container, of a damaged one, or with hostile arguments;
# an export that succeeds from an intact container must hold the source's calls.
exported_container <- file.path(work, "export.arx")
pgen_import(source_prefix, exported_container, verbose = FALSE)
fuzz_export <- function() {
  path <- file.path(work, "e.arx")
  file.copy(exported_container, path, overwrite = TRUE)
  damage <- sample(c("none", "none", "node", "planes",
                     if (!"container-bytes" %in% exclude) "bytes"), 1L)
  if (damage %in% c("node", "planes")) {
    f <- arx_open(path, readonly = FALSE)
    if (damage == "planes") arx_append(f, "genotype/@data", sample.int(40L, 1L))
    if (damage == "node") arx_append(f, "genotype/data", sample(0:3, sample.int(50L, 1L), TRUE))
    arx_close(f)
  }
  if (damage == "bytes") {
    b <- readBin(path, "raw", file.size(path))
    b[sample.int(length(b), 3L)] <- as.raw(sample.int(256L, 3L) - 1L)
    writeBin(b, path)
  }
  prefix <- file.path(work, "e")
  block <- if (stats::runif(1) < 0.2) hostile() else NA
  out <- attempt("pgen_export", pgen_export(path, prefix, block_size = block, progress = FALSE))
  if (out$ok && damage == "none" && !read_back_matches(prefix, source_calls, source_alleles))
    wrong("pgen_export of an intact container decodes differently")
}

targets <- list(routine = fuzz_routine, writer = fuzz_writer, import = fuzz_import,
                native_import = fuzz_native_import, arx = fuzz_arx, export = fuzz_export)
weights <- c(routine = 40, writer = 6, import = 3, native_import = 20, arx = 12, export = 2)

deadline <- Sys.time() + seconds
cat(sprintf("fuzzing for %g s, seed %d\n", seconds, seed))
while (Sys.time() < deadline) {
  target <- sample(names(targets), 1L, prob = weights)
  tryCatch(targets[[target]](), error = function(e) {
    # The driver's own bookkeeping failed: not a refusal of a call under test.
    wrong(sprintf("driver (%s): %s", target, conditionMessage(e)))
  })
}

cat(sprintf("calls made: %d\n", tally$calls))
cat(sprintf("succeeded: %d\n", tally$ok))
cat(sprintf("failed with an R error: %d (%d distinct messages)\n", tally$errors,
            length(tally$messages)))
cat(sprintf("warnings: %d\n", tally$warnings))
cat(sprintf("damaged records imported as read (PLINK 2 --validate rejects them): %d\n",
            tally$record_damage))
cat(sprintf("wrong results: %d\n", length(tally$wrong)))
cat("calls per target:\n")
for (t in names(tally$by_target)) cat(sprintf("  %-22s %d\n", t, tally$by_target[[t]]))
cat("most frequent refusals:\n")
top <- sort(unlist(tally$messages), decreasing = TRUE)[1:min(15, length(tally$messages))]
for (k in names(top)) cat(sprintf("  %6d  %s\n", top[[k]], k))
if (length(tally$wrong)) {
  cat("wrong results:\n")
  for (w in unique(tally$wrong)) cat("  ", w, "\n")
}
unlink(work, recursive = TRUE)
quit(status = if (length(tally$wrong)) 1L else 0L)
