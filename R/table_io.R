# Reading and writing the text tables of a fileset: the variant table (.pvar,
# or a PLINK 1 .bim) and the sample table (.psam, or a PLINK 1 .fam). Both come
# back as data frames named by the PLINK 2 header columns in upper case; IDs,
# chromosomes and alleles stay character, POS is integer. The bodies go through
# data.table's fread/fwrite: a biobank-size table reads in seconds.

pvar_columns <- c("CHROM", "POS", "ID", "REF", "ALT", "QUAL", "FILTER", "INFO", "CM")
bim_columns <- c("CHROM", "ID", "CM", "POS", "ALT", "REF")
psam_id_columns <- c("FID", "IID", "SID", "PAT", "MAT")
psam_columns <- c(psam_id_columns, "SEX")
fam_columns <- c("FID", "IID", "PAT", "MAT", "SEX", "PHENO1")

#' Read and write the variant and sample tables of a fileset
#'
#' `read_pvar_table()` reads a PLINK 2 variant table (`.pvar`, `.pvar.zst`) or
#' a PLINK 1 `.bim`; `read_psam_table()` reads a PLINK 2 sample table (`.psam`)
#' or a PLINK 1 `.fam`. The `write_` functions write them back as PLINK 2 files.
#'
#' A `.pvar` may start with `##` lines (kept as the attribute `"header"` of the
#' table and written back by `write_pvar_table()`); its `#CHROM` line names the
#' columns. A file without that line is read in the `.bim` layout `CHROM ID CM
#' POS ALT REF`. The columns come back in the order `CHROM POS ID REF ALT`, then
#' those of `QUAL FILTER INFO CM` the file has, then any others. `POS` is
#' integer (a whole number written as `1e+05`, as R's `write.table()` makes
#' them, is read as the number it is; any other value is an error naming its
#' line); `QUAL` and `CM` are numeric; `FILTER`, `INFO` and the other columns
#' are character with `.` read as `NA`, the other columns numeric where every
#' value is a number.
#'
#' A `.psam` has a header line starting with `#FID` or `#IID`; a file without
#' one is read in the `.fam` layout `FID IID PAT MAT SEX PHENO1`. The columns
#' come back in the order `FID IID SID PAT MAT SEX` (those the file has), then
#' the phenotypes. ID columns are character; `SEX` and the phenotypes are
#' integer or numeric where every value is a number or `NA`, character
#' otherwise (a category `NONE`, PLINK 2's missing category, read as `NA`).
#'
#' Where the text of a phenotype or of another variant column would read back
#' as another type than the one written (a logical phenotype written as 2/1,
#' whole numbers of a double column, numbers kept as text), the writers (and
#' [write_pgen()]) declare its type in a `##korvaneColumn=<ID=name,Type=type>`
#' line, which PLINK 2 skips, and the readers take it back: a table written and
#' read again has the types it had. Tables come back as plain data frames; a
#' data.table or tibble is written as the data frame it holds.
#'
#' A `.pvar.zst` is decompressed with the `zstd` program where it is on the
#' PATH; elsewhere pgenlibr's own parser reads it, which gives the columns
#' `CHROM POS ID REF ALT` only (with a warning).
#'
#' The writers check the column names, not the values: a value must not be
#' empty or contain white space. Missing values are written as `.` in a
#' `.pvar` and as `NA` in a `.psam`.
#'
#' @param path Path of the file.
#' @param rows `NULL` for every row, or the row numbers to read (counting
#'   from 1). A run of consecutive rows is read without parsing the rest.
#' @param table Data frame to write. Column names are matched without regard to
#'   case for the standard columns.
#' @return The `read_` functions: a data frame. The `write_` functions: `path`,
#'   invisibly.
#' @examples
#' path <- tempfile(fileext = ".pvar")
#' table <- data.frame(CHROM = "1", POS = c(100L, 200L), ID = c("v1", "v2"),
#'                     REF = "A", ALT = c("C", "G,T"), INFO = c("AF=0.1", "."))
#' write_pvar_table(table, path)
#' readLines(path)
#' read_pvar_table(path, rows = 2)
#' psam <- tempfile(fileext = ".psam")
#' write_psam_table(data.frame(FID = "f1", IID = c("a", "b"), SEX = c("F", "M")), psam)
#' read_psam_table(psam)
#' @export
read_pvar_table <- function(path, rows = NULL) {
  path <- existing_file(path)
  if (!is.null(rows)) rows <- row_numbers(rows)
  if (grepl("\\.zst$", path)) return(read_zst_pvar(path, rows))
  header <- text_table_header(path)
  columns <- if (is.null(header$columns)) bim_columns else {
    cols <- standard_names(header$columns, pvar_columns)
    if (cols[1L] != "CHROM" || !all(c("POS", "ID", "REF", "ALT") %in% cols))
      abort_damaged_source(sprintf("The header of '%s' should name the columns CHROM, POS, ID, REF and ALT.",
                                   path))
    cols
  }
  classes <- ifelse(columns == "POS", "integer", ifelse(columns == "CM", "numeric", "character"))
  body <- read_table_body(path, header, columns, classes, rows)
  body$POS <- position_column(body$POS, path,
                              header$skip + if (is.null(rows)) seq_len(nrow(body)) else rows)
  if ("CM" %in% columns && !is.numeric(body$CM))
    abort_damaged_source(sprintf("Column CM of '%s' should hold numbers.", path))
  body <- body[c(intersect(pvar_columns, columns), setdiff(columns, pvar_columns))]
  declared <- declared_column_types(header$meta)
  body <- typed_variant_columns(body, declared$types)
  if (length(declared$meta)) attr(body, "header") <- declared$meta
  body
}

# QUAL as numbers; FILTER, INFO and the extra columns with "." as NA, the extra
# columns of the types `types` declares (else numbers where every value is one).
typed_variant_columns <- function(table, types = character()) {
  dot_as_na <- function(x) {
    x[x %in% "."] <- NA_character_
    x
  }
  if (is.character(table$QUAL)) {
    qual <- dot_as_na(table$QUAL)
    value <- suppressWarnings(as.numeric(qual))
    if (!any(is.na(value) & !is.na(qual))) table$QUAL <- value
  }
  for (name in intersect(c("FILTER", "INFO"), names(table))) table[[name]] <- dot_as_na(table[[name]])
  for (name in setdiff(names(table), pvar_columns))
    if (is.character(table[[name]]))
      table[[name]] <- typed_column(dot_as_na(table[[name]]), types[name])
  table
}

# A phenotype or extra column from its text, as its declared type, else numbers
# where every value is one (or missing) and the text otherwise.
typed_column <- function(x, type) {
  if (is.na(type)) return(as_number_column(x))
  switch(type,
         logical = ifelse(x %in% c("2", "TRUE", "T", "true"), TRUE,
                          ifelse(x %in% c("1", "FALSE", "F", "false"), FALSE, NA)),
         double = suppressWarnings(as.numeric(x)),
         integer = suppressWarnings(as.integer(x)),
         character = x,
         as_number_column(x))
}

# The R types of columns whose text alone reads back as another type (a logical
# phenotype written 2/1, whole numbers in a double column, numbers kept as
# text), as "##korvaneColumn=<ID=name,Type=type>" lines; PLINK 2 skips "##"
# lines in both tables.
column_type_lines <- function(table) {
  types <- vapply(table, column_type, "")
  keep <- nzchar(types)
  sprintf("##korvaneColumn=<ID=%s,Type=%s>", names(table)[keep], types[keep])
}

column_type <- function(x) {
  if (is.factor(x)) x <- as.character(x)
  present <- x[!is.na(x)]
  if (is.logical(x)) return("logical")
  if (is.double(x)) return(if (all(present == round(present))) "double" else "")
  if (is.character(x) && length(present) &&
      !anyNA(suppressWarnings(as.numeric(present[present != "."]))))
    return("character")
  ""
}

# The "##" lines without the column type lines, and the types they declare.
declared_column_types <- function(meta) {
  pattern <- "^##korvaneColumn=<ID=([^,>]+),Type=([a-z]+)>$"
  typed <- grepl(pattern, meta)
  list(meta = meta[!typed],
       types = stats::setNames(sub(pattern, "\\2", meta[typed]), sub(pattern, "\\1", meta[typed])))
}

#' @rdname read_pvar_table
#' @export
read_psam_table <- function(path) {
  path <- existing_file(path)
  header <- text_table_header(path)
  columns <- if (is.null(header$columns)) fam_columns else {
    cols <- standard_names(header$columns, psam_columns)
    if (!("IID" %in% cols) || !(cols[1L] %in% c("FID", "IID")))
      abort_damaged_source(sprintf("The header of '%s' should start with FID or IID and name an IID column.",
                                   path))
    cols
  }
  body <- read_table_body(path, header, columns, rep("character", length(columns)), NULL)
  declared <- declared_column_types(header$meta)
  for (name in setdiff(names(body), psam_id_columns))
    body[[name]] <- typed_phenotype(body[[name]], declared$types[name])
  body <- body[c(intersect(psam_columns, names(body)), setdiff(names(body), psam_columns))]
  if (length(declared$meta)) attr(body, "header") <- declared$meta
  body
}

#' @rdname read_pvar_table
#' @export
write_pvar_table <- function(table, path) {
  table <- standard_table(table, pvar_columns, c("CHROM", "POS", "ID", "REF", "ALT"), "table")
  extra <- setdiff(names(table), pvar_columns)
  write_text_table(table, path, c(declared_column_types(as.character(attr(table, "header")))$meta,
                                  column_type_lines(table[extra])), na = ".")
}

#' @rdname read_pvar_table
#' @export
write_psam_table <- function(table, path) {
  table <- standard_table(table, psam_columns, "IID", "table")
  phenotypes <- setdiff(names(table), psam_columns)
  write_text_table(table, path, c(declared_column_types(as.character(attr(table, "header")))$meta,
                                  column_type_lines(table[phenotypes])), na = "NA")
}

# A phenotype column from its text: "NONE" is PLINK 2's missing category.
typed_phenotype <- function(x, type) {
  x <- typed_column(x, type)
  # Numbers kept as text are written with "NA" for missing, categories with "NONE".
  if (is.character(x)) x[x %in% (if (identical(unname(type), "character")) "NA" else "NONE")] <- NA
  x
}

# POS as integers. R's write.table() writes 100000 as "1e+05" (bigsnpr ships such
# a .bim): whole numbers in scientific notation are the numbers they are; any
# other value is refused with its line.
position_column <- function(pos, path, line_numbers) {
  if (is.integer(pos) && !anyNA(pos) && (!length(pos) || min(pos) >= 0L)) return(pos)
  text <- trimws(as.character(pos))
  value <- suppressWarnings(as.numeric(text))
  good <- grepl("^[+]?[0-9]+([.][0-9]*)?([eE][+]?[0-9]+)?$", text) & !is.na(value) &
    value == round(value) & value <= .Machine$integer.max
  bad <- which(!good)
  if (length(bad))
    abort_damaged_source(sprintf("Column POS of '%s' should hold whole numbers from 0 to %d: line %d has '%s'.",
                                 path, .Machine$integer.max, line_numbers[bad[1L]], text[bad[1L]]))
  as.integer(value)
}

existing_file <- function(path) {
  if (!is.character(path) || length(path) != 1L || is.na(path) || !nzchar(path))
    abort_input("'path' should be a single file path.")
  path <- path.expand(path)
  if (!file.exists(path)) abort_input(sprintf("Cannot find '%s'.", path))
  if (dir.exists(path)) abort_input(sprintf("'%s' is a directory, not a table file.", path))
  path
}

row_numbers <- function(rows) {
  if (!is.numeric(rows) || !length(rows) || anyNA(rows) || any(rows < 1 | rows != round(rows)) ||
      any(rows > .Machine$integer.max))
    abort_input("'rows' should be NULL or positive whole row numbers.")
  as.integer(rows)
}

# Header names with the standard ones in upper case ("#chrom" and "CHROM" alike).
standard_names <- function(names, standard) {
  upper <- toupper(names)
  ifelse(upper %in% standard, upper, names)
}

# The "##" lines, the column names of the header line (NULL where the file has
# none: the PLINK 1 layouts), the number of lines before the body, whether there
# is a body at all, and the number of fields and the separator of its first
# line. Reads only up to the first body line.
text_table_header <- function(path) {
  con <- file(path, "r")
  on.exit(close(con))
  meta <- character()
  repeat {
    line <- readLines(con, n = 1L, warn = FALSE)
    if (!length(line) || !startsWith(line, "##")) break
    meta <- c(meta, line)
  }
  columns <- NULL
  if (length(line) && startsWith(line, "#")) {
    header_line <- line
    refuse_non_text(c(meta, line), path, seq_len(length(meta) + 1L))
    columns <- strsplit(sub("^#", "", line), "[ \t]+")[[1L]]
    line <- readLines(con, n = 1L, warn = FALSE)
  }
  header_lines <- c(meta, if (!is.null(columns)) header_line)
  refuse_non_text(c(header_lines, line), path, seq_len(length(header_lines) + length(line)))
  list(meta = meta, columns = columns, skip = length(header_lines),
       bytes = bytes_before_line(path, length(header_lines)),
       has_body = length(line) > 0L,
       field_ct = if (length(line)) length(strsplit(trimws(line), "[ \t]+")[[1L]]) else 0L,
       sep = if (length(line) && grepl(" ", line, fixed = TRUE) &&
                 !grepl("\t", line, fixed = TRUE)) " " else "\t")
}

# The offset of the line after the first `lines` lines, counted in the file:
# lines read as text lose the CR of a CRLF ending.
bytes_before_line <- function(path, lines) {
  if (!lines) return(0)
  con <- file(path, "rb")
  on.exit(close(con))
  offset <- 0
  size <- 2^16  # header lines are short: look at the start of the file first
  repeat {
    chunk <- readBin(con, "raw", size)
    size <- min(2 * size, 2^24)
    if (!length(chunk)) return(offset)
    ends <- grepRaw(as.raw(10L), chunk, fixed = TRUE, all = TRUE)
    if (length(ends) >= lines) return(offset + ends[lines])
    lines <- lines - length(ends)
    offset <- offset + length(chunk)
  }
}

# The body as a data frame with the given column names and classes. fread
# reads the file itself where its fields are separated by tabs only (PLINK 2
# writes nothing else) or by spaces only. fread may skip lines without a word,
# so the rows it returns are counted against the lines of the file; where they
# differ, or the file mixes tabs and spaces, the lines are read one by one,
# their runs of white space turned into single spaces, and a line with the
# wrong number of fields is named.
read_table_body <- function(path, header, columns, classes, rows) {
  if (!header$has_body) {
    if (length(rows))
      abort_input(sprintf("'%s' has no row %d.", path, max(rows)))
    body <- stats::setNames(lapply(classes, function(class) vector(class, 0L)), columns)
    return(as.data.frame(body, stringsAsFactors = FALSE, check.names = FALSE))
  }
  if (header$field_ct != length(columns))
    abort_damaged_source(sprintf("'%s' has %d columns where %d are named (%s).", path, header$field_ct,
                                 length(columns), paste(columns, collapse = " ")))
  run <- !is.null(rows) && length(rows) > 0L && all(diff(rows) == 1L)
  no_row <- function() abort_input(sprintf("'%s' has no row %d.", path, max(rows)))
  read <- function(input, sep, skip) {
    if (run) skip <- skip + (rows[1L] - 1)  # as a double: the last row number plus one overflows
    do.call(data.table::fread,
            c(input, list(sep = sep, header = FALSE, skip = skip,
                          nrows = if (run) length(rows) else Inf, quote = "", na.strings = NULL,
                          colClasses = unname(classes), blank.lines.skip = TRUE,
                          showProgress = FALSE, data.table = FALSE)))
  }

  body <- NULL
  trusted <- FALSE
  if (!run || header$sep == "\t") {
    body <- withCallingHandlers(
      # A table fread() refuses or warns about is read again line by line below,
      # which says what is wrong with it.
      tryCatch(read(list(file = path), header$sep, header$skip), error = function(e) NULL),
      warning = function(w) {
        body <<- NULL
        invokeRestart("muffleWarning")
      })
    if (!is.null(body) && ncol(body) == length(columns)) {
      other_sep <- if (header$sep == "\t") " " else "\t"
      trusted <- if (run) {
        # A few rows: their own fields tell whether the separators are mixed.
        !any(vapply(body, function(x) is.character(x) && any(grepl(other_sep, x, fixed = TRUE)),
                    NA))
      } else {
        bytes <- body_bytes(path, header$bytes)
        nrow(body) == bytes$lines && !(if (other_sep == " ") bytes$space else bytes$tab)
      }
    }
  }
  if (!trusted) {
    lines <- readLines(path, warn = FALSE)
    line_numbers <- seq_along(lines)
    if (header$skip) {
      lines <- lines[-seq_len(header$skip)]
      line_numbers <- line_numbers[-seq_len(header$skip)]
    }
    refuse_non_text(lines, path, line_numbers)
    irregular <- grepl("\t|  |^ | $", lines)
    if (any(irregular)) lines[irregular] <- gsub("[ \t]+", " ", trimws(lines[irregular]))
    # PLINK 2 refuses a table with an empty line, even a last one.
    empty <- which(!nzchar(lines))
    if (length(empty))
      abort_damaged_source(sprintf("Line %d of '%s' is empty.", line_numbers[empty[1L]], path))
    field_cts <- lengths(strsplit(lines, " ", fixed = TRUE))
    bad <- which(field_cts != length(columns))
    if (length(bad))
      abort_damaged_source(sprintf("Line %d of '%s' has %d fields where %d are named (%s).",
                                   line_numbers[bad[1L]], path, field_cts[bad[1L]], length(columns),
                                   paste(columns, collapse = " ")))
    if (run && rows[1L] - 1 + length(rows) > length(lines)) no_row()
    body <- suppressWarnings(read(list(text = lines), " ", 0L))
  }
  names(body) <- columns
  if (trusted) {
    first_line <- header$skip + if (run) as.numeric(rows[1L]) else 1
    for (x in body) if (is.character(x)) refuse_non_text(x, path, first_line - 1L + seq_along(x))
  }
  if (run && nrow(body) < length(rows)) no_row()
  if (!is.null(rows) && !run) {
    if (max(rows) > nrow(body)) no_row()
    body <- body[rows, , drop = FALSE]
    rownames(body) <- NULL
  }
  body
}

# Table text is UTF-8 (PLINK 2 writes nothing else, and the container stores
# nothing else): a line with other bytes is refused, named by `line_numbers`.
refuse_non_text <- function(lines, path, line_numbers) {
  bad <- which(!validUTF8(lines))
  if (length(bad))
    abort_damaged_source(sprintf("Line %d of '%s' holds bytes that are not UTF-8 text.",
                                 line_numbers[bad[1L]], path))
}

# What the body of a text table holds, from its bytes after the header: its
# number of lines and whether a space or a tab occurs in it.
body_bytes <- function(path, offset) {
  con <- file(path, "rb")
  on.exit(close(con))
  seek(con, offset)
  lines <- 0
  space <- tab <- FALSE
  last <- as.raw(10L)
  # readBin() allocates what it is asked for: no more than the file holds (where
  # its size is known).
  left <- file.size(path) - offset
  if (is.na(left)) left <- 2^24
  repeat {
    chunk <- readBin(con, "raw", min(max(left, 2^16), 2^24))
    left <- left - length(chunk)
    if (!length(chunk)) break
    lines <- lines + length(grepRaw(as.raw(10L), chunk, fixed = TRUE, all = TRUE))
    space <- space || length(grepRaw(as.raw(32L), chunk, fixed = TRUE)) > 0L
    tab <- tab || length(grepRaw(as.raw(9L), chunk, fixed = TRUE)) > 0L
    last <- chunk[length(chunk)]
  }
  list(lines = lines + (last != as.raw(10L)), space = space, tab = tab)
}

# Integers or numbers where every value is one (or "NA"), else the text as it was.
as_number_column <- function(x) {
  converted <- utils::type.convert(x, as.is = TRUE, na.strings = "NA", numerals = "no.loss")
  if (is.numeric(converted)) converted
  else if (all(is.na(converted))) rep(NA_integer_, length(x))
  else x
}

# A .pvar.zst: decompressed by the zstd program where there is one, else
# through pgenlibr's parser, which knows the five main columns only.
read_zst_pvar <- function(path, rows) {
  zstd <- Sys.which("zstd")
  if (nzchar(zstd)) {
    plain <- tempfile(fileext = ".pvar")
    on.exit(unlink(plain))
    status <- system2(zstd, c("-q", "-d", "-c", shQuote(path)), stdout = plain, stderr = FALSE)
    if (!identical(status, 0L))
      abort_damaged_source(sprintf("Cannot decompress '%s' with '%s'.", path, zstd))
    table <- read_pvar_table(plain, rows)
    return(table)
  }
  warning(sprintf(paste("'%s' is read through pgenlibr, which gives its columns CHROM, POS,",
                        "ID, REF and ALT only; install the program 'zstd' to read every column."),
                  path), call. = FALSE)
  pvar <- pgenlibr::NewPvar(path)
  on.exit(pgenlibr::ClosePvar(pvar))
  count <- pgenlibr::GetVariantCt(pvar)
  if (is.null(rows)) rows <- seq_len(count)
  if (length(rows) && max(rows) > count)
    abort_input(sprintf("'%s' has no row %d.", path, max(rows)))
  allele <- function(v, k) pgenlibr::GetAlleleCode(pvar, v, k)
  alt <- vapply(rows, function(v) {
    k <- pgenlibr::GetAlleleCt(pvar, v)
    paste(vapply(seq_len(k)[-1L], function(a) allele(v, a), ""), collapse = ",")
  }, "")
  data.frame(CHROM = vapply(rows, function(v) pgenlibr::GetVariantChrom(pvar, v), ""),
             POS = vapply(rows, function(v) as.integer(pgenlibr::GetVariantPos(pvar, v)), 0L),
             ID = vapply(rows, function(v) pgenlibr::GetVariantId(pvar, v), ""),
             REF = vapply(rows, function(v) allele(v, 1L), ""),
             ALT = alt, stringsAsFactors = FALSE)
}

# The table with its standard columns named in upper case and put first, in
# their PLINK 2 order; the other columns follow as they were.
standard_table <- function(table, standard, required, what) {
  if (!is.data.frame(table))
    abort_input(sprintf("'%s' should be a data frame.", what))
  table <- plain_data_frame(table)
  header <- attr(table, "header")
  names(table) <- standard_names(names(table), standard)
  missing <- setdiff(required, names(table))
  if (length(missing))
    abort_input(sprintf("'%s' should have the columns %s.", what, paste(required, collapse = ", ")))
  table <- table[c(intersect(standard, names(table)), setdiff(names(table), standard))]
  attr(table, "header") <- header
  table
}

write_text_table <- function(table, path, meta, na) {
  if (!is.character(path) || length(path) != 1L || is.na(path) || !nzchar(path))
    abort_input("'path' should be a single file path.")
  absolute_path(path)  # refuses bytes that are no text, as the fileset writers do
  path <- path.expand(path)
  # A file that cannot be written is a file-system failure with the system's
  # reason (R's own open warns with it, then fails with an unclassed error).
  reason <- NULL
  failure <- tryCatch(withCallingHandlers({
    writeLines(c(as.character(meta), paste0("#", paste(names(table), collapse = "\t"))), path)
    # scipen: whole numbers such as a double position of 200000 are written in full,
    # never as "2e+05", which PLINK 2 and the readers here take for no number.
    data.table::fwrite(table, path, append = TRUE, sep = "\t", quote = FALSE, na = na,
                       col.names = FALSE, showProgress = FALSE, scipen = 100L)
    NULL
  }, warning = function(w) if (is.null(reason)) reason <<- sub(".*: ", "", conditionMessage(w))),
  error = function(e) conditionMessage(e))
  if (!is.null(failure)) {
    reason <- if (is.null(reason)) failure else reason
    abort_file_system(sprintf("Fail to write '%s' (%s).", path, reason), reason)
  }
  invisible(path)
}
