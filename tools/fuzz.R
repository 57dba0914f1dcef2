# Fuzz driver: calls every registered .Call routine and every exported R function
# of korvane and arxlib with random and hostile arguments for a bounded time, and
# sorts every call's outcome:
#   succeeded; refused (an R error: for korvane a condition of class
#   "korvane_error", for arxlib its own error); an unclassed korvane error (a
#   finding: korvane's refusals must say their kind); or "wrong": a success whose
#   result disagrees with what was written, or an import or read that returns
#   data from a file that PLINK 2 --validate rejects.
# A crash or a sanitizer report ends the process; tools/fuzz reports that. The
# files of each wrong result's scenario are copied to $KORVANE_FUZZ_FINDINGS.
#   Rscript tools/fuzz.R [seconds = 60] [seed = 1] [exclude]
# `exclude`: comma-separated kinds of damage to leave out, e.g. "container-bytes"
# (random bytes of a container file, which HDF5 itself does not survive).
#
# The routines are reached in two ways. Directly, with hostile arguments of their
# registered count. And inside runs of the R functions ("scenarios": a write, a
# read, an import, an export, each on fresh paths): the package's R code runs
# from a copy of its namespace whose `.Call` records every routine call, and in a
# run chosen for it, one call of the routine under test gets one or two of its
# real arguments replaced by hostile or slightly wrong ones. Every registered
# routine must be reached by some scenario: the driver stops at start-up naming
# any that none reaches, so a new routine cannot go unfuzzed. Likewise every
# exported R function must have a hostile-argument template below.
# Not part of the test count.

args <- commandArgs(TRUE)
seconds <- if (length(args) >= 1) as.numeric(args[1]) else 60
seed <- if (length(args) >= 2) as.integer(args[2]) else 1L
exclude <- if (length(args) >= 3 && nzchar(args[3])) strsplit(args[3], ",", fixed = TRUE)[[1]] else character()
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

# ---- bookkeeping ---------------------------------------------------------------

`%||%` <- function(a, b) if (is.null(a)) b else a

tally <- new.env()
tally$targets <- list()       # target -> c(calls, ok, refused, unclassed, wrong)
tally$unclassed <- list()     # "target: message" -> count
tally$let_through <- list()   # arxlib errors that korvane functions passed on
tally$messages <- list()      # blurred refusal message -> count
tally$wrong <- character()
tally$warnings <- 0
tally$arxlib_let_through <- 0
tally$rejected_imported <- 0  # imports or reads of files PLINK 2 rejects (also wrong)

bump <- function(target, field) {
  row <- tally$targets[[target]]
  if (is.null(row)) row <- c(calls = 0, ok = 0, refused = 0, unclassed = 0, wrong = 0)
  row[[field]] <- row[[field]] + 1
  tally$targets[[target]] <- row
}

# The family of a target decides which errors are clean refusals: the five
# routines of the native interface raise plain errors with fixed texts (the R
# layer classes them), arxlib raises its own plain errors, and everything else of
# korvane must raise a "korvane_error" (or R's own interrupt).
family <- function(target) {
  name <- sub("/.*$", "", target)
  if (grepl("^KRV_", name)) "native" else if (grepl("^(C_)?arx_", name)) "arxlib" else "korvane"
}

arxlib_namespace <- asNamespace("arxlib")

# Whether an error being signalled was raised by arxlib: one of its functions is
# on the stack (arxlib calls nothing of korvane's).
raised_in_arxlib <- function() {
  for (i in rev(seq_len(sys.nframe()))) {
    env <- environment(sys.function(i))
    if (identical(env, arxlib_namespace) || identical(env, A)) return(TRUE)
  }
  FALSE
}

blur <- function(message) {
  message <- iconv(message, "", "UTF-8", sub = "byte")
  if (is.na(message)) message <- "(unprintable)"
  key <- substr(gsub("'[^']*'", "'...'", gsub("\\s+", " ", message)), 1, 90)
  gsub("[0-9]+", "N", key)
}

count_key <- function(field, key) tally[[field]][[key]] <- (tally[[field]][[key]] %||% 0) + 1

# Runs one call; an R error is a refusal, checked for its class. In a run with a
# replaced routine argument, the R functions' own outcomes are not judged: only
# the replaced call is (target ".../in a run").
attempt <- function(target, expr) {
  around <- isTRUE(recorder$injecting) && !grepl("/in a run$", target)
  if (around) target <- paste0(target, "/around a replaced call")
  bump(target, "calls")
  from_arxlib <- FALSE
  outcome <- tryCatch(
    withCallingHandlers(list(ok = TRUE, value = expr),
      error = function(e) from_arxlib <<- raised_in_arxlib(),
      warning = function(w) {
        tally$warnings <- tally$warnings + 1
        invokeRestart("muffleWarning")
      }),
    error = function(e) list(ok = FALSE, condition = e),
    interrupt = function(e) list(ok = FALSE, condition = e))
  if (outcome$ok) {
    bump(target, "ok")
    return(outcome)
  }
  e <- outcome$condition
  korvane_family <- family(target) == "korvane" && !around
  let_through <- korvane_family && !inherits(e, "korvane_error") && from_arxlib
  if (let_through) {
    tally$arxlib_let_through <- tally$arxlib_let_through + 1
    count_key("let_through", sprintf("%s: %s", sub("/.*$", "", target), blur(conditionMessage(e))))
  }
  if (!korvane_family || inherits(e, c("korvane_error", "interrupt")) || let_through) {
    bump(target, "refused")
    count_key("messages", blur(conditionMessage(e)))
  } else {
    bump(target, "unclassed")
    count_key("unclassed", sprintf("%s: [%s] %s", sub("/.*$", "", target),
                                   paste(class(e), collapse = ","), blur(conditionMessage(e))))
  }
  outcome
}

# A wrong result keeps the files of its scenario (the latest fresh directory) in
# the findings directory, so that it can be reproduced.
findings <- Sys.getenv("KORVANE_FUZZ_FINDINGS", file.path(tempdir(), "findings"))
wrong <- function(target, what) {
  bump(target, "wrong")
  tally$wrong <- c(tally$wrong, sprintf("%s: %s", target, what))
  kept <- ""
  if (!is.null(tally$scenario_dir) && dir.exists(tally$scenario_dir)) {
    dir.create(findings, recursive = TRUE, showWarnings = FALSE)
    if (file.copy(tally$scenario_dir, findings, recursive = TRUE))
      kept <- sprintf(" (files kept in %s)", file.path(findings, basename(tally$scenario_dir)))
  }
  cat("WRONG:", target, what, kept, "\n")
}

one_of <- function(...) {
  choices <- list(...)
  choices[[sample.int(length(choices), 1L)]]
}

chance <- function(p) stats::runif(1) < p

# A fresh directory for one scenario, so that every write goes to a new prefix.
fresh_dir <- local({
  counter <- 0
  function() {
    counter <<- counter + 1
    d <- file.path(work, sprintf("run%d", counter))
    dir.create(d)
    tally$scenario_dir <- d
    d
  }
})

# Values of every kind a caller could pass by mistake or on purpose; atomic ones
# are fresh copies, since some routines fill their arguments in place.
hostile <- function() {
  value <- one_of(NULL, NA, NA_integer_, NA_real_, integer(), 0L, 1L, 2L, -1L, 3L, 127L, 128L,
         .Machine$integer.max, -.Machine$integer.max, 2^31, 2^53 + 2, 2^64, 1e15, -0.5, NaN,
         Inf, -Inf, "x", c(1L, 2L), TRUE, FALSE, list(1L), raw(3), as.raw(255), quote(x),
         quote(stop("boom")), baseenv(), emptyenv(), function() 1L, factor("a"), 1i,
         sample.int(300L, 7L) - 20L, letters, "", NA_character_, rep(NA_integer_, 5),
         "a\001b", "\xff\xfe", strrep("a", 17000), c(a = 1, b = 2), matrix(1:6, 2),
         array(0L, c(2, 0, 1)), data.frame(a = 1:2), new.env(), as.raw(c(0, 1, 2, 3)),
         "../escape", "nodir/x")
  if (is.atomic(value) && !is.null(value)) value <- unserialize(serialize(value, NULL))
  value
}

# A value near `x`: another length, type, size or element, or a hostile one.
nearby <- function(x) {
  if (chance(0.3) || is.null(x) || is.function(x) || is.environment(x) || is.language(x))
    return(hostile())
  if (typeof(x) == "externalptr") return(one_of(hostile(), stale$pointer %||% x, stale$other %||% x))
  n <- length(x)
  change <- sample(c("element", "shorter", "longer", "type", "dims", "na"), 1L)
  switch(change,
    element = if (n && is.numeric(x)) {
      i <- sample.int(n, 1L)
      delta <- one_of(1, -1, 2^31, -2^31, 2^32, 2^53, 2^63, 2^64, 1e300, -1e300)
      if (is.integer(x)) x <- as.double(x)
      x[i] <- x[i] + delta
      if (chance(0.5) && all(abs(x) < .Machine$integer.max, na.rm = TRUE)) x[] <- as.integer(x)
    } else if (n && is.character(x)) {
      x[sample.int(n, 1L)] <- one_of("", NA, "\xff", strrep("b", 5000), "x/../y")
    } else if (n && is.logical(x)) {
      x[sample.int(n, 1L)] <- NA
    } else if (n && is.raw(x)) {
      x[sample.int(n, 1L)] <- as.raw(sample.int(256L, 1L) - 1L)
    } else x <- hostile(),
    shorter = x <- if (n) x[-sample.int(n, 1L)] else hostile(),
    longer = x <- c(x, if (n) x[n] else 0L),
    type = x <- one_of(suppressWarnings(as.double(x)), suppressWarnings(as.integer(x)),
                       as.character(x), suppressWarnings(as.logical(x)), as.list(x)),
    dims = { d <- dim(x); dim(x) <- NULL; if (!is.null(d) && n && chance(0.5)) dim(x) <- c(n, 1L) },
    na = if (n && is.atomic(x) && !is.raw(x)) x[sample.int(n, 1L)] <- NA else x <- hostile())
  x
}
stale <- new.env()  # external pointers kept from earlier runs (closed writers, handles)

# ---- routines: recorded, and replaced with hostile arguments in a run ----------

recorder <- new.env()
recorder$reached <- list()      # routine -> calls seen in scenarios
recorder$scenario_reach <- list()  # scenario -> routine -> calls in its last run
recorder$current <- NULL
recorder$inject_name <- NULL
recorder$inject_countdown <- 0

# Arguments never replaced in a run: the piece count of arxlib's append helper is
# a loop count (a huge one is a long valid run, which held a run for hours).
kept_in_runs <- list(C_arx_native_append = 4L)

# Counts that size a routine's buffers: a valid but huge one (a writer of 2^31 - 1
# samples asks for gigabytes, which it may) is a large valid run, not a fault,
# and under AddressSanitizer an allocation that fails ends the process. Such a
# hostile count is made 2^20.
buffer_sizes <- list(KRV_PGEN_Writer_Open = 2:3, pgen_writer_open = c("n_samples", "n_variants"))
tame <- function(value) {
  if (is.numeric(value) && length(value) == 1L && !is.na(value) && value > 2^20 && value <= 2^32)
    2^20 else value
}
tame_sizes <- function(name, arguments) {
  for (i in intersect(buffer_sizes[[name]], if (is.character(buffer_sizes[[name]])) names(arguments)
                      else seq_along(arguments)))
    arguments[i] <- list(tame(arguments[[i]]))  # a NULL stays an argument
  arguments
}

# A copy of `package`'s namespace functions whose `.Call` goes through the
# recorder; calling a function of the copy runs all of the package's R code
# through it.
recording_namespace <- function(package) {
  ns <- asNamespace(package)
  copy <- new.env(parent = ns)
  copy$.Call <- function(.NAME, ...) {
    name <- if (is.character(.NAME)) .NAME else .NAME$name
    recorder$reached[[name]] <- (recorder$reached[[name]] %||% 0) + 1
    if (!is.null(recorder$current)) {
      reach <- recorder$scenario_reach[[recorder$current]] %||% list()
      reach[[name]] <- (reach[[name]] %||% 0) + 1
      recorder$scenario_reach[[recorder$current]] <- reach
    }
    if (identical(name, recorder$inject_name)) {
      recorder$inject_countdown <- recorder$inject_countdown - 1
      if (recorder$inject_countdown == 0) {
        recorder$inject_name <- NULL
        arguments <- list(...)
        open <- setdiff(seq_along(arguments), kept_in_runs[[name]])
        for (i in open[sample.int(length(open), min(length(open), 1L + chance(0.2)))])
          arguments[i] <- list(nearby(arguments[[i]]))
        arguments <- tame_sizes(name, arguments)
        out <- attempt(paste0(name, "/in a run"),
                       do.call(base::.Call, c(list(.NAME), arguments), quote = TRUE))
        if (!out$ok) stop(out$condition)
        return(out$value)
      }
    }
    value <- base::.Call(.NAME, ...)
    if (typeof(value) == "externalptr") {
      stale$other <- stale$pointer
      stale$pointer <- value
    }
    value
  }
  for (n in ls(ns, all.names = TRUE)) {
    f <- get(n, ns)
    if (is.function(f) && !is.primitive(f) && identical(environment(f), ns)) {
      environment(f) <- copy
      assign(n, f, copy)
    }
  }
  copy
}
K <- recording_namespace("korvane")
# The import evaluates its read calls in an environment of their own, whose
# `.Call` is base R's: the reader routines they call go through the recorder too.
local({
  make_environment <- K$import_environment
  K$import_environment <- function(...) {
    env <- make_environment(...)
    env$.Call <- K$.Call
    env
  }
})
A <- recording_namespace("arxlib")

korvane_routines <- getDLLRegisteredRoutines("korvane")$.Call
arxlib_routines <- getDLLRegisteredRoutines("arxlib")$.Call
all_routines <- c(korvane_routines, arxlib_routines)
arity <- vapply(all_routines, function(r) as.integer(r$numParameters), 0L)

# Every routine with hostile arguments of its registered count; a writer opened by
# chance is abandoned.
fuzz_routine <- function() {
  name <- sample(names(all_routines), 1L)
  arguments <- replicate(arity[[name]], hostile(), simplify = FALSE)
  if (name == "C_arx_native_call") arguments[[1]] <- one_of("ARX_Group_Create", "x", hostile())
  if (name == "KRV_PGEN_Writer_Open" && chance(0.5)) arguments[[1]] <- file.path(work, "open.pgen")
  arguments <- tame_sizes(name, arguments)
  out <- attempt(paste0(name, "/hostile"),
                 do.call(.Call, c(list(all_routines[[name]]), arguments), quote = TRUE))
  if (out$ok && typeof(out$value) == "externalptr" && name == "KRV_PGEN_Writer_Open")
    attempt("KRV_PGEN_Writer_Close/hostile", .Call(korvane_routines$KRV_PGEN_Writer_Close,
                                                   out$value, FALSE))
  if (name == "KRV_SetJobStatus") .Call(korvane_routines$KRV_SetJobStatus, 0L, 0L)
}

# ---- data and checks -----------------------------------------------------------

random_calls <- function(n, m, alleles, missing = 0.1, half = 0) {
  calls <- array(NA_integer_, c(2L, n, m))
  for (v in seq_len(m)) {
    a <- sample.int(alleles[v], 2L * n, replace = TRUE) - 1L
    a[stats::runif(2L * n) < 0.5] <- 0L
    a[rep(stats::runif(n) < missing, each = 2L)] <- NA
    a[stats::runif(2L * n) < half] <- NA
    calls[, , v] <- a
  }
  calls
}

alt_names <- local({
  b <- c("C", "G", "T")
  two <- as.vector(outer(c("A", b), c("A", b), paste0))
  c(b, paste0("A", two), paste0("C", two), paste0("G", two), paste0("T", two),
    as.vector(outer(two, two, paste0)))[1:254]
})
variant_table <- function(alleles) {
  alt <- vapply(alleles, function(a) if (a < 2) "." else paste(alt_names[seq_len(a - 1L)],
                                                                 collapse = ","), "")
  data.frame(CHROM = "1", POS = seq_along(alleles), ID = paste0("v", seq_along(alleles)),
             REF = "A", ALT = alt, stringsAsFactors = FALSE)
}

# The calls as read back: a call with a missing allele is missing, an unphased
# call lists its smaller allele first, phase is kept for heterozygous calls.
expected_read <- function(calls, phase, alleles) {
  a <- calls[1, , , drop = FALSE]
  b <- calls[2, , , drop = FALSE]
  missing <- is.na(a) | is.na(b)
  het <- !missing & a != b
  kept <- if (is.null(phase)) array(FALSE, dim(a)) else het & as.vector(phase)
  first <- ifelse(kept, a, pmin(a, b))
  second <- ifelse(kept, b, pmax(a, b))
  first[missing] <- NA
  second[missing] <- NA
  genotype <- array(rbind(as.vector(first), as.vector(second)), dim(calls))
  list(genotype = genotype, phase = matrix(as.vector(kept), dim(calls)[2]))
}

same_read <- function(got, want, phased) {
  if (!identical(as.integer(got$genotype), as.integer(want$genotype))) return("genotypes differ")
  got_phase <- if (is.null(got$phase)) matrix(FALSE, nrow(want$phase), ncol(want$phase)) else got$phase
  if (!identical(as.vector(got_phase & !is.na(got_phase)), as.vector(want$phase))) return("phase differs")
  NULL
}

# Copies of each alternate allele per sample, as pgenlibr reads them back.
expected_copies <- function(calls, v, k) {
  a <- calls[1, , v]
  b <- calls[2, , v]
  copies <- (a == k - 1L) + (b == k - 1L)
  copies[is.na(a) | is.na(b)] <- NA
  copies
}

# Whether pgenlibr decodes `prefix` to exactly `calls` (and, for a phased
# biallelic variant, its phased heterozygous calls in order).
pgenlibr_matches <- function(prefix, calls, alleles, phase = NULL) {
  pvar <- pgenlibr::NewPvar(paste0(prefix, ".pvar"))
  on.exit(pgenlibr::ClosePvar(pvar))
  pgen <- pgenlibr::NewPgen(paste0(prefix, ".pgen"), pvar = pvar)
  on.exit(pgenlibr::ClosePgen(pgen), add = TRUE, after = FALSE)
  if (pgenlibr::GetVariantCt(pgen) != length(alleles)) return(FALSE)
  buf <- pgenlibr::IntBuf(pgen)
  for (v in seq_along(alleles)) for (k in seq_len(max(alleles[v], 2L))[-1L]) {
    pgenlibr::ReadHardcalls(pgen, buf, v, allele_num = k)
    if (!identical(as.integer(buf), as.integer(expected_copies(calls, v, k)))) return(FALSE)
  }
  if (!is.null(phase)) {
    codes <- pgenlibr::IntAlleleCodeBuf(pgen)
    present <- pgenlibr::BoolBuf(pgen)
    want <- expected_read(calls, phase, alleles)
    for (v in which(alleles <= 2L)) {
      pgenlibr::ReadAlleles(pgen, codes, v, phasepresent_buf = present)
      # pgenlibr's flags mean something for heterozygous calls only.
      het <- !is.na(want$genotype[1, , v]) & want$genotype[1, , v] != want$genotype[2, , v]
      if (!identical(as.logical(present)[het], want$phase[het, v])) return(FALSE)
      kept <- want$phase[, v]
      if (!identical(as.integer(codes[, kept]), as.integer(want$genotype[, kept, v]))) return(FALSE)
    }
  }
  TRUE
}

# Dosages as pgenlibr reads them, to within the format's 1/16384 unit.
pgenlibr_dosages_match <- function(prefix, dosage) {
  pvar <- pgenlibr::NewPvar(paste0(prefix, ".pvar"))
  on.exit(pgenlibr::ClosePvar(pvar))
  pgen <- pgenlibr::NewPgen(paste0(prefix, ".pgen"), pvar = pvar)
  on.exit(pgenlibr::ClosePgen(pgen), add = TRUE, after = FALSE)
  buf <- pgenlibr::Buf(pgen)
  for (v in seq_len(ncol(dosage))) {
    pgenlibr::Read(pgen, buf, v)
    want <- dosage[, v]
    if (!identical(is.na(buf), is.na(want))) return(FALSE)
    if (any(abs(buf - want) > 0.5 / 16384 + 1e-9, na.rm = TRUE)) return(FALSE)
  }
  TRUE
}

validate_cache <- new.env()
plink2_accepts <- function(prefix) {
  status <- suppressWarnings(system2(plink2, c("--pfile", prefix, "--validate", "--threads", "1",
                                               "--out", file.path(work, "validate")),
                                     stdout = FALSE, stderr = FALSE))
  identical(as.integer(status), 0L)
}

# A random data set: calls, phase, allele counts and samples.
random_data <- function(max_n = 20L) {
  n <- sample(c(seq_len(max_n), 65L, 130L), 1L)
  m <- sample.int(8L, 1L)
  alleles <- sample.int(sample(c(2L, 2L, 3L, 5L, 9L), 1L), m, replace = TRUE)
  if (chance(0.8)) alleles <- pmax(alleles, 2L)
  calls <- random_calls(n, m, alleles, half = if (chance(0.2)) 0.05 else 0)
  phase <- if (chance(0.3)) matrix(stats::runif(n * m) < 0.5, n, m)
  list(n = n, m = m, alleles = alleles, calls = calls, phase = phase,
       samples = paste0("s", seq_len(n)), variants = variant_table(alleles))
}

# ---- scenarios: whole operations of the R functions, on fresh paths ------------
# Each takes `check`: FALSE in a run with a replaced routine argument, whose
# results need not match.

# write_pgen() of allele indices; pgenlibr and read_pgen() read the calls back.
scenario_write <- function(check) {
  d <- random_data()
  prefix <- file.path(fresh_dir(), "w")
  out <- attempt("write_pgen", K$write_pgen(prefix, d$calls, d$variants, d$samples, phase = d$phase,
                                            block_size = sample(c(NA, 1, 3), 1L), progress = FALSE,
                                            compact = chance(0.5)))
  if (!check || !out$ok) return(invisible())
  if (!pgenlibr_matches(prefix, d$calls, d$alleles, d$phase))
    return(wrong("write_pgen", sprintf("n = %d, alleles %s: pgenlibr decodes other calls", d$n,
                                       paste(d$alleles, collapse = " "))))
  got <- attempt("read_pgen", K$read_pgen(prefix))
  if (!got$ok) return(wrong("read_pgen", "refused a fileset that write_pgen() wrote"))
  problem <- same_read(got$value, expected_read(d$calls, d$phase, d$alleles))
  if (!is.null(problem)) wrong("read_pgen", paste(problem, "from what write_pgen() wrote"))
  pick <- sort(sample.int(d$m, sample.int(d$m, 1L)))
  rows <- sample.int(d$n, sample.int(d$n, 1L))
  got <- attempt("read_pgen", K$read_pgen(prefix, variants = d$variants$ID[pick], samples = rows))
  if (got$ok) {
    want <- expected_read(d$calls[, rows, pick, drop = FALSE], d$phase[rows, pick, drop = FALSE],
                          d$alleles[pick])
    problem <- same_read(got$value, want)
    if (!is.null(problem)) wrong("read_pgen", paste(problem, "for a selection"))
  } else wrong("read_pgen", "refused a selection of a fileset that write_pgen() wrote")
}

# write_pgen() of a dosage matrix, whole or fractional.
scenario_write_dosage <- function(check) {
  n <- sample(c(1:20, 65L), 1L)
  m <- sample.int(6L, 1L)
  fractional <- chance(0.5)
  dosage <- matrix(sample(c(0L, 1L, 2L, NA), n * m, TRUE, prob = c(4, 3, 2, 1)), n, m)
  if (fractional) dosage <- dosage + ifelse(stats::runif(n * m) < 0.3,
                                            round(stats::runif(n * m, -0.5, 0.5), 3), 0)
  if (fractional) dosage <- pmin(pmax(dosage, 0), 2)
  prefix <- file.path(fresh_dir(), "d")
  out <- attempt("write_pgen", K$write_pgen(prefix, dosage, variant_table(rep(2L, m)),
                                            paste0("s", seq_len(n)), progress = FALSE,
                                            compact = chance(0.5)))
  if (!check || !out$ok) return(invisible())
  if (!pgenlibr_dosages_match(prefix, dosage))
    return(wrong("write_pgen", sprintf("a %s dosage matrix of %d x %d decodes otherwise",
                                       if (fractional) "fractional" else "whole", n, m)))
  got <- attempt("read_pgen", K$read_pgen(prefix, dosage = TRUE))
  if (!got$ok) return(wrong("read_pgen", "refused a dosage fileset that write_pgen() wrote"))
  if (!fractional && !identical(as.integer(got$value$genotype), as.integer(dosage)))
    wrong("read_pgen", "dosage = TRUE reads other copies than written")
}

# A fileset of dosages imported, read back from the container and the fileset,
# and exported again: every step gives the source's dosages (to within the
# format's unit). A third of the sources come from PLINK 2 with phased dosages
# (a VCF with HDS), which the import keeps unphased and read_pgen() passes over;
# pgenlibr's reading of the source is then the dosages expected.
scenario_dosage_import <- function(check) {
  n <- sample(c(1:20, 65L), 1L)
  m <- sample.int(6L, 1L)
  dosage <- matrix(sample(c(0L, 1L, 2L, NA), n * m, TRUE, prob = c(4, 3, 2, 1)), n, m)
  dosage <- pmin(pmax(dosage + ifelse(stats::runif(n * m) < 0.4,
                                      round(stats::runif(n * m, -0.5, 0.5), 3), 0), 0), 2)
  dir <- fresh_dir()
  prefix <- file.path(dir, "q")
  phased_source <- chance(0.3)
  made <- tryCatch({
    if (phased_source) {
      haplotype <- matrix(round(stats::runif(2 * n * m), 3), 2 * n)
      haplotype[, 1] <- ifelse(haplotype[, 1] < 0.5, 0, 1)  # a variant of hardcalls only
      gt <- matrix(paste0(as.integer(haplotype[c(TRUE, FALSE), ] > 0.5), "|",
                          as.integer(haplotype[c(FALSE, TRUE), ] > 0.5)), n)
      hds <- matrix(paste0(haplotype[c(TRUE, FALSE), ], ",", haplotype[c(FALSE, TRUE), ]), n)
      vcf <- file.path(dir, "q.vcf")
      body <- vapply(seq_len(m), function(v)
        paste(c("1", v, paste0("v", v), "A", "C", ".", ".", ".", "GT:HDS",
                paste0(gt[, v], ":", hds[, v])), collapse = "\t"), "")
      writeLines(c("##fileformat=VCFv4.2", "##contig=<ID=1>",
                   "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"GT\">",
                   "##FORMAT=<ID=HDS,Number=2,Type=Float,Description=\"HDS\">",
                   paste(c("#CHROM", "POS", "ID", "REF", "ALT", "QUAL", "FILTER", "INFO",
                           "FORMAT", paste0("s", seq_len(n))), collapse = "\t"), body), vcf)
      status <- system2(plink2, c("--vcf", vcf, "dosage=HDS", "--make-pgen", "--threads", "1",
                                  "--out", prefix), stdout = FALSE, stderr = FALSE)
      if (!identical(as.integer(status), 0L)) stop("PLINK 2 could not make the source")
      pgen <- pgenlibr::NewPgen(paste0(prefix, ".pgen"))
      dosage <- pgenlibr::ReadList(pgen, seq_len(m))
      pgenlibr::ClosePgen(pgen)
    } else {
      write_pgen(prefix, dosage, variant_table(rep(2L, m)), paste0("s", seq_len(n)),
                 progress = FALSE)
    }
    TRUE
  }, error = function(e) FALSE, warning = function(w) FALSE)
  if (!made) return(invisible())
  near <- function(got) is.numeric(got) && identical(dim(got), dim(dosage)) &&
    identical(is.na(unname(got)), is.na(dosage)) &&
    !any(abs(unname(got) - dosage) > 0.5 / 16384 + 1e-9, na.rm = TRUE)
  got <- attempt("read_pgen", K$read_pgen(prefix, dosage = TRUE))
  if (check && !(got$ok && near(got$value$genotype)))
    wrong("read_pgen", sprintf("a %s dosage fileset reads otherwise with dosage = TRUE",
                               if (phased_source) "phased" else "plain"))
  attempt("read_pgen", K$read_pgen(prefix, dosage = chance(0.5), hardcalls = TRUE))
  container <- file.path(dir, "q.arx")
  out <- attempt("pgen_import", K$pgen_import(prefix, container, verbose = FALSE))
  if (!out$ok) {
    if (check) wrong("pgen_import", "refused a dosage fileset")
    return(invisible())
  }
  got <- attempt("read_container", K$read_container(container, dosage = TRUE))
  if (check && !(got$ok && near(got$value$genotype)))
    wrong("read_container", "the imported dosages read back otherwise")
  pick <- sort(sample.int(m, sample.int(m, 1L)))
  rows <- sample.int(n, sample.int(n, 1L))
  got <- attempt("read_container", K$read_container(container, variants = pick,
                                                    samples = paste0("s", rows), dosage = TRUE))
  if (check && got$ok &&
      !identical(is.na(unname(got$value$genotype)), is.na(dosage[rows, pick, drop = FALSE])))
    wrong("read_container", "a selection of imported dosages reads back otherwise")
  attempt("read_container", K$read_container(container, dosage = TRUE, hardcalls = TRUE))
  exported <- file.path(dir, "qe")
  out <- attempt("pgen_export", K$pgen_export(container, exported, progress = FALSE,
                                              block_size = sample(c(NA, 1, 2), 1L)))
  if (!check) return(invisible())
  if (!out$ok) return(wrong("pgen_export", "refused a container of imported dosages"))
  if (!pgenlibr_dosages_match(exported, dosage))
    wrong("pgen_export", "the exported dosages decode otherwise than imported")
}

# The block writer, fed blocks that are sometimes wrong, and the table writers;
# a file that closes must decode to exactly the calls handed over.
scenario_writer <- function(check) {
  d <- random_data()
  dir <- fresh_dir()
  path <- file.path(dir, "b.pgen")
  w <- attempt("pgen_writer_open", K$pgen_writer_open(path, d$n, d$m, phased = !is.null(d$phase),
                                                      max_alleles = max(2L, d$alleles),
                                                      compact = chance(0.5)))
  if (!w$ok) return(invisible())
  w <- w$value
  first <- 1L
  spoiled <- FALSE
  while (first <= d$m) {
    last <- first + sample.int(d$m - first + 1L, 1L) - 1L
    block <- d$calls[, , first:last, drop = FALSE]
    as_dosage <- all(d$alleles[first:last] == 2L) && is.null(d$phase) && chance(0.4)
    if (as_dosage) block <- matrix(colSums(block), d$n)  # NA where an allele is missing
    counts <- d$alleles[first:last]
    if (chance(0.1)) {
      spoiled <- TRUE
      counts <- nearby(counts)
    }
    out <- attempt("pgen_writer_append",
                   K$pgen_writer_append(w, block, counts,
                                        phase = d$phase[, first:last, drop = FALSE]))
    if (!out$ok) spoiled <- TRUE
    first <- last + 1L
  }
  out <- attempt("pgen_writer_close", K$pgen_writer_close(w, finish = !spoiled || chance(0.5)))
  prefix <- file.path(dir, "b")
  t1 <- attempt("write_pvar_table", K$write_pvar_table(d$variants, paste0(prefix, ".pvar")))
  t2 <- attempt("write_psam_table", K$write_psam_table(data.frame(IID = d$samples),
                                                       paste0(prefix, ".psam")))
  if (!check || spoiled || !out$ok || !t1$ok || !t2$ok) return(invisible())
  if (!pgenlibr_matches(prefix, d$calls, d$alleles, d$phase))
    wrong("pgen_writer_close", "the finished file decodes to other calls than were appended")
  v <- attempt("read_pvar_table", K$read_pvar_table(paste0(prefix, ".pvar")))
  s <- attempt("read_psam_table", K$read_psam_table(paste0(prefix, ".psam")))
  if (v$ok && !identical(as.character(v$value$ALT), d$variants$ALT))
    wrong("read_pvar_table", "ALT differs from what write_pvar_table() wrote")
  if (s$ok && !identical(as.character(s$value$IID), d$samples))
    wrong("read_psam_table", "IID differs from what write_psam_table() wrote")
}

# The three writer routines of the native interface, called as their own callers
# do (raw allele bytes, 255 missing); a finished file decodes to the calls given.
scenario_native_writer <- function(check) {
  d <- random_data()
  prefix <- file.path(fresh_dir(), "n")
  w <- attempt("KRV_PGEN_Writer_Open", K$.Call(korvane_routines$KRV_PGEN_Writer_Open,
                                               paste0(prefix, ".pgen"), d$n, d$m,
                                               !is.null(d$phase), max(2L, d$alleles)))
  if (!w$ok) return(invisible())
  first <- 1L
  complete <- TRUE
  while (first <= d$m) {
    last <- first + sample.int(d$m - first + 1L, 1L) - 1L
    block <- d$calls[, , first:last]
    block[is.na(block)] <- 255L
    phase <- if (!is.null(d$phase)) as.raw(d$phase[, first:last])
    out <- attempt("KRV_PGEN_Writer_Block", K$.Call(korvane_routines$KRV_PGEN_Writer_Block,
                                                    w$value, as.raw(block), phase,
                                                    as.integer(d$alleles[first:last]), 2L))
    complete <- complete && out$ok
    first <- last + 1L
  }
  out <- attempt("KRV_PGEN_Writer_Close", K$.Call(korvane_routines$KRV_PGEN_Writer_Close,
                                                  w$value, complete || chance(0.5)))
  if (!check || !complete || !out$ok) return(invisible())
  write_pvar_table(d$variants, paste0(prefix, ".pvar"))
  write_psam_table(data.frame(IID = d$samples), paste0(prefix, ".psam"))
  if (!pgenlibr_matches(prefix, d$calls, d$alleles, d$phase))
    wrong("KRV_PGEN_Writer_Close", "the finished file decodes to other calls than were handed over")
}

# A genotype object of another package (genio's read_plink() list: ALT copies,
# variants in rows) written in one call; pgenlibr reads the copies back.
genio_list <- function(n, m) {
  X <- matrix(sample(c(0L, 1L, 2L, NA), n * m, TRUE), m, n,
              dimnames = list(paste0("v", seq_len(m)), paste0("s", seq_len(n))))
  list(X = X, bim = data.frame(chr = "1", id = rownames(X), posg = 0, pos = seq_len(m),
                               alt = "G", ref = "A"),
       fam = data.frame(fam = "f", id = colnames(X), pat = "0", mat = "0", sex = 0L,
                        pheno = NA_real_))
}
scenario_peer <- function(check) {
  x <- genio_list(sample(c(1:20, 65L), 1L), sample.int(6L, 1L))
  attempt("as_pgen_input", K$as_pgen_input(x))
  prefix <- file.path(fresh_dir(), "g")
  out <- attempt("write_pgen", K$write_pgen(prefix, x, progress = FALSE))
  if (!check || !out$ok) return(invisible())
  calls <- array(NA_integer_, c(2L, ncol(x$X), nrow(x$X)))
  copies <- t(x$X)
  calls[1, , ] <- ifelse(copies == 2L, 1L, 0L)
  calls[2, , ] <- ifelse(copies >= 1L, 1L, 0L)
  calls[rep(is.na(as.vector(copies)), each = 2L)] <- NA
  if (!pgenlibr_matches(prefix, calls, rep(2L, nrow(x$X))))
    wrong("write_pgen", "a genio list decodes to other copies than it holds")
}

# Filesets of one set of samples joined in variant order; the joined file must
# decode to the calls of every part, in order.
scenario_concat <- function(check) {
  d <- random_data()
  dir <- fresh_dir()
  cut <- sample.int(d$m + 1L, 1L) - 1L
  parts <- list(seq_len(cut), setdiff(seq_len(d$m), seq_len(cut)))
  parts <- parts[lengths(parts) > 0]
  prefixes <- file.path(dir, paste0("p", seq_along(parts)))
  for (k in seq_along(parts)) {
    ok <- tryCatch({
      write_pgen(prefixes[k], d$calls[, , parts[[k]], drop = FALSE], d$variants[parts[[k]], ],
                 d$samples, phase = d$phase[, parts[[k]], drop = FALSE], progress = FALSE)
      TRUE
    }, error = function(e) FALSE, warning = function(w) FALSE)
    if (!ok) return(invisible())
  }
  joined <- file.path(dir, "j")
  out <- attempt("pgen_concat", K$pgen_concat(prefixes, joined, progress = FALSE))
  if (!check) return(invisible())
  if (!out$ok) return(wrong("pgen_concat", "refused filesets that write_pgen() wrote in order"))
  if (!pgenlibr_matches(joined, d$calls, d$alleles, d$phase))
    wrong("pgen_concat", "the joined fileset decodes to other calls than its parts")
}

# An import of a fresh source, read back from the container and exported again.
scenario_import <- function(check) {
  d <- random_data()
  dir <- fresh_dir()
  prefix <- file.path(dir, "s")
  written <- tryCatch({
    write_pgen(prefix, d$calls, d$variants, d$samples, phase = d$phase, progress = FALSE)
    TRUE
  }, error = function(e) FALSE, warning = function(w) FALSE)
  if (!written) return(invisible())  # half calls: written with a warning, covered above
  container <- file.path(dir, "s.arx")
  if (chance(0.3)) attempt("set_job_status", K$set_job_status(sample.int(3L, 1L), 3L))
  out <- attempt("pgen_import", K$pgen_import(prefix, container, verbose = FALSE))
  K$set_job_status(NA, NA)
  if (!out$ok) {
    if (check) wrong("pgen_import", "refused a fileset that write_pgen() wrote")
    return(invisible())
  }
  want <- expected_read(d$calls, d$phase, d$alleles)
  got <- attempt("read_container", K$read_container(container))
  if (check && got$ok) {
    problem <- same_read(got$value, want)
    if (!is.null(problem)) wrong("read_container", paste(problem, "from the imported source"))
  } else if (check) wrong("read_container", "refused a container that pgen_import() wrote")
  pick <- sample.int(d$m, sample.int(d$m, 1L))
  rows <- sample.int(d$n, sample.int(d$n, 1L))
  got <- attempt("read_container", K$read_container(container, variants = pick,
                                                    samples = d$samples[rows]))
  if (check && got$ok) {
    problem <- same_read(got$value, expected_read(d$calls[, rows, pick, drop = FALSE],
                                                  d$phase[rows, pick, drop = FALSE],
                                                  d$alleles[pick]))
    if (!is.null(problem)) wrong("read_container", paste(problem, "for a selection"))
  }
  if (all(d$alleles == 2L)) {
    got <- attempt("read_container", K$read_container(container, dosage = TRUE))
    if (check && got$ok) {
      copies <- colSums(want$genotype)
      if (!identical(as.integer(got$value$genotype), as.integer(copies)))
        wrong("read_container", "dosage = TRUE reads other copies than imported")
    }
  }
  exported <- file.path(dir, "e")
  out <- attempt("pgen_export", K$pgen_export(container, exported, progress = FALSE,
                                              block_size = sample(c(NA, 1, 2), 1L),
                                              compact = chance(0.5)))
  if (!check) return(invisible())
  if (!out$ok) return(wrong("pgen_export", "refused a container that pgen_import() wrote"))
  if (!pgenlibr_matches(exported, want$genotype, d$alleles,
                        if (!is.null(d$phase)) want$phase))
    wrong("pgen_export", "the exported fileset decodes to other calls than were imported")
}

# A source fileset, damaged at random: an import or a read that succeeds must
# give the source's calls, and never data from a file PLINK 2 rejects.
scenario_damaged_source <- function(check) {
  d <- random_data(12L)
  dir <- fresh_dir()
  source <- file.path(dir, "src")
  ok <- tryCatch({
    write_pgen(source, d$calls, d$variants, d$samples, phase = d$phase, progress = FALSE)
    TRUE
  }, error = function(e) FALSE, warning = function(w) FALSE)
  if (!ok) return(invisible())
  bytes <- readBin(paste0(source, ".pgen"), "raw", file.size(paste0(source, ".pgen")))
  damage <- sample(c("none", "truncate", "flip", "flip", "append", "pvar", "psam"), 1L)
  original <- bytes
  switch(damage,
         truncate = bytes <- bytes[seq_len(sample.int(length(bytes), 1L) - 1L)],
         flip = for (i in seq_len(sample.int(3L, 1L))) {
           at <- sample.int(length(bytes), 1L)
           bytes[at] <- as.raw(sample.int(256L, 1L) - 1L)
         },
         append = bytes <- c(bytes, as.raw(sample.int(256L, sample.int(9L, 1L), TRUE) - 1L)))
  prefix <- file.path(dir, "dmg")
  writeBin(bytes, paste0(prefix, ".pgen"))
  pvar <- readLines(paste0(source, ".pvar"))
  psam <- readLines(paste0(source, ".psam"))
  if (damage == "pvar") pvar <- pvar[-sample.int(length(pvar), 1L)]
  if (damage == "psam") psam <- psam[-sample.int(length(psam), 1L)]
  writeLines(pvar, paste0(prefix, ".pvar"))
  writeLines(psam, paste0(prefix, ".psam"))
  unchanged <- damage %in% c("flip", "none") && identical(bytes, original)
  want <- expected_read(d$calls, d$phase, d$alleles)
  accepted <- NULL  # PLINK 2's verdict, asked once
  judge <- function(target, got) {
    if (!check || unchanged) return(invisible())
    if (is.null(accepted)) accepted <<- plink2_accepts(prefix)
    if (!accepted) {
      tally$rejected_imported <- tally$rejected_imported + 1
      common <- seq_len(min(length(bytes), length(original)))
      changed <- which(bytes[common] != original[common])
      return(wrong(target, sprintf("gave data from a %s source that PLINK 2 rejects (bytes %s of %d changed)",
                                   damage, paste(utils::head(changed, 5), collapse = ","),
                                   length(original))))
    }
    if (damage == "none" && !is.null(same_read(got, want)))
      wrong(target, "an intact source reads differently")
  }
  container <- file.path(dir, "dmg.arx")
  start <- if (chance(0.15)) hostile() else 1
  count <- if (chance(0.15)) hostile() else NA
  out <- attempt("pgen_import", K$pgen_import(prefix, container, start = start, count = count,
                                              verbose = FALSE))
  # Only a run without a replaced routine argument is judged: the import routine
  # given another first variant or count imports another run of variants than
  # the tables it stores describe, a container read_container() rightly refuses.
  if (check && out$ok && identical(start, 1) && identical(count, NA)) {
    got <- tryCatch(read_container(container), error = identity)
    if (inherits(got, "error"))
      wrong("pgen_import", sprintf("wrote a container read_container() refuses (%s source: %s)",
                                   damage, blur(conditionMessage(got))))
    else judge("pgen_import", got)
  }
  out <- attempt("read_pgen", K$read_pgen(prefix))
  if (out$ok) judge("read_pgen", out$value)
}

# Export and read of a container, intact or damaged; a success must give the calls
# imported, and a container whose nodes do not add up must be refused.
scenario_damaged_container <- function(check) {
  d <- random_data(12L)
  d$phase <- NULL
  dir <- fresh_dir()
  source <- file.path(dir, "src")
  ok <- tryCatch({
    write_pgen(source, d$calls, d$variants, d$samples, progress = FALSE)
    pgen_import(source, file.path(dir, "c.arx"), verbose = FALSE)
    TRUE
  }, error = function(e) FALSE, warning = function(w) FALSE)
  if (!ok) return(invisible())
  path <- file.path(dir, "c.arx")
  damage <- sample(c("none", "none", "node", "planes", if (!"container-bytes" %in% exclude) "bytes"), 1L)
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
  want <- expected_read(d$calls, NULL, d$alleles)
  prefix <- file.path(dir, "e")
  block <- if (chance(0.2)) hostile() else NA
  out <- attempt("pgen_export", K$pgen_export(path, prefix, block_size = block, progress = FALSE))
  if (check && out$ok && identical(block, NA)) {
    if (damage %in% c("node", "planes"))
      wrong("pgen_export", sprintf("exported a container whose %s do not add up", damage))
    else if (damage == "none" && !pgenlibr_matches(prefix, want$genotype, d$alleles))
      wrong("pgen_export", "an intact container exports other calls")
  }
  out <- attempt("read_container", K$read_container(path))
  if (check && out$ok) {
    if (damage %in% c("node", "planes"))
      wrong("read_container", sprintf("read a container whose %s do not add up", damage))
    else if (damage == "none" && !is.null(same_read(out$value, want)))
      wrong("read_container", "an intact container reads other calls")
  }
}

# The import routine with hostile calls, cells, nodes and connections. A run that
# succeeds must have appended plane counts, planes and phase rows that add up.
scenario_native_import <- function(check) {
  path <- file.path(fresh_dir(), "native.arx")
  f <- arx_create(path, overwrite = TRUE)
  on.exit(try(arx_close(f), silent = TRUE))
  types <- c("bit2", "uint8", "bit1")
  if (chance(0.2)) types <- sample(c("bit1", "bit2", "uint8", "int32", "string"), 3L, TRUE)
  for (i in 1:3) arx_add_node(f, c("genotype/data", "genotype/@data", "phase/data")[i], types[i])
  n <- sample(c(0:5, 16L, 17L, 33L), 1L)
  m <- sample(0:6, 1L)
  env <- new.env()
  env$dosage <- integer(n)
  env$variant <- integer(1)
  env$allele <- integer(1)
  env$counts <- sample(c(0:9, 127L, 128L, NA, -1L), max(m, 1L), replace = TRUE)
  env$f <- f
  con <- if (chance(0.3)) file(file.path(dirname(path), "progress.log"), "w")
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
  root <- if (chance(0.9)) arx_root(f) else hostile()
  spoiled <- stats::runif(3) < 0.1
  # A hostile count stays small: a huge one with calls that succeed is a long,
  # valid import, not a fault.
  hostile_count <- function() one_of(NULL, NA, NA_real_, -1L, 0L, 2.5, "3", TRUE, c(2L, 3L),
                                     list(1L), quote(x), 1i, Inf, -Inf)
  out <- attempt("KRV_PGEN_Geno_Import",
                 K$.Call(korvane_routines$KRV_PGEN_Geno_Import, read_call, nallele_call, env$dosage,
                       env$variant, env$allele, if (spoiled[1]) hostile() else NULL, env, root,
                       if (spoiled[2]) hostile() else 1L, if (spoiled[3]) hostile_count() else m,
                       con, !is.null(con) && chance(0.5)))
  if (!is.null(con)) try(close(con), silent = TRUE)
  if (!out$ok || !is.null(out$value)) {
    if (out$ok) wrong("KRV_PGEN_Geno_Import", "returned something other than NULL")
    return(invisible())
  }
  if (!identical(types, c("bit2", "uint8", "bit1")) || any(spoiled) ||
      !identical(nallele_call, quote(counts[[variant]])) || !check)
    return(invisible())
  planes <- arx_read(f, "genotype/@data")
  if (length(planes) != m || arx_length(f, "genotype/data") != 2 * n * sum(planes) ||
      arx_length(f, "phase/data") != n * m)
    wrong("KRV_PGEN_Geno_Import", sprintf("n = %d, m = %d: node lengths do not add up", n, m))
}

# arxlib's R functions and its native helpers; a successful append reads back.
scenario_arx <- function(check) {
  path <- file.path(fresh_dir(), "a.arx")
  f <- attempt("arx_create", A$arx_create(if (chance(0.9)) path else hostile(), overwrite = TRUE))
  if (!f$ok) return(invisible())
  f <- f$value
  on.exit(try(arx_close(f), silent = TRUE))
  type <- if (chance(0.9)) sample(c("bit1", "bit2", "uint8", "int32", "string"), 1L) else hostile()
  node <- if (chance(0.9)) sample(c("x", "g/x", "a//b/", "."), 1L) else hostile()
  attempt("arx_add_node", A$arx_add_node(f, node, type, length = if (chance(0.1)) hostile() else NA))
  for (i in seq_len(sample.int(3L, 1L))) {
    values <- if (chance(0.7)) sample(c(0:300, NA), sample(c(0:40, 70000L), 1L), TRUE) else hostile()
    if (identical(type, "string") && is.atomic(values) && chance(0.7)) values <- as.character(values)
    before <- tryCatch(arx_length(f, node), error = function(e) NULL)
    out <- attempt("arx_append", A$arx_append(f, node, values))
    if (check && out$ok && !is.null(before) && length(values) && is.character(node) &&
        is.character(type)) {
      got <- arx_read(f, node, start = before + 1, count = length(values))
      want <- switch(type, bit1 = as.integer(values) %% 2L, bit2 = as.integer(values) %% 4L,
                     string = as.character(values), as.integer(values))
      if (!identical(got, want)) wrong("arx_append", sprintf("a %s node reads back differently", type))
    }
  }
  attempt("arx_read", A$arx_read(f, node, start = sample(c(1, 2, 100, 1e6), 1L),
                                 count = sample(c(NA, 0, 1, 5), 1L)))
  attempt("arx_exists", A$arx_exists(f, if (chance(0.8)) node else hostile()))
  attempt("arx_type", A$arx_type(f, if (chance(0.8)) node else hostile()))
  attempt("arx_length", A$arx_length(f, if (chance(0.8)) node else hostile()))
  root <- attempt("arx_root", A$arx_root(f))
  if (root$ok && chance(0.3)) {
    attempt("arx_native_append", A$arx_native_append(
      if (chance(0.8)) root$value else hostile(), node, sample(0:3, sample.int(9L, 1L), TRUE),
      pieces = sample(c(1, 2, 0, -1), 1L), svtype = sample(c(6L, 5L, 1L), 1L)))
    attempt("arx_native_read", A$arx_native_read(
      if (chance(0.8)) root$value else hostile(), node, start = sample(c(1, 0, 5, 1e18), 1L),
      count = sample(c(0, 3, 1e6), 1L), svtype = sample(c(6L, 5L), 1L)))
  }
  if (chance(0.1)) attempt("arx_native_error_store", A$arx_native_error_store(
    one_of("x", strrep("e", 3000), "", hostile())))
  if (chance(0.2)) attempt("arx_routine_names", A$arx_routine_names())
  if (chance(0.2)) attempt("arx_native_call", A$arx_native_call(
    one_of("ARX_Group_Create", "ARX_New_SpCMatrix2", "nothing")))
  if (chance(0.3)) attempt("arx_read", A$arx_read(f, node, start = hostile(), count = hostile()))
  if (chance(0.2)) attempt("arx_print", utils::capture.output(A$print.arx_file(f),
                                                               A$print.arx_node(root$value)))
  if (chance(0.5)) {
    attempt("arx_close", A$arx_close(f))
    attempt("arx_nodes", A$arx_nodes(f))
    attempt("arx_open", A$arx_close(A$arx_open(path, readonly = chance(0.5))))
  }
}

# Every exported R function with valid arguments but one replaced by a hostile
# value; its refusal must be classed.
fixture <- local({
  value <- NULL
  function() {
    if (is.null(value)) {
      dir <- file.path(work, "fixture")
      dir.create(dir)
      d <- random_data(9L)
      d$phase <- NULL
      d$calls <- random_calls(d$n, d$m, d$alleles)
      prefix <- file.path(dir, "f")
      write_pgen(prefix, d$calls, d$variants, d$samples, progress = FALSE)
      pgen_import(prefix, file.path(dir, "f.arx"), verbose = FALSE)
      value <<- c(d, prefix = prefix, container = file.path(dir, "f.arx"))
    }
    value
  }
})

r_templates <- list(
  write_pgen = function(x, dir) list(prefix = file.path(dir, "h"), genotype = x$calls,
    variants = x$variants, samples = x$samples, phase = NULL, haploid = NULL, block_size = NA,
    progress = FALSE, overwrite = FALSE, compact = FALSE, variants_in_rows = FALSE, build = NULL),
  pgen_writer_open = function(x, dir) list(path = file.path(dir, "h.pgen"), n_samples = x$n,
    n_variants = x$m, phased = FALSE, max_alleles = max(x$alleles), compact = FALSE,
    overwrite = FALSE),
  pgen_writer_append = function(x, dir) list(writer = pgen_writer_open(file.path(dir, "h.pgen"),
    x$n, x$m, max_alleles = max(x$alleles)), genotype = x$calls, allele_counts = x$alleles,
    phase = NULL, haploid = FALSE, variants_in_rows = FALSE),
  pgen_writer_close = function(x, dir) {
    w <- pgen_writer_open(file.path(dir, "h.pgen"), x$n, x$m, max_alleles = max(x$alleles))
    pgen_writer_append(w, x$calls, x$alleles)
    list(writer = w, finish = TRUE)
  },
  pgen_import = function(x, dir) list(prefix = x$prefix, container = file.path(dir, "h.arx"),
    start = 1, count = NA, verbose = FALSE, progress = FALSE, overwrite = FALSE),
  set_job_status = function(x, dir) list(job = 1, jobs = 2),
  as_pgen_input = function(x, dir) list(x = genio_list(x$n, x$m)),
  pgen_concat = function(x, dir) list(prefixes = c(x$prefix, x$prefix),
                                      prefix = file.path(dir, "h"), overwrite = FALSE,
                                      progress = FALSE),
  pgen_export = function(x, dir) list(container = x$container, prefix = file.path(dir, "h"),
    block_size = NA, progress = FALSE, overwrite = FALSE, compact = FALSE),
  read_pvar_table = function(x, dir) list(path = paste0(x$prefix, ".pvar"), rows = NULL),
  read_psam_table = function(x, dir) list(path = paste0(x$prefix, ".psam")),
  write_pvar_table = function(x, dir) list(table = x$variants, path = file.path(dir, "h.pvar")),
  write_psam_table = function(x, dir) list(table = data.frame(IID = x$samples),
                                           path = file.path(dir, "h.psam")),
  read_pgen = function(x, dir) list(prefix = x$prefix, variants = NULL, samples = NULL,
                                    dosage = FALSE, hardcalls = FALSE),
  read_container = function(x, dir) list(path = x$container, variants = NULL, samples = NULL,
                                         dosage = FALSE, hardcalls = FALSE),
  arx_create = function(x, dir) list(path = file.path(dir, "h.arx"), overwrite = FALSE),
  arx_open = function(x, dir) list(path = x$container, readonly = TRUE),
  arx_close = function(x, dir) list(file = arx_open(x$container)),
  arx_root = function(x, dir) list(file = arx_open(x$container)),
  arx_add_node = function(x, dir) list(file = arx_create(file.path(dir, "h.arx")), path = "g/x",
                                       type = "bit2", length = NA),
  arx_append = function(x, dir) {
    f <- arx_create(file.path(dir, "h.arx"))
    arx_add_node(f, "x", "uint8")
    list(file = f, path = "x", values = 1:5)
  },
  arx_read = function(x, dir) list(file = arx_open(x$container), path = "genotype/data",
                                   start = 1, count = 10),
  arx_length = function(x, dir) list(file = arx_open(x$container), path = "genotype/data"),
  arx_exists = function(x, dir) list(file = arx_open(x$container), path = "genotype/data"),
  arx_nodes = function(x, dir) list(file = arx_open(x$container)),
  arx_type = function(x, dir) list(file = arx_open(x$container), path = "genotype/data"))

fuzz_r_function <- function() {
  name <- sample(names(r_templates), 1L)
  arguments <- r_templates[[name]](fixture(), fresh_dir())
  if (length(arguments)) arguments[sample.int(length(arguments), 1L)] <- list(hostile())
  arguments <- tame_sizes(name, arguments)
  space <- if (grepl("^arx_", name)) A else K
  attempt(paste0(name, "/hostile"), do.call(space[[name]], arguments, quote = TRUE))
  for (a in arguments) if (inherits(a, "arx_file")) try(arx_close(a), silent = TRUE)
  for (a in arguments) if (inherits(a, "korvane_pgen_writer"))
    try(pgen_writer_close(a, finish = FALSE), silent = TRUE)
}

scenarios <- list(write = scenario_write, write_dosage = scenario_write_dosage,
                  dosage_import = scenario_dosage_import,
                  writer = scenario_writer, native_writer = scenario_native_writer,
                  peer = scenario_peer,
                  concat = scenario_concat,
                  import = scenario_import,
                  damaged_source = scenario_damaged_source,
                  damaged_container = scenario_damaged_container,
                  native_import = scenario_native_import, arx = scenario_arx)

run_scenario <- function(name, check = TRUE) {
  recorder$current <- name
  recorder$scenario_reach[[name]] <- list()
  on.exit(recorder$current <- NULL)
  tryCatch(withCallingHandlers(scenarios[[name]](check),
                               warning = function(w) invokeRestart("muffleWarning")),
           error = function(e) if (check) {
             # The driver's own bookkeeping failed: not a refusal of a call under test.
             wrong(paste0("driver/", name), conditionMessage(e))
           })
}

# A scenario run in which one call of `routine` gets a replaced argument.
fuzz_in_run <- function() {
  routine <- sample(names(in_run), 1L)
  reach <- in_run[[routine]]
  scenario <- sample(names(reach), 1L, prob = reach / sum(reach))
  recorder$inject_name <- routine
  recorder$inject_countdown <- sample.int(ceiling(reach[[scenario]]), 1L)
  recorder$injecting <- TRUE
  on.exit({
    recorder$inject_name <- NULL
    recorder$injecting <- FALSE
  })
  run_scenario(scenario, check = FALSE)
}

# ---- coverage: every routine and every exported function has a target ----------

exported <- c(getNamespaceExports("korvane"), getNamespaceExports("arxlib"))
no_template <- setdiff(exported, names(r_templates))
if (length(no_template))
  stop("exported functions without a hostile-argument template in tools/fuzz.R: ",
       paste(sort(no_template), collapse = ", "), call. = FALSE)

# Which scenarios reach each routine, and how often a run calls it.
reach_table <- function() {
  table <- list()
  for (s in names(recorder$scenario_seen)) for (r in names(recorder$scenario_seen[[s]]))
    table[[r]][[s]] <- recorder$scenario_seen[[s]][[r]]
  lapply(table, unlist)
}
recorder$scenario_seen <- list()
remember_reach <- function(name) {
  seen <- recorder$scenario_seen[[name]] %||% list()
  for (r in names(recorder$scenario_reach[[name]]))
    seen[[r]] <- max(seen[[r]] %||% 0, recorder$scenario_reach[[name]][[r]])
  recorder$scenario_seen[[name]] <- seen
}
for (pass in 1:40) {
  for (s in names(scenarios)) {
    run_scenario(s)
    remember_reach(s)
  }
  unreached <- setdiff(names(all_routines), names(recorder$reached))
  if (!length(unreached) && pass >= 3) break
}
if (length(unreached))
  stop("registered routines that no scenario of tools/fuzz.R reaches (add one): ",
       paste(sort(unreached), collapse = ", "), call. = FALSE)
in_run <- reach_table()

# ---- the run -------------------------------------------------------------------

targets <- list(routine = fuzz_routine, r_function = fuzz_r_function, in_run = fuzz_in_run,
                scenario = function() {
                  s <- sample(names(scenarios), 1L)
                  run_scenario(s)
                  remember_reach(s)
                })
weights <- c(routine = 45, r_function = 15, in_run = 25, scenario = 15)

deadline <- Sys.time() + seconds
cat(sprintf("fuzzing for %g s, seed %d: %d korvane and %d arxlib routines, %d R functions\n",
            seconds, seed, length(korvane_routines), length(arxlib_routines), length(exported)))
while (Sys.time() < deadline) {
  target <- sample(names(targets), 1L, prob = weights)
  tryCatch(targets[[target]](), error = function(e) {
    wrong(paste0("driver/", target), conditionMessage(e))
  })
  if (target == "scenario") in_run <- reach_table()
}

# The summary runs as one function, so that a failure of its own (after hours of
# calls) is shown and the counts saved so far are still printed.
summary_lines <- function() {
  rows <- do.call(rbind, tally$targets)
  rows <- rows[order(rownames(rows)), , drop = FALSE]
  cat(sprintf("calls made: %d\n", sum(rows[, "calls"])))
  cat(sprintf("succeeded: %d\n", sum(rows[, "ok"])))
  cat(sprintf("refused with a classed error: %d (%d distinct messages)\n", sum(rows[, "refused"]),
              length(tally$messages)))
  cat(sprintf("unclassed korvane errors: %d (%d distinct)\n", sum(rows[, "unclassed"]),
              length(tally$unclassed)))
  cat(sprintf("arxlib errors let through by korvane functions: %d\n", tally$arxlib_let_through))
  cat(sprintf("warnings: %d\n", tally$warnings))
  cat(sprintf("imports or reads of files PLINK 2 --validate rejects: %d\n", tally$rejected_imported))
  cat(sprintf("wrong results: %d\n", length(tally$wrong)))
  routines_called <- unique(sub("/.*$", "", rownames(rows)))
  cat(sprintf("routines called: %d of %d registered\n",
              length(intersect(routines_called, names(all_routines))), length(all_routines)))
  cat("calls per target (calls, succeeded, refused, unclassed, wrong):\n")
  for (t in rownames(rows))
    cat(sprintf("  %-46s %7d %7d %7d %5d %5d\n", t, rows[t, 1], rows[t, 2], rows[t, 3], rows[t, 4],
                rows[t, 5]))
  cat("most frequent refusals:\n")
  top <- sort(unlist(tally$messages), decreasing = TRUE)[seq_len(min(15, length(tally$messages)))]
  for (k in names(top)) cat(sprintf("  %6d  %s\n", top[[k]], k))
  if (length(tally$let_through)) {
    cat("arxlib errors let through by korvane functions (distinct):\n")
    u <- sort(unlist(tally$let_through), decreasing = TRUE)
    for (k in names(u)) cat(sprintf("  %6d  %s\n", u[[k]], k))
  }
  if (length(tally$unclassed)) {
    cat("unclassed korvane errors (distinct):\n")
    u <- sort(unlist(tally$unclassed), decreasing = TRUE)
    for (k in names(u)) cat(sprintf("  %6d  %s\n", u[[k]], k))
  }
  if (length(tally$wrong)) {
    cat("wrong results:\n")
    w <- table(tally$wrong)
    for (k in names(w)) cat(sprintf("  %5d  %s\n", w[[k]], k))
  }
}
tryCatch(summary_lines(), error = function(e) {
  cat("the summary failed:", conditionMessage(e), "\n")
  print(utils::head(tally$targets, 200))
})
setwd(tempdir())
unlink(work, recursive = TRUE)
quit(status = if (length(tally$wrong) || length(tally$unclassed)) 1L else 0L)
