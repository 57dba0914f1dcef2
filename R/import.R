#' Import PGEN genotypes into an ARX container
#'
#' Reads a PLINK 2 fileset (`.pgen`, `.pvar`, `.psam`) with pgenlibr and writes a
#' new ARX container: sample and variant annotations, and the genotypes of every
#' variant (or of a range of variants) as 2-bit planes of allele indices.
#'
#' The container holds these nodes:
#' \describe{
#'   \item{`sample.id`}{sample IDs (the `IID` column of the `.psam` file).}
#'   \item{`variant.id`, `chromosome`, `position`}{the `ID`, `#CHROM` and `POS`
#'     columns of the imported variants.}
#'   \item{`allele`}{the alleles of each variant, `"REF,ALT1,ALT2,..."`.}
#'   \item{`genotype/data`}{2-bit planes. Each call is two allele indices (0 the
#'     reference allele, k the k-th alternate allele, 3 in every plane for a
#'     missing call); a plane holds two bits of every index, two values per sample.
#'     A variant with A alleles has `floor(A / 4) + 1` planes, and the last variant
#'     may carry one filler plane so that the planes end on a whole byte.}
#'   \item{`genotype/@data`}{the number of planes of each variant.}
#'   \item{`phase/data`}{one phase flag per sample and variant, stored as a bit,
#'     all 0 (calls are imported unphased).}
#' }
#'
#' @param prefix Path of the PLINK 2 fileset without extension (a trailing
#'   `.pgen` is accepted too).
#' @param container Path of the container file to create.
#' @param start First variant to import, counting from 1.
#' @param count Number of variants to import; `NA` imports every variant from
#'   `start` on.
#' @param verbose Whether to show a progress bar on the console.
#' @param progress `NULL`, or a connection open for writing that receives one
#'   progress line per display, whatever `verbose` says.
#' @param overwrite Whether an existing `container` file may be replaced. The new
#'   container is written under a temporary name next to it and replaces it only
#'   once complete; a failed or interrupted import leaves no container behind.
#' @return The path of the container, invisibly.
#' @seealso [set_job_status()] to show a job number on the progress lines.
#' @export
pgen_import <- function(prefix, container, start = 1, count = NA, verbose = interactive(),
                        progress = NULL, overwrite = FALSE) {
  if (!is.character(prefix) || length(prefix) != 1L || is.na(prefix) || !nzchar(prefix))
    stop("'prefix' should be the path of a PLINK 2 fileset, without extension.", call. = FALSE)
  if (!is.character(container) || length(container) != 1L || is.na(container) ||
      !nzchar(container))
    stop("'container' should be a single file path.", call. = FALSE)
  if (!is.null(progress) && !inherits(progress, "connection"))
    stop("'progress' should be NULL or a connection.", call. = FALSE)
  if (!is.null(progress) && !isOpen(progress, "w"))
    stop("The 'progress' connection should be open for writing.", call. = FALSE)
  prefix <- sub("\\.pgen$", "", path.expand(prefix))
  files <- paste0(prefix, c(".pgen", ".pvar", ".psam"))
  missing <- files[!file.exists(files)]
  if (length(missing))
    stop(sprintf("Cannot find %s.", paste0("'", missing, "'", collapse = ", ")), call. = FALSE)
  container <- path.expand(container)
  if (same_path(container) %in% same_path(files))
    stop(sprintf("'%s' is one of the files of the fileset it would be imported from.",
                 container), call. = FALSE)
  if (!dir.exists(dirname(container)))
    stop(sprintf("The directory of '%s' does not exist.", container), call. = FALSE)
  if (file.exists(container) && !isTRUE(overwrite))
    stop(sprintf("'%s' exists already; use overwrite = TRUE to replace it.", container),
         call. = FALSE)

  samples <- read_psam(files[3])
  variants <- read_pvar(files[2])
  # pgenlibr trusts the file's structure: check what can be checked cheaply first.
  allele_counts <- nchar(gsub("[^,]", "", variants$allele)) + 1L
  problem <- .Call(korvane_pgen_check, files[1], nrow(variants), length(samples), allele_counts)
  if (!is.null(problem)) stop(sprintf("'%s' %s.", files[1], problem), call. = FALSE)
  with_memory_message <- function(expr) withCallingHandlers(expr, error = function(e) {
    if (grepl("bad_alloc|cannot allocate", conditionMessage(e), ignore.case = TRUE))
      stop(sprintf("Cannot allocate the memory to read %d samples of '%s' (at least %s).",
                   length(samples), files[1], format_bytes(7 * length(samples))), call. = FALSE)
  })
  pvar <- pgenlibr::NewPvar(files[2])
  on.exit(pgenlibr::ClosePvar(pvar))
  pgen <- with_memory_message(pgenlibr::NewPgen(files[1], pvar = pvar))
  on.exit(pgenlibr::ClosePgen(pgen), add = TRUE, after = FALSE)
  if (pgenlibr::GetRawSampleCt(pgen) != length(samples))
    stop(sprintf("'%s' lists %d samples, but '%s' has %d.", files[3], length(samples),
                 files[1], pgenlibr::GetRawSampleCt(pgen)), call. = FALSE)
  variant_ct <- pgenlibr::GetVariantCt(pgen)
  if (variant_ct != nrow(variants))
    stop(sprintf("'%s' lists %d variants, but '%s' has %d.", files[2], nrow(variants),
                 files[1], variant_ct), call. = FALSE)
  range <- import_range(start, count, variant_ct)
  variants <- variants[range$first - 1L + seq_len(range$count), , drop = FALSE]

  # The calls read one variant into `dosage` in place; the native loop sets
  # `variant` and `allele` before each evaluation. Fresh vectors, so that writing
  # into them touches nothing else.
  env <- new.env(parent = baseenv())
  env$pvar <- pvar
  env$pgen <- pgen
  env$dosage <- with_memory_message(pgenlibr::IntBuf(pgen))
  env$variant <- integer(1)
  env$allele <- integer(1)
  # The readers sit in the environment too: a `pgenlibr::` lookup on every
  # evaluation would cost as much as a fair part of the import's own work.
  env$GetAlleleCt <- pgenlibr::GetAlleleCt
  env$ReadHardcalls <- pgenlibr::ReadHardcalls
  nallele_call <- quote(GetAlleleCt(pvar, variant))
  read_call <- quote(ReadHardcalls(pgen, dosage, variant, allele_num = allele))

  # The container is written under a name of its own next to the target and takes
  # the target's name only once complete, so a failed or interrupted import leaves
  # no half-written container, and an old one is replaced only by a whole new one.
  partial <- tempfile(paste0(".", basename(container), "."), tmpdir = dirname(container),
                      fileext = ".part")
  file <- arxlib::arx_create(partial)
  open <- TRUE
  finished <- FALSE
  clean_up <- function() {
    if (open) {
      open <<- FALSE
      try(arxlib::arx_close(file), silent = TRUE)
    }
    if (!finished) unlink(partial)
  }
  on.exit(clean_up(), add = TRUE, after = FALSE)
  failed <- function(message)
    stop(sprintf("The import into '%s' failed: %s", container, message), call. = FALSE)
  tryCatch({
    add_annotation(file, "sample.id", "string", samples)
    add_annotation(file, "variant.id", "string", variants$id)
    add_annotation(file, "chromosome", "string", variants$chrom)
    add_annotation(file, "position", "int32", variants$pos)
    add_annotation(file, "allele", "string", variants$allele)
    # Expected lengths size the nodes' chunks (a variant has one plane or more).
    calls <- as.numeric(length(samples)) * range$count
    arxlib::arx_add_node(file, "genotype/data", "bit2", length = 2 * calls)
    arxlib::arx_add_node(file, "genotype/@data", "uint8", length = range$count)
    arxlib::arx_add_node(file, "phase/data", "bit1", length = calls)
    .Call(KRV_PGEN_Geno_Import, read_call, nallele_call, env$dosage, env$variant, env$allele,
          NULL, env, arxlib::arx_root(file), range$first, range$count, progress,
          isTRUE(verbose))
    open <- FALSE
    arxlib::arx_close(file)
  }, error = function(e) {
    message <- conditionMessage(e)
    variant <- env$variant[1L]
    if (identical(message, "User interrupts!")) {
      clean_up()
      resignal_interrupt()
    }
    if (identical(message, "PLINK2 does not support > 127 alleles at a site."))
      failed(sprintf("variant %d ('%s') has %d alleles. %s", variant,
                     variants$id[variant - range$first + 1L],
                     pgenlibr::GetAlleleCt(pvar, variant), message))
    if (variant > 0L && is_source_error(e))
      failed(sprintf("cannot read variant %d of '%s': %s", variant, files[1], message))
    failed(message)
  })
  if (!file.rename(partial, container))
    stop(sprintf("Cannot move the imported container from '%s' to '%s'.", partial, container),
         call. = FALSE)
  finished <- TRUE
  invisible(container)
}

# A path made comparable with others: absolute, with links resolved, also for a
# file that does not exist yet.
same_path <- function(path) {
  file.path(normalizePath(dirname(path), mustWork = FALSE), basename(path))
}

format_bytes <- function(bytes) format(structure(bytes, class = "object_size"), units = "auto")

# An error raised by one of pgenlibr's readers, called from the import's calls.
is_source_error <- function(e) {
  call <- conditionCall(e)
  is.call(call) && is.symbol(call[[1L]]) &&
    as.character(call[[1L]]) %in% c("ReadHardcalls", "GetAlleleCt") ||
    !inherits(e, "simpleError")
}

# The native loop reports a user interrupt as an error; a caller must see it as
# the interrupt it is, so that try() in a batch loop does not swallow it. As R
# does: signal the condition, and without a handler return to the top level.
resignal_interrupt <- function() {
  signalCondition(structure(list(message = "", call = NULL),
                            class = c("interrupt", "condition")))
  invokeRestart("abort")
}

#' Show a job number on progress lines
#'
#' When several imports run as parts of one larger job, every progress line can
#' carry the job number in parentheses, as in `"[====>....]  40% (2/5), ETC: 1.5m"`.
#'
#' @param job Number of the current job.
#' @param jobs Number of jobs; 0 (or `NA`) hides the pair again.
#' @return `NULL`, invisibly.
#' @export
set_job_status <- function(job, jobs) {
  for (x in list(job, jobs))
    if (!(is.numeric(x) || identical(x, NA)) || length(x) != 1L || (!is.na(x) && x != round(x)))
      stop("'job' and 'jobs' should be single whole numbers.", call. = FALSE)
  invisible(.Call(KRV_SetJobStatus, as.integer(job), as.integer(jobs)))
}

import_range <- function(start, count, variant_ct) {
  if (!is.numeric(start) || length(start) != 1L || is.na(start) || start != round(start) ||
      start < 1 || start > max(variant_ct, 1))
    stop(sprintf("'start' should be a whole number from 1 to %d.", max(variant_ct, 1L)),
         call. = FALSE)
  left <- variant_ct - start + 1
  if (length(count) != 1L || is.na(count)) count <- left
  if (!is.numeric(count) || count != round(count) || count < 0 || count > left)
    stop(sprintf("'count' should be NA or a whole number from 0 to %d.", left), call. = FALSE)
  list(first = as.integer(start), count = as.integer(count))
}

add_annotation <- function(file, path, type, values) {
  arxlib::arx_add_node(file, path, type, length = length(values))
  if (length(values)) arxlib::arx_append(file, path, values)
}

# Lines of a PLINK text file up to and including its header line (the first line
# not starting with "##"); the header is NA for a file without one.
read_header <- function(path) {
  con <- file(path, "r")
  on.exit(close(con))
  skipped <- 0L
  repeat {
    line <- readLines(con, n = 1L)
    if (!length(line)) return(list(columns = NA, skip = skipped))
    if (!startsWith(line, "##")) break
    skipped <- skipped + 1L
  }
  if (!startsWith(line, "#")) return(list(columns = NA, skip = skipped))
  list(columns = strsplit(sub("^#", "", line), "[ \t]+")[[1]], skip = skipped + 1L)
}

read_columns <- function(path, skip) {
  utils::read.table(path, skip = skip, header = FALSE, sep = "", quote = "",
                    comment.char = "", colClasses = "character", na.strings = character(),
                    blank.lines.skip = TRUE)
}

# Sample IDs: the IID column, or the second column of a headerless (.fam-like) file.
read_psam <- function(path) {
  header <- read_header(path)
  body <- read_columns(path, header$skip)
  if (!nrow(body)) return(character())
  column <- if (anyNA(header$columns)) 2L else match("IID", header$columns)
  if (is.na(column) || column > ncol(body))
    stop(sprintf("'%s' has no IID column.", path), call. = FALSE)
  body[[column]]
}

# Variant IDs, chromosomes, positions and "REF,ALT1,..." alleles.
read_pvar <- function(path) {
  header <- read_header(path)
  body <- read_columns(path, header$skip)
  columns <- if (anyNA(header$columns)) {
    # Headerless .bim layout: CHROM ID CM POS ALT REF.
    c(CHROM = 1L, ID = 2L, POS = 4L, ALT = 5L, REF = 6L)
  } else {
    stats::setNames(match(c("CHROM", "ID", "POS", "ALT", "REF"), header$columns),
                    c("CHROM", "ID", "POS", "ALT", "REF"))
  }
  if (anyNA(columns) || (nrow(body) && max(columns) > ncol(body)))
    stop(sprintf("'%s' lacks one of the columns CHROM, ID, POS, REF and ALT.", path),
         call. = FALSE)
  column <- function(name) if (nrow(body)) body[[columns[[name]]]] else character()
  alt <- column("ALT")
  data.frame(chrom = column("CHROM"), id = column("ID"), pos = as.integer(column("POS")),
             allele = ifelse(alt == ".", column("REF"), paste(column("REF"), alt, sep = ",")),
             stringsAsFactors = FALSE)
}
