\name{read_pvar_table}
\alias{read_pvar_table}
\alias{read_psam_table}
\alias{write_pvar_table}
\alias{write_psam_table}
\title{Read and write the variant and sample tables of a fileset}
\usage{
read_pvar_table(path, rows = NULL)
read_psam_table(path)
write_pvar_table(table, path)
write_psam_table(table, path)
}
\arguments{
\item{path}{Path of the file.}
\item{rows}{\code{NULL} for every row, or the row numbers to read (counting
from 1). A run of consecutive rows is read without parsing the rest.}
\item{table}{Data frame to write. Column names are matched without regard to
case for the standard columns.}
}
\value{
The \code{read_} functions: a data frame. The \code{write_} functions:
\code{path}, invisibly.
}
\description{
\code{read_pvar_table} reads a PLINK 2 variant table (\code{.pvar},
\code{.pvar.zst}) or a PLINK 1 \code{.bim}; \code{read_psam_table} reads a
PLINK 2 sample table (\code{.psam}) or a PLINK 1 \code{.fam}. The
\code{write_} functions write them back as PLINK 2 files.
}
\details{
A \code{.pvar} may start with \code{##} lines (kept as the attribute
\code{"header"} of the table and written back by \code{write_pvar_table}); its
\code{#CHROM} line names the columns. A file without that line is read in the
\code{.bim} layout \code{CHROM ID CM POS ALT REF}. The columns come back in the
order \code{CHROM POS ID REF ALT}, then those of \code{QUAL FILTER INFO CM} the
file has, then any others. \code{POS} is integer (a whole number written as
\code{1e+05}, as R's \code{write.table()} makes them, is read as the number it
is; any other value is an error naming its line); \code{QUAL} and \code{CM} are
numeric; \code{FILTER}, \code{INFO} and the other columns are character with
\code{.} read as \code{NA}, the other columns numeric where every value is a
number.

A \code{.psam} has a header line starting with \code{#FID} or \code{#IID}; a
file without one is read in the \code{.fam} layout \code{FID IID PAT MAT SEX
PHENO1}. The columns come back in the order \code{FID IID SID PAT MAT SEX}
(those the file has), then the phenotypes. ID columns are character; \code{SEX}
and the phenotypes are integer or numeric where every value is a number or
\code{NA}, character otherwise (a category \code{NONE}, PLINK 2's missing
category, read as \code{NA}).

Where the text of a phenotype or of another variant column would read back as
another type than the one written (a logical phenotype written as 2/1, whole
numbers of a double column, numbers kept as text), the writers (and
\code{\link{write_pgen}()}) declare its type in a
\code{##korvaneColumn=<ID=name,Type=type>} line, which PLINK 2 skips, and the
readers take it back: a table written and read again has the types it had.
Tables come back as plain data frames; a data.table or tibble is written as the
data frame it holds.

A \code{.pvar.zst} is decompressed with the \code{zstd} program where it is on
the PATH; elsewhere pgenlibr's own parser reads it, which gives the columns
\code{CHROM POS ID REF ALT} only (with a warning).

The writers check the column names, not the values: a value must not be empty
or contain white space. Missing values are written as \code{.} in a
\code{.pvar} and as \code{NA} in a \code{.psam}. The tables are read with
\code{data.table::fread} and written with \code{data.table::fwrite}.
}
\seealso{
\code{\link{read_pgen}}
}
\examples{
path <- tempfile(fileext = ".pvar")
table <- data.frame(CHROM = "1", POS = c(100L, 200L), ID = c("v1", "v2"),
                    REF = "A", ALT = c("C", "G,T"), INFO = c("AF=0.1", "."))
write_pvar_table(table, path)
readLines(path)
read_pvar_table(path, rows = 2)
psam <- tempfile(fileext = ".psam")
write_psam_table(data.frame(FID = "f1", IID = c("a", "b"), SEX = c("F", "M")), psam)
read_psam_table(psam)
}
