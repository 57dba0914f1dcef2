#' Import PGEN genotypes into an ARX container
#'
#' Reads a PLINK 2 or PLINK 1 fileset and writes a new ARX
#' container: the sample and variant tables, and the genotypes of every variant
#' (or of a range of variants) as 2-bit planes of allele indices, with phase.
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
#'     may carry one filler plane so that the planes end on a whole byte. An unphased
#'     call lists its alternate alleles first (the smaller first), then the reference
#'     allele; a phased one is in haplotype order.}
#'   \item{`genotype/@data`}{the number of planes of each variant.}
#'   \item{`phase/data`}{one phase flag per sample and variant, stored as a bit:
#'     1 where a heterozygous call is phased, its indices then in haplotype order.
#'     All 0 for a fileset without phase.}
#'   \item{`phase/@stored`}{present (holding 1) where the fileset stores phase.}
#'   \item{`dosage/@count`, `dosage/carrier`, `dosage/data`}{where the fileset
#'     stores ALT dosages (imputed data): per variant the number of samples with
#'     a stored dosage; for each variant with any, one flag per sample (1: the
#'     sample has a dosage) and the dosages of those samples in sample order as
#'     16-bit units of 1/16384, two bytes each, least significant first. The
#'     hardcalls stay in the planes; phased dosages are kept unphased, with a
#'     warning naming how many variants have them.}
#'   \item{`sample.family`, `sample.father`, `sample.mother`, `sample.sex`}{the
#'     `FID`, `PAT`, `MAT` and `SEX` columns, as text, where the table has them.}
#'   \item{`phenotype/@name`, `phenotype/1`, ...}{the phenotype columns' names
#'     and values, as text.}
#'   \item{`variant.qual`, `variant.filter`, `variant.info`, `variant.cm`}{the
#'     `QUAL`, `FILTER`, `INFO` and `CM` columns, as text, where present.}
#'   \item{`variant.column/@name`, `variant.column/1`, ...}{the other columns
#'     of the `.pvar`, as text; `phenotype/@type` and `variant.column/@type`
#'     hold the R types of those columns and of the phenotypes.}
#'   \item{`variant.header`}{the `##` lines of the `.pvar`.}
#'   \item{`variant.range`}{the first imported variant of the source (counting
#'     from 1), the number imported and the source's number of variants:
#'     [read_container()] reads the containers of split jobs together by it.}
#' }
#'
#' An import that fails names the container in its error and leaves no
#' container behind: the partial file is removed, and an existing container of
#' that name stays as it was. The container stores at most 127 alleles per
#' variant: a variant of more is refused, naming it.
#'
#' Phase is stored for every variant, those with more than two alleles included.
#' A damaged genotype file is refused (an error of class
#' `korvane_damaged_source_error` naming the file, the variant and what is wrong)
#' and leaves no container.
#'
#' @param prefix Path of the fileset without extension: a PLINK 2 fileset
#'   (`.pgen`, `.pvar` or `.pvar.zst`, `.psam`) or a PLINK 1 one (`.bed`,
#'   `.bim`, `.fam`); a path ending in `.pgen` or `.bed` names the fileset of
#'   that file.
#' @param container Path of the container file to create.
#' @param start First variant to import, counting from 1.
#' @param count Number of variants to import; `NA` imports every variant from
#'   `start` on.
#' @param verbose The older name of `progress = TRUE`/`FALSE`, its default.
#' @param progress `TRUE` to show the progress bar on the console, `FALSE` for
#'   none, or a connection open for writing that receives the progress lines
#'   (as for [write_pgen()] and [pgen_export()]). `NULL` is `FALSE`.
#' @param overwrite Whether an existing `container` file may be replaced. The new
#'   container is written under a temporary name next to it and replaces it only
#'   once complete; a failed or interrupted import leaves no container behind.
#' @return The path of the container, invisibly.
#' @seealso [set_job_status()] to show a job number on the progress lines.
#' @export
pgen_import <- function(prefix, container, start = 1, count = NA, verbose = interactive(),
                        progress = verbose, overwrite = FALSE) {
  target <- check_import_arguments(prefix, container, progress)
  files <- source_fileset_paths(prefix)
  container <- import_target(container, files, overwrite)
  source <- read_source_tables(files)
  n_samples <- nrow(source$samples)
  variant_ct <- nrow(source$variants)
  if (files$plink1) check_genotype_file(files, n_samples, variant_ct)
  reader <- open_source_reader(files, source)
  on.exit(.Call(korvane_pgen_close, reader))
  range <- import_range(start, count, variant_ct)
  rows <- range$first - 1L + seq_len(range$count)
  variant_table <- source$variants[rows, , drop = FALSE]
  allele_counts <- source$allele_counts[rows]
  tracks <- .Call(korvane_pgen_tracks, reader)
  phased <- range$count > 0L && tracks[["phase"]]
  dosages <- range$count > 0L && tracks[["dosage"]]
  if (range$count > 0L && tracks[["phased_dosage"]]) {
    lost <- .Call(korvane_pgen_skip_phased_dosages, reader, range$first, range$count)
    if (lost > 0L)
      warning(sprintf(paste("%d %s of '%s' %s phased dosages; the container keeps",
                            "their dosages unphased."), lost, ngettext(lost, "variant", "variants"),
                      files$genotypes, ngettext(lost, "stores", "store")), call. = FALSE)
  }
  env <- import_environment(reader, n_samples)

  write_container(container, function(file) {
    store_tables(file, source$samples, variant_table)
    add_annotation(file, "variant.range", "int32", c(range$first, range$count, variant_ct))
    add_genotype_nodes(file, n_samples, range$count)
    if (phased) {
      add_annotation(file, "phase/@stored", "uint8", 1L)
      import_phased(file, reader, range, allele_counts, env, target$connection, target$console)
    } else {
      call_routine(
        .Call(KRV_PGEN_Geno_Import, env$read_call, env$nallele_call, env$dosage, env$variant,
              env$allele, NULL, env, arxlib::arx_root(file), range$first, range$count,
              target$connection, target$console))
    }
    if (dosages)
      import_dosages(file, reader, range, n_samples, env, target$connection, target$console)
  }, function(e, clean_up) {
    stop_import_failure(e, clean_up, container, source$allele_counts, env$variant[1L],
                        variant_table$ID, range$first)
  })
  invisible(container)
}

# Returns where the progress lines go (progress_target()).
check_import_arguments <- function(prefix, container, progress) {
  if (!is.character(prefix) || length(prefix) != 1L || is.na(prefix) || !nzchar(prefix))
    abort_input("'prefix' should be the path of a PLINK 2 fileset, without extension.")
  if (!is.character(container) || length(container) != 1L || is.na(container) ||
      !nzchar(container))
    abort_input("'container' should be a single file path.")
  progress_target(if (is.null(progress)) FALSE else progress)
}

# The container's path, once it is known not to be a file of the source, to have a
# directory, and to replace a file only with `overwrite`.
import_target <- function(container, files, overwrite) {
  container <- path.expand(container)
  if (absolute_path(container) %in% absolute_path(unlist(files[1:3])))
    abort_input(sprintf("'%s' is one of the files of the fileset it would be imported from.",
                                             container))
  if (!dir.exists(dirname(container)))
    abort_input(sprintf("The directory of '%s' does not exist.", container))
  if (file.exists(container) && !isTRUE(overwrite))
    abort_file_exists(sprintf("'%s' exists already; use overwrite = TRUE to replace it.",
                              container))
  container
}

# The environment the import's calls run in: `read_call` reads one variant's
# copies of one allele into `dosage` in place, `nallele_call` gives its allele
# count from the variant table; the native loop sets `variant` and `allele` before
# each evaluation. Each call holds `.Call` itself, the registered routine of our
# reader and one list of the reader and those vectors themselves (not their
# names), so that evaluating it looks up no name and allocates only R's argument
# list. Fresh vectors, so that writing into them touches nothing else; the list
# holds the very vectors the native loop is given.
import_environment <- function(reader, n_samples) {
  env <- new.env(parent = baseenv())
  env$dosage <- integer(n_samples)
  env$variant <- integer(1)
  env$allele <- integer(1)
  env$state <- list(reader, env$dosage, env$variant, env$allele, integer(1))
  env$nallele_call <- as.call(list(.Call, korvane_pgen_allele_count, env$state))
  env$read_call <- as.call(list(.Call, korvane_pgen_read_copies, env$state))
  env
}

# Runs write(file) on a new container written under a name of its own next to
# `container`, which it takes only once complete: a failed or interrupted import
# leaves no half-written container, and an old one is replaced only by a whole new
# one. An error goes to failure(e, clean_up); clean_up() closes and removes the
# partial file.
write_container <- function(container, write, failure) {
  # Neither a temporary name too long for R nor a file the container library
  # cannot create is the caller's data: both are failures of the file system.
  cannot_create <- function(e) {
    reason <- sub("^.*: ", "", conditionMessage(e))
    abort_file_system(sprintf("Cannot create the container '%s' (%s).", container, reason), reason)
  }
  partial <- tryCatch(tempfile(paste0(".", basename(container), "."), tmpdir = dirname(container),
                               fileext = ".part"), error = cannot_create)
  file <- tryCatch(arxlib::arx_create(partial), error = cannot_create)
  open <- TRUE
  finished <- FALSE
  clean_up <- function() {
    if (open) {
      open <<- FALSE
      try(arxlib::arx_close(file), silent = TRUE)
    }
    if (!finished) unlink(partial)
  }
  on.exit(clean_up())
  tryCatch({
    write(file)
    open <- FALSE
    arxlib::arx_close(file)
  }, interrupt = function(i) {
    clean_up()
    raise_interrupt()
  }, error = function(e) failure(e, clean_up))
  if (!file.rename(partial, container))
    abort_file_system(sprintf("Cannot move the imported container from '%s' to '%s'.", partial,
                              container))
  finished <- TRUE
}

# The error of a failed import, naming the container and, where it is known, the
# variant (`variant`, position in the file, with `allele_counts` of every variant
# of the file; `ids` of the variants from `first` on).
stop_import_failure <- function(e, clean_up, container, allele_counts, variant, ids, first) {
  failed <- function(message, kind = condition_kind(e))
    abort_like(e, sprintf("The import into '%s' failed: %s", container, message), kind)
  message <- conditionMessage(e)
  alleles <- if (variant > 0L) allele_counts[variant] else 0L
  if (inherits(e, "korvane_input_error") && alleles > 127L)
    failed(sprintf(paste("variant %d ('%s') has %d alleles; the container stores at most 127",
                         "alleles per variant (PLINK 2 and write_pgen() take up to 255)."),
                   variant, ids[variant - first + 1L], alleles))
  # A damaged source keeps its class; the reader's message names the file and the variant.
  failed(message)
}

# The calls of a fileset with phase, a block of variants at a time, with their
# phase (first allele on the first haplotype), multiallelic variants included, read
# and appended natively in the layout of the unphased import.
import_phased <- function(file, reader, range, allele_counts, env, progress, verbose) {
  too_many <- which(allele_counts > 127L)
  if (length(too_many)) {
    env$variant[1L] <- range$first - 1L + too_many[1L]
    abort_input(too_many_alleles)
  }
  n <- length(env$dosage)
  # About 2^20 allele slots a block: the progress moves a few hundred times at most.
  block <- min(range$count, max(1L, as.integer(2^20 %/% (2 * n))))
  root <- arxlib::arx_root(file)
  reporter <- .Call(korvane_progress_start, range$count, progress, verbose)
  plane_total <- 0
  for (first in seq(1L, range$count, by = block)) {
    last <- min(first + block - 1L, range$count)
    env$variant[1L] <- range$first - 1L + first
    plane_total <- plane_total +
      .Call(korvane_append_container_calls, root, reader, env$variant[1L], last - first + 1L,
            if (last == range$count) plane_total else -1)
    .Call(korvane_progress_forward, reporter, last - first + 1L)
  }
}

# The dosage tracks of an imputed fileset, a block of variants at a time, read
# through the reader and appended natively to the dosage nodes (see
# stored_dosage_counts()), with a progress bar of its own after the calls'.
import_dosages <- function(file, reader, range, n_samples, env, progress, verbose) {
  arxlib::arx_add_node(file, "dosage/carrier", "bit1")
  arxlib::arx_add_node(file, "dosage/data", "uint8")
  root <- arxlib::arx_root(file)
  block <- min(range$count, max(1L, as.integer(2^20 %/% n_samples)))
  counts <- integer(range$count)
  reporter <- .Call(korvane_progress_start, range$count, progress, verbose)
  for (first in seq(1L, range$count, by = block)) {
    last <- min(first + block - 1L, range$count)
    env$variant[1L] <- range$first - 1L + first
    counts[first:last] <- .Call(korvane_append_container_dosages, root, reader,
                                range$first - 1L + first, last - first + 1L)
    .Call(korvane_progress_forward, reporter, last - first + 1L)
  }
  add_annotation(file, "dosage/@count", "int32", counts)
}

# The import routine's refusal of a variant of more alleles than the container's
# planes hold.
too_many_alleles <- "PLINK2 does not support > 127 alleles at a site."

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
      abort_input("'job' and 'jobs' should be single whole numbers.")
  invisible(.Call(KRV_SetJobStatus, as.integer(job), as.integer(jobs)))
}

import_range <- function(start, count, variant_ct) {
  if (!is.numeric(start) || length(start) != 1L || is.na(start) || start != round(start) ||
      start < 1 || start > max(variant_ct, 1))
    abort_input(sprintf("'start' should be a whole number from 1 to %d.", max(variant_ct, 1L)))
  left <- variant_ct - start + 1
  if (length(count) != 1L || is.na(count)) count <- left
  if (!is.numeric(count) || count != round(count) || count < 0 || count > left)
    abort_input(sprintf("'count' should be NA or a whole number from 0 to %d.", left))
  list(first = as.integer(start), count = as.integer(count))
}
