# Which calls are haploid: PLINK 2 stores the calls of males on X outside the
# pseudo-autosomal regions, and every sample's calls on Y and MT, as homozygous
# and prints them haploid. The rule is a kind per variant (0 diploid, 1 haploid
# for males, 2 haploid for everyone) and a male flag per sample, applied
# natively as the blocks are converted.

# Last position of PAR1 and first position of PAR2 on X, as PLINK 2's
# --split-par places them.
par_bounds <- list(hg18 = c(2709521, 154584237), hg19 = c(2699520, 154931044),
                   hg38 = c(2781479, 155701383))
build_names <- c(hg18 = "hg18", b36 = "hg18", ncbi36 = "hg18", hg19 = "hg19", b37 = "hg19",
                 grch37 = "hg19", hg38 = "hg38", b38 = "hg38", grch38 = "hg38", none = "none")

# The haploid rule of a write: list(flag, rule), `flag` the whole-write switch
# (every half-missing call haploid), `rule` NULL or list(kinds, males) for the
# native converters.
haploid_rule <- function(haploid, build, samples, chrom, pos) {
  if (is.null(haploid)) haploid <- if ("SEX" %in% names(samples)) "auto" else FALSE
  if (isTRUE(haploid) || isFALSE(haploid)) return(list(flag = haploid, rule = NULL))
  if (!identical(haploid, "auto"))
    abort_input("'haploid' should be \"auto\", TRUE or FALSE.")
  males <- if ("SEX" %in% names(samples)) samples$SEX %in% 1L else logical(nrow(samples))
  key <- by_distinct(chrom, chromosome_key)
  kinds <- ifelse(key %in% c("#24", "#26"), 2L, 0L)
  on_x <- key == "#23"
  if (any(on_x) && any(males)) {
    bounds <- par_bounds[[build_name(build)]]
    x_pos <- as.numeric(pos[on_x])
    outside_par <- on_x
    if (!is.null(bounds)) outside_par[on_x] <- x_pos > bounds[1L] & x_pos < bounds[2L]
    kinds[outside_par] <- 1L
  }
  if (all(kinds == 0L)) return(list(flag = FALSE, rule = NULL))
  list(flag = FALSE, rule = list(as.integer(kinds), males))
}

build_name <- function(build) {
  known <- "\"hg19\" (GRCh37), \"hg38\" (GRCh38), \"hg18\" or \"none\" (no pseudo-autosomal region)"
  if (is.null(build))
    abort_input(sprintf(paste("'build' should name the genome build, so that the male calls on X",
                                            "outside the pseudo-autosomal regions are written haploid: %s; or",
                                            "haploid = FALSE."), known))
  name <- if (is.character(build) && length(build) == 1L && !is.na(build))
    build_names[tolower(build)] else NA
  if (is.na(name)) abort_input(sprintf("'build' should be one of %s.", known))
  unname(name)
}

# One warning for the half-missing calls (one allele NA) written as missing.
warn_half_calls <- function(count) {
  if (count == 0) return(invisible())
  message <- sprintf(paste("%.0f call%s with one missing allele %s written as missing: such a",
                           "call is kept only where it is haploid (haploid = \"auto\" with the",
                           "sample's SEX, or haploid = TRUE)."),
                     count, if (count == 1) "" else "s", if (count == 1) "was" else "were")
  warning(structure(class = c("korvane_half_call_warning", "warning", "condition"),
                    list(message = message, call = NULL, count = count)))
}
