# The sample and variant tables of a fileset: checks of what the user hands over,
# the canonical tables (columns named as in the .psam and .pvar headers, upper
# case) and the text lines of the two files. Everything PLINK 2 would refuse or
# silently misread when it opens the fileset is refused here, before any file
# is written.

# The .psam columns (psam_id_columns, psam_columns) are those of table_io.R.
pvar_required <- c("CHROM", "POS", "ID", "REF", "ALT")
pvar_optional <- c("QUAL", "FILTER", "INFO", "CM")

# Column names matched to the canonical ones whatever their case; other names
# are kept as given. Returns the canonical names, with the given ones as names.
canonical_columns <- function(given, known, what) {
  bad <- which(!validUTF8(given) | grepl("[\001-\037]", given, useBytes = TRUE))
  if (length(bad))
    stop(korvane_condition("input", sprintf(paste(
      "The name of column %d of '%s' holds bytes that are not UTF-8 text, or control",
      "characters."), bad[1L], what), column = bad[1L]))
  upper <- toupper(given)
  canonical <- ifelse(upper %in% known, upper, given)
  twice <- canonical[duplicated(canonical)]
  if (length(twice))
    abort_input(sprintf("'%s' has more than one column '%s'.", what, twice[1L]))
  stats::setNames(canonical, given)
}

# A column as the text of its fields; whole numbers in full ("100000", never "1e+05").
field_text <- function(x) {
  if (!is.double(x)) return(as.character(x))
  whole <- is.finite(x) & x == round(x) & abs(x) < 2^53
  text <- as.character(x)
  text[whole] <- sprintf("%.0f", x[whole])
  text
}

# A data.table or tibble as the plain data frame it holds (its columns shared,
# not copied), so that selecting columns by name means what it means for a data
# frame; the "header" attribute of a variant table stays.
plain_data_frame <- function(x) {
  if (!is.data.frame(x) || identical(class(x), "data.frame")) return(x)
  header <- attr(x, "header")
  rows <- nrow(x)
  x <- structure(unclass(x)[seq_along(x)], names = names(x), row.names = .set_row_names(rows),
                 class = "data.frame")
  if (!is.null(header)) attr(x, "header") <- header
  x
}

# Fields written as one token of a tab-separated line. Most fields are ASCII without
# white space: one scan of the bytes finds the others, whose white space the locale
# then decides.
bad_token <- function(x) {
  space <- grepl("[\\t-\\r \\x80-\\xff]", x, perl = TRUE, useBytes = TRUE)
  space[space] <- grepl("[[:space:]]", x[space])
  is.na(x) | !nzchar(x) | space
}

# PLINK 2's limit on variant and sample IDs: "Variant names are limited to 16000
# characters" (counted in bytes).
max_id_bytes <- 16000L

# The text as PLINK 2 files hold it, UTF-8: strings R marks as latin1 are
# converted (other bytes are not guessed at). Refuses text PLINK 2 would refuse
# or misread, before the other checks (which assume valid text): bytes that are
# not UTF-8, control characters other than white space (PLINK 2 ends a field at
# them: it reads "a\001b" as "a") and, with `max_bytes`, an ID longer than
# PLINK 2 takes. The message names the column and the row (`row_name` and its
# number); the value is not shown, as it may not be printable.
check_text <- function(x, column, table, row_name, max_bytes = NULL,
                       place = sprintf("Column '%s' of '%s'", column, table)) {
  if (!is.character(x)) return(invisible(x))
  refuse <- function(row, what)
    stop(korvane_condition("input", sprintf("%s, %s %d: %s.", place, row_name, row, what),
                           row = row, column = column))
  # A column of few distinct values (CHROM, REF) is checked by them; only a bad one
  # needs the row, from the whole column.
  distinct <- unique(x)
  if (length(distinct) < length(x) && text_is_valid(distinct, max_bytes)) return(invisible(x))
  given <- !is.na(x)
  bad <- which(given & !validUTF8(x))
  latin1 <- bad[Encoding(x[bad]) == "latin1"]
  if (length(latin1)) {
    x[latin1] <- enc2utf8(x[latin1])
    bad <- setdiff(bad, latin1)
  }
  if (length(bad))
    refuse(bad[1L], "the field holds bytes that are not UTF-8 text, which PLINK 2 files hold")
  bad <- which(given & grepl(control_characters, x, perl = TRUE, useBytes = TRUE))
  if (length(bad)) {
    code <- utf8ToInt(regmatches(x[bad[1L]], regexpr("[\001-\010\016-\037]", x[bad[1L]],
                                                     useBytes = TRUE)))
    refuse(bad[1L], sprintf(paste("the field holds the control character 0x%02X, at which",
                                  "PLINK 2 ends the field"), code))
  }
  if (!is.null(max_bytes)) {
    bytes <- nchar(x, type = "bytes")
    bad <- which(given & bytes > max_bytes)
    if (length(bad))
      refuse(bad[1L], sprintf("the ID is %d bytes long, but PLINK 2 takes IDs of at most %d",
                              bytes[bad[1L]], max_bytes))
  }
  invisible(x)
}

# The control characters (other than white space) at which PLINK 2 ends a field.
control_characters <- "[\001-\010\016-\037]"

# Whether check_text() passes every value of x.
text_is_valid <- function(x, max_bytes = NULL) {
  given <- !is.na(x)
  all(validUTF8(x[given])) && !any(grepl(control_characters, x[given], perl = TRUE, useBytes = TRUE)) &&
    (is.null(max_bytes) || all(nchar(x[given], type = "bytes") <= max_bytes))
}

# f(x) for a vectorised f computed once per distinct value: a column such as CHROM,
# REF or ALT holds few of them.
by_distinct <- function(x, f) {
  distinct <- unique(x)
  if (length(distinct) == length(x)) return(f(x))
  f(distinct)[match(x, distinct)]
}

# The sample table: a character vector of IIDs, or a data frame with IID and
# optionally FID, PAT, MAT, SEX and phenotype columns (names in any case for the
# known ones). Returns the canonical data frame: FID (when given), IID, PAT and
# MAT (when either is given, "0" for unknown), SEX (when given: 1 male, 2 female,
# NA unknown) and the phenotypes as given, in that order.
check_sample_ids <- function(samples, n_samples) {
  if (is.factor(samples)) samples <- as.character(samples)
  samples <- plain_data_frame(samples)
  shape <- sprintf(paste("'samples' should be a character vector of %d sample IDs, one per",
                         "sample, or a data frame of %d rows with an IID column."),
                   n_samples, n_samples)
  if (is.numeric(samples) && is.null(dim(samples))) samples <- id_text(samples, "IID")
  if (is.character(samples) && is.null(dim(samples))) {
    if (length(samples) != n_samples) abort_input(shape)
    samples <- data.frame(IID = samples, stringsAsFactors = FALSE)
  }
  if (!is.data.frame(samples) || nrow(samples) != n_samples) abort_input(shape)
  names(samples) <- canonical_columns(names(samples), psam_columns, "samples")
  if (!"IID" %in% names(samples)) abort_input(shape)
  if ("SID" %in% names(samples))
    abort_input("Column 'SID' of 'samples' is not supported; identify samples by FID and IID.")

  id_columns <- intersect(psam_id_columns, names(samples))
  ids <- stats::setNames(lapply(id_columns, function(column) id_text(samples[[column]], column)),
                         id_columns)
  for (column in names(ids))
    ids[[column]] <- check_text(ids[[column]], column, "samples", "sample", max_id_bytes)
  for (parent in intersect(c("PAT", "MAT"), names(ids)))
    ids[[parent]][is.na(ids[[parent]])] <- "0"
  for (column in names(ids)) {
    bad <- which(bad_token(ids[[column]]))
    if (length(bad))
      abort_input(sprintf("Sample IDs should be non-empty and contain no white space: %s of sample %d is '%s'.",
                                               column, bad[1L], ids[[column]][bad[1L]]))
  }
  iid <- ids$IID
  if (any(iid == "0"))
    abort_input(sprintf("Sample %d has the IID '0', which PLINK 2 reserves for an unknown sample.",
                                             which(iid == "0")[1L]))
  first <- if (is.null(ids$FID)) iid else ids$FID
  if (any(startsWith(first, "#")))
    abort_input(sprintf("Sample %d: an ID in the first .psam column may not start with '#' ('%s').",
                                             which(startsWith(first, "#"))[1L], first[startsWith(first, "#")][1L]))
  identity <- if (is.null(ids$FID)) iid else paste(ids$FID, iid, sep = "\t")
  again <- anyDuplicated(identity)
  if (again) {
    earlier <- match(identity[again], identity)
    who <- if (is.null(ids$FID)) sprintf("'%s'", iid[again])
           else sprintf("(FID '%s', IID '%s')", ids$FID[again], iid[again])
    abort_input(sprintf("Sample ID %s occurs more than once. Samples %d and %d have it.", who,
                                             earlier, again))
  }

  table <- data.frame(ids[intersect(c("FID", "IID"), names(ids))], stringsAsFactors = FALSE)
  if (any(c("PAT", "MAT") %in% names(ids))) {
    table$PAT <- if (is.null(ids$PAT)) rep("0", n_samples) else ids$PAT
    table$MAT <- if (is.null(ids$MAT)) rep("0", n_samples) else ids$MAT
  }
  if ("SEX" %in% names(samples)) table$SEX <- sex_codes(samples$SEX)
  for (name in setdiff(names(samples), psam_columns))
    table[[name]] <- phenotype_values(samples[[name]], name)
  table
}

# An ID column as text: character strings, or whole numbers (gaston's and
# bigsnpr's tables hold them) written in full, never as "1e+05".
id_text <- function(x, column) {
  if (is.factor(x)) x <- as.character(x)
  if (is.character(x)) return(x)
  if (is.logical(x) && all(is.na(x))) return(as.character(x))
  if (!is.numeric(x))
    abort_input(sprintf("Column '%s' of 'samples' should hold character strings or whole numbers.",
                                      column))
  bad <- which(!is.na(x) & (!is.finite(x) | x != round(x)))
  if (length(bad))
    abort_input(sprintf("Column '%s' of 'samples' should hold character strings or whole numbers: sample %d has %s.",
                                      column, bad[1L], format(x[bad[1L]], digits = 15)))
  text <- if (is.integer(x)) as.character(x) else sprintf("%.0f", x)
  text[is.na(x)] <- NA_character_
  text
}

# SEX as PLINK 2 reads it: 1 male, 2 female, NA unknown. PLINK 2 reads letters
# such as "M" or "female" as unknown, so they are translated here.
sex_codes <- function(sex) {
  if (is.factor(sex)) sex <- as.character(sex)
  if (is.numeric(sex) || (is.logical(sex) && all(is.na(sex)))) {
    sex <- as.numeric(sex)
    code <- ifelse(is.na(sex) | sex == 0, NA_integer_, ifelse(sex %in% c(1, 2), sex, -1L))
    given <- sex
  } else if (is.character(sex)) {
    key <- tolower(trimws(sex))
    code <- ifelse(key %in% c("1", "m", "male"), 1L,
            ifelse(key %in% c("2", "f", "female"), 2L,
            ifelse(is.na(sex) | key %in% c("0", "", "na", ".", "-9", "u", "unknown"),
                   NA_integer_, -1L)))
    given <- sex
  } else {
    abort_input("Column 'SEX' of 'samples' should hold 1/2/NA or codes such as \"M\"/\"F\".")
  }
  bad <- which(!is.na(code) & code < 0L)
  if (length(bad))
    abort_input(sprintf(paste("Column 'SEX' of 'samples': sample %d has '%s'; use 1 or \"male\",",
                                                   "2 or \"female\", NA or 0 for unknown."), bad[1L], given[bad[1L]]))
  as.integer(code)
}

# A phenotype column as PLINK 2 reads it: numbers (NA missing), logical for case
# (TRUE) and control (FALSE), or categories (character strings that are not
# numbers). PLINK 2 refuses a column that mixes numbers and categories.
phenotype_values <- function(x, name) {
  if (is.factor(x)) x <- as.character(x)
  x <- check_text(x, name, "samples", "sample")
  if (grepl("[[:space:]]", name) || !nzchar(name) || startsWith(name, "#"))
    abort_input(sprintf("The phenotype column name '%s' should be non-empty and contain no white space.",
                                             name))
  if (is.logical(x)) return(x)
  if (is.numeric(x)) {
    bad <- which(is.infinite(x) | is.nan(x))
    if (length(bad))
      abort_input(sprintf("Phenotype '%s' of sample %d is %s; PLINK 2 takes finite numbers or NA.",
                                               name, bad[1L], format(x[bad[1L]])))
    return(x)
  }
  if (!is.character(x))
    abort_input(sprintf("Phenotype '%s' should be numeric, logical or character.", name))
  bad <- which(!is.na(x) & (!nzchar(x) | grepl("[[:space:]]", x)))
  if (length(bad))
    abort_input(sprintf("Phenotype '%s' of sample %d ('%s') should be non-empty without white space.",
                                             name, bad[1L], x[bad[1L]]))
  x[x %in% "NA"] <- NA_character_
  number <- !is.na(x) & !is.na(suppressWarnings(as.numeric(x)))
  category <- !is.na(x) & !number
  if (any(number) && any(category))
    abort_input(sprintf(paste("Phenotype '%s' mixes numbers and categories (sample %d has '%s',",
                                                   "sample %d '%s'); PLINK 2 refuses such a column."),
                                             name, which(number)[1L], x[number][1L], which(category)[1L], x[category][1L]))
  bad <- which(is.finite(suppressWarnings(as.numeric(x))) == FALSE & number)
  if (length(bad))
    abort_input(sprintf("Phenotype '%s' of sample %d is '%s'; PLINK 2 takes finite numbers or NA.",
                                             name, bad[1L], x[bad[1L]]))
  x
}

# The lines of the .psam file of a canonical sample table.
psam_lines <- function(table) {
  fields <- lapply(names(table), function(name) {
    x <- table[[name]]
    if (name == "SEX") return(ifelse(is.na(x), "NA", as.character(x)))
    if (is.logical(x)) return(ifelse(is.na(x), "NA", ifelse(x, "2", "1")))
    if (is.numeric(x)) return(ifelse(is.na(x), "NA", format_number(x)))
    if (name %in% psam_id_columns) return(x)
    # A category column: PLINK 2 reads "NONE" as its missing category.
    category <- any(!is.na(x) & is.na(suppressWarnings(as.numeric(x))))
    ifelse(is.na(x), if (category) "NONE" else "NA", x)
  })
  phenotypes <- setdiff(names(table), psam_columns)
  # An IID column alone is its lines already (an ID is never NA).
  lines <- if (length(fields) == 1L) fields[[1L]] else do.call(paste, c(fields, sep = "\t"))
  c(column_type_lines(table[phenotypes]), paste0("#", paste(names(table), collapse = "\t")), lines)
}

# Up to 15 significant digits, as PLINK 2 reads them back.
format_number <- function(x) as.character(x)

# Key under which PLINK 2 takes two chromosome names as the same chromosome:
# a "chr" prefix, leading zeros and letter case do not matter for 1 to 26 and
# X, Y, XY, M and MT (X = 23, Y = 24, XY = 25, MT = M = 26); other numbers match
# without the prefix and other names exactly.
chromosome_key <- function(chrom) {
  bare <- sub("^chr", "", chrom, ignore.case = TRUE)
  upper <- toupper(sub("^0+(?=.)", "", bare, perl = TRUE))
  named <- c(X = "23", Y = "24", XY = "25", M = "26", MT = "26")
  number <- ifelse(grepl("^[0-9]{1,2}$", upper), suppressWarnings(as.integer(upper)), NA_integer_)
  key <- ifelse(grepl("^[0-9]+$", bare),
                ifelse(!is.na(number) & number <= 26L, paste0("#", number), bare),
                ifelse(upper %in% names(named), paste0("#", named[upper]), chrom))
  unname(key)
}

# Positions in numbers or character strings; PLINK 2 reads 0 to 2^31 - 2 and
# drops a variant with a negative position or reads "1.5" as 1, so anything but
# a whole number in that range is refused.
position_values <- function(pos, name, ids) {
  if (is.factor(pos)) pos <- as.character(pos)
  if (is.character(pos)) {
    text <- trimws(pos)
    value <- ifelse(grepl("^[0-9]+$", text), suppressWarnings(as.numeric(text)), NA_real_)
    value[is.na(pos)] <- NA_real_
    bad <- which(is.na(value) & !is.na(pos))
  } else if (is.numeric(pos)) {
    value <- as.numeric(pos)
    bad <- which(!is.na(value) & (value != round(value)))
    value[bad] <- NA_real_
  } else {
    abort_input(sprintf("Column '%s' of 'variants' should hold non-negative whole numbers.", name))
  }
  missing <- which(is.na(pos))
  if (length(missing))
    abort_input(sprintf("Column '%s' of 'variants' should hold non-negative whole numbers: variant %d ('%s') has none.",
                                             name, missing[1L], ids[missing[1L]]))
  bad <- sort(c(bad, which(!is.na(value) & (value < 0 | value > 2147483646))))
  if (length(bad))
    abort_input(sprintf(paste("Column '%s' of 'variants' should hold non-negative whole numbers up to",
                                                   "2147483646: variant %d ('%s') has '%s'."),
                                             name, bad[1L], ids[bad[1L]], format(pos[bad[1L]])))
  value
}

# The alleles of each variant from its ALT field: the reference and one per
# comma-separated alternate allele; "." is no alternate allele.
allele_counts_from_alt <- function(alt) {
  commas <- by_distinct(alt, function(x) nchar(gsub("[^,]", "", x)))
  as.integer(ifelse(alt == ".", 1L, commas + 2L))
}

# The .pvar body lines of the variant table, with attributes "allele_counts" (1 +
# number of ALT alleles per variant), "header" (the lines before the body) and
# "ids" (the variant IDs, for messages).
pvar_body_lines <- function(variants, n_variants) {
  columns <- pvar_body_columns(variants, n_variants)
  lines <- do.call(paste, c(unclass(columns), sep = "\t"))
  attributes(lines) <- attributes(columns)[c("allele_counts", "header", "ids")]
  lines
}

# The fields of the .pvar body lines, a character vector per column, with the
# attributes of pvar_body_lines(): what the fileset writer hands to fwrite, which
# writes them faster than paste() joins them.
pvar_body_columns <- function(variants, n_variants) {
  if (!is.data.frame(variants))
    abort_input("'variants' should be a data frame with columns chrom, pos, id, ref and alt (in any case).")
  variants <- plain_data_frame(variants)
  given <- names(variants)
  names(variants) <- canonical_columns(given, c(pvar_required, pvar_optional), "variants")
  label <- stats::setNames(given, names(variants))  # messages name the columns as given
  label[setdiff(c(pvar_required, pvar_optional), names(label))] <-
    tolower(setdiff(c(pvar_required, pvar_optional), names(label)))
  if (!all(pvar_required %in% names(variants)))
    abort_input("'variants' should be a data frame with columns chrom, pos, id, ref and alt (in any case).")
  if (nrow(variants) != n_variants)
    abort_input(sprintf("'variants' has %d rows but 'genotype' has %d variants.",
                                             nrow(variants), n_variants))
  fields <- lapply(variants[c("CHROM", "ID", "REF", "ALT")], field_text)
  for (name in names(fields))
    fields[[name]] <- check_text(fields[[name]], label[[name]], "variants", "variant",
                                 if (name == "ID") max_id_bytes)
  for (name in names(fields)) {
    bad <- which(by_distinct(fields[[name]], bad_token))
    if (length(bad))
      abort_input(sprintf("Column '%s' of 'variants' should hold non-empty fields without white space: variant %d has '%s'.",
                                               label[[name]], bad[1L], fields[[name]][bad[1L]]))
  }
  ids <- fields$ID
  pos <- position_values(variants$POS, label[["POS"]], ids)
  chrom <- fields$CHROM
  bad <- which(chrom == "." | startsWith(chrom, "#"))
  if (length(bad))
    abort_input(sprintf("Variant %d ('%s') has the chromosome '%s', which PLINK 2 refuses.",
                                             bad[1L], ids[bad[1L]], chrom[bad[1L]]))
  check_contiguous_chromosomes(chrom, ids)

  ref <- fields$REF
  alt <- fields$ALT
  # A comma separates alleles: REF "a,b" would come back as REF "a" and one ALT more.
  bad <- which(grepl(",", ref, fixed = TRUE))
  if (length(bad))
    stop(korvane_condition("input", sprintf(paste(
      "Column '%s' of 'variants', variant %d ('%s'): REF '%s' holds a comma, which separates",
      "alleles; a variant has one reference allele."), label[["REF"]], bad[1L], ids[bad[1L]],
      ref[bad[1L]]), row = bad[1L], column = label[["REF"]]))
  no_alt <- alt == "."
  allele_counts <- allele_counts_from_alt(alt)
  too_many <- which(allele_counts > 255L)
  if (length(too_many))
    abort_input(sprintf("Variant %d has %d alleles; PLINK 2 supports at most 255.",
                                             too_many[1L], allele_counts[too_many[1L]]))
  # PLINK 2 refuses empty and missing alleles; a repeated one makes two alleles
  # of the same name.
  bad <- which(!no_alt & (alt == ref | alt == "."))
  multi <- which(allele_counts > 2L)
  if (length(multi)) {
    parts <- strsplit(alt[multi], ",", fixed = TRUE)
    row <- rep(seq_along(multi), lengths(parts))
    alleles <- unlist(parts, use.names = FALSE)
    # A trailing comma drops out of strsplit(), so a short list is an empty allele.
    short <- lengths(parts) != allele_counts[multi] - 1L
    empty <- row[alleles %in% c("", ".")]
    keys <- paste(c(seq_along(multi), row), c(ref[multi], alleles), sep = "\r")
    repeated <- c(seq_along(multi), row)[duplicated(keys)]
    bad <- sort(unique(c(bad, multi[c(which(short), empty, repeated)])))
  }
  if (length(bad))
    abort_input(sprintf("Variant %d has an empty, missing or repeated allele in REF '%s', ALT '%s' (ID '%s').",
                                             bad[1L], ref[bad[1L]], alt[bad[1L]], ids[bad[1L]]))

  columns <- list(chrom, as.character(as.integer(pos)), ids, ref, alt)
  header <- "#CHROM\tPOS\tID\tREF\tALT"
  # The "##" lines of the table (as read_pvar_table() keeps them) come first.
  meta <- given_meta_lines(attr(variants, "header"))
  if (any(c("QUAL", "FILTER", "INFO") %in% names(variants))) {
    # PLINK 2 reads QUAL, FILTER and INFO together, in this order.
    qual <- qual_values(variants$QUAL, label[["QUAL"]], ids, n_variants)
    filter <- text_values(variants$FILTER, label[["FILTER"]], ids, n_variants)
    info <- text_values(variants$INFO, label[["INFO"]], ids, n_variants)
    columns <- c(columns, list(qual, filter, info))
    header <- paste0(header, "\tQUAL\tFILTER\tINFO")
    meta <- c(meta, undeclared(info_header_lines(info), meta),
              undeclared(filter_header_lines(filter), meta))
  }
  if ("CM" %in% names(variants)) {
    cm <- variants$CM
    if (!is.numeric(cm) || any(!is.finite(cm))) {
      bad <- if (is.numeric(cm)) which(!is.finite(cm))[1L] else 1L
      abort_input(sprintf("Column '%s' of 'variants' should hold finite numbers: variant %d ('%s') has '%s'.",
                                               label[["CM"]], bad, ids[bad], format(cm[bad])))
    }
    columns <- c(columns, list(format_number(cm)))
    header <- paste0(header, "\tCM")
  }
  # Other columns (a gene, a frequency) follow as extra .pvar columns, which PLINK 2
  # reads past; their types are declared where their text would read back otherwise.
  extra <- setdiff(names(variants), c(pvar_required, pvar_optional))
  for (name in extra) {
    columns <- c(columns, list(extra_values(variants[[name]], label[[name]], ids)))
    header <- paste0(header, "\t", name)
  }
  if (length(extra)) {
    meta <- declared_column_types(meta)$meta
    meta <- c(meta, column_type_lines(variants[extra]))
  }
  structure(columns, class = "pvar_columns", allele_counts = as.integer(allele_counts),
            header = c(meta, header), ids = ids)
}

# A chromosome's variants must be together: PLINK 2 refuses a "split chromosome".
check_contiguous_chromosomes <- function(chrom, ids) {
  names <- unique(chrom)
  key <- chromosome_key(names)[match(chrom, names)]
  runs <- rle(key)
  again <- anyDuplicated(runs$values)
  if (!again) return(invisible())
  ends <- cumsum(runs$lengths)
  later <- ends[again - 1L] + 1L                        # first row of the later run
  earlier <- ends[match(runs$values[again], runs$values)]  # last row of the first run
  abort_input(sprintf(paste("Chromosome '%s' is split: variant %d ('%s') comes after variant %d ('%s')",
                                                 "with other chromosomes between them. PLINK 2 needs the variants of a",
                                                 "chromosome together."),
                                           chrom[later], later, ids[later], earlier, ids[earlier]))
}

qual_values <- function(qual, name, ids, n) {
  if (is.null(qual)) return(rep(".", n))
  if (is.factor(qual)) qual <- as.character(qual)
  qual <- check_text(qual, name, "variants", "variant")
  if (is.character(qual)) {
    value <- suppressWarnings(as.numeric(qual))
    bad <- which(!is.na(qual) & qual != "." & !is.finite(value))
    if (length(bad))
      abort_input(sprintf("Column '%s' of 'variants' should hold numbers or '.': variant %d ('%s') has '%s'.",
                                               name, bad[1L], ids[bad[1L]], qual[bad[1L]]))
    qual <- value
  }
  if (!is.numeric(qual) || any(is.infinite(qual)))
    abort_input(sprintf("Column '%s' of 'variants' should hold finite numbers or NA.", name))
  ifelse(is.na(qual), ".", format_number(qual))
}

# An extra column of the variant table as .pvar fields, "." for NA.
extra_values <- function(x, name, ids) {
  if (bad_token(name) || startsWith(name, "#"))
    abort_input(sprintf("The column name '%s' of 'variants' should be non-empty and contain no white space.",
                                      name))
  if (is.factor(x)) x <- as.character(x)
  if (!is.atomic(x) || !is.null(dim(x)))
    abort_input(sprintf("Column '%s' of 'variants' should hold one number or string per variant.",
                                      name))
  text <- field_text(x)
  text[is.na(x)] <- "."
  bad <- which(bad_token(text))
  if (length(bad))
    abort_input(sprintf("Column '%s' of 'variants' should hold fields without white space: variant %d ('%s') has '%s'.",
                                      name, bad[1L], ids[bad[1L]], text[bad[1L]]))
  text
}

text_values <- function(x, name, ids, n) {
  if (is.null(x)) return(rep(".", n))
  x <- as.character(x)
  x <- check_text(x, name, "variants", "variant")
  x[is.na(x) | !nzchar(x)] <- "."
  bad <- which(grepl("[[:space:]]", x))
  if (length(bad))
    abort_input(sprintf("Column '%s' of 'variants' should hold fields without white space: variant %d ('%s') has '%s'.",
                                             name, bad[1L], ids[bad[1L]], x[bad[1L]]))
  x
}

# PLINK 2 keeps only the INFO keys declared in the .pvar header: every key is
# declared, as a flag when it never carries a value.
info_header_lines <- function(info) {
  entries <- unlist(strsplit(info[info != "."], ";", fixed = TRUE), use.names = FALSE)
  entries <- entries[nzchar(entries)]
  if (!length(entries)) return(character(0))
  keys <- sub("=.*$", "", entries)
  valued <- unique(keys[grepl("=", entries, fixed = TRUE)])
  keys <- unique(keys)
  sprintf("##INFO=<ID=%s,Number=%s,Type=%s,Description=\"%s\">", keys,
          ifelse(keys %in% valued, ".", "0"), ifelse(keys %in% valued, "String", "Flag"),
          keys)
}

filter_header_lines <- function(filter) {
  names <- unique(unlist(strsplit(filter[filter != "."], ";", fixed = TRUE), use.names = FALSE))
  names <- setdiff(names[nzchar(names)], "PASS")
  if (!length(names)) return(character(0))
  sprintf("##FILTER=<ID=%s,Description=\"%s\">", names, names)
}

# The "##" lines of a variant table's "header" attribute, each a single line.
given_meta_lines <- function(lines) {
  if (is.null(lines)) return(character(0))
  if (!is.character(lines) || anyNA(lines))
    abort_input("The \"header\" attribute of 'variants' should be a character vector of \"##\" lines.")
  lines <- lines[startsWith(lines, "##")]
  lines <- check_text(lines, "header", "variants", "line",
                      place = "The \"header\" attribute of 'variants'")
  if (any(grepl("[\r\n]", lines)))
    abort_input("A \"##\" line of the \"header\" attribute of 'variants' holds a line break.")
  lines
}

# Generated INFO or FILTER lines for the keys that `meta` does not declare yet.
undeclared <- function(lines, meta) {
  key <- function(x) sub("^(##[A-Za-z]+=<ID=[^,>]*).*$", "\\1", x)
  lines[!key(lines) %in% key(meta)]
}
