# Selection of samples by index, IID, "FID_IID" or a table of FID and IID, and
# the sample and variant names the readers give their results.

# Row numbers of the samples that `selection` names in a sample table of IIDs
# and, where the table has them, FIDs; NULL for every sample. A fileset without
# FIDs has every sample in family "0", as PLINK 1 writes an unknown family.
selected_samples <- function(selection, iids, fids, file) {
  if (is.factor(selection)) selection <- as.character(selection)
  if (is.null(selection) || is.numeric(selection))
    return(selected_rows(selection, length(iids), "samples", "IID", file))
  fids <- if (is.null(fids)) rep("0", length(iids)) else as.character(fids)
  keys <- paste(fids, iids, sep = "\r")
  if (is.data.frame(selection)) {
    if (!all(c("FID", "IID") %in% names(selection)))
      abort_input("A data frame given as 'samples' should have the columns FID and IID.")
    wanted_fid <- id_text(selection[["FID"]], "FID")
    wanted_iid <- id_text(selection[["IID"]], "IID")
    if (!length(wanted_iid)) abort_input("'samples' selects nothing.")
    rows <- match(paste(wanted_fid, wanted_iid, sep = "\r"), keys)
    unknown <- which(is.na(rows))
    if (length(unknown))
      abort_input(sprintf("FID '%s' IID '%s' is not in '%s'.", wanted_fid[unknown[1L]],
                          wanted_iid[unknown[1L]], file))
    repeated <- which(keys[rows] %in% keys[duplicated(keys)])
    if (length(repeated))
      abort_input(sprintf("FID '%s' IID '%s' occurs more than once in '%s'; select by index instead.",
                          wanted_fid[repeated[1L]], wanted_iid[repeated[1L]], file))
  } else if (is.character(selection)) {
    if (!length(selection)) abort_input("'samples' selects nothing.")
    rows <- match(selection, iids)
    shown <- paste(fids, iids, sep = "_")
    by_shown <- is.na(rows)
    rows[by_shown] <- match(selection[by_shown], shown)
    repeated <- ifelse(by_shown, selection %in% shown[duplicated(shown)],
                       selection %in% iids[duplicated(iids)])
    refused <- which(is.na(rows) | repeated)
    if (length(refused)) refuse_sample_name(selection[refused[1L]], iids, fids, file)
  } else {
    abort_input("'samples' should be NULL, indices, IIDs, \"FID_IID\" strings or a data frame of FID and IID.")
  }
  if (anyDuplicated(rows))
    abort_input(sprintf("'samples' selects row %d more than once.", rows[anyDuplicated(rows)]))
  rows
}

# Says why `name` names no one sample: an IID is taken where it is in one family
# only, else "FID_IID" as PLINK 2 prints a sample.
refuse_sample_name <- function(name, iids, fids, file) {
  rows <- which(iids == name)
  if (length(rows) > 1L) {
    families <- unique(fids[rows])
    if (length(families) == 1L)
      abort_input(sprintf("IID '%s' occurs more than once in '%s'; select by index instead.",
                          name, file))
    abort_input(sprintf(paste("IID '%s' occurs in families %s of '%s'; select by FID and IID",
                              "(\"FID_IID\" or a data frame of FID and IID)."),
                        name, paste0("'", families, "'", collapse = ", "), file))
  }
  rows <- which(paste(fids, iids, sep = "_") == name)
  if (length(rows) > 1L)
    abort_input(sprintf("'%s' names %d samples of '%s' (as FID_IID); select by index instead.",
                        name, length(rows), file))
  abort_input(sprintf("IID '%s' is not in '%s'.", name, file))
}

# The names of the samples of a result: their IIDs, or "FID_IID" for all of them
# where an IID occurs in more than one family among them.
sample_names <- function(samples) {
  iids <- as.character(samples$IID)
  if (is.null(samples$FID) || !anyDuplicated(iids)) return(iids)
  paste(samples$FID, iids, sep = "_")
}

# dimnames of a result: `list(NULL, samples, variants)` for allele pairs, else
# `list(samples, variants)`. Variant IDs are kept as the file has them, "."
# and repeated IDs included.
result_dimnames <- function(samples, variants, pairs) {
  names <- list(sample_names(samples), as.character(variants$ID))
  if (pairs) c(list(NULL), names) else names
}
