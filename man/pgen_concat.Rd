\name{pgen_concat}
\alias{pgen_concat}
\title{Join filesets of split jobs into one}
\usage{
pgen_concat(prefixes, prefix, overwrite = FALSE, progress = TRUE)
}
\arguments{
\item{prefixes}{Prefixes of the PLINK 2 filesets to join, in variant order.}
\item{prefix}{Prefix of the fileset to write; a prefix ending in \code{.pgen}
is taken without it.}
\item{overwrite}{Replace an existing fileset at \code{prefix}.}
\item{progress}{\code{TRUE} (the console), \code{FALSE}, or a connection open
for writing, as in \code{\link{write_pgen}}.}
}
\value{
Invisibly, the named counts \code{variants}, \code{samples} and
\code{reencoded} (records written anew).
}
\description{
Joins PLINK 2 filesets that hold the same samples (equal \code{.psam} tables)
and follow each other in variant order, such as the chromosomes or position
ranges that separate jobs wrote, into one fileset. Genotype records are copied
as they are; only a record that is stored against an earlier variant and whose
reference no longer precedes it in its block of 65,536 variants of the joined
file is written anew (as a plain record), and the variant index is rebuilt.
Every record of the inputs is checked on the way: a damaged input is refused
with an error of class \code{korvane_damaged_source_error}.
}
\details{
A chromosome may continue from one input into the next (a range split), but
not come back after another chromosome (PLINK 2 refuses a split chromosome);
where it continues, the next input may not start before the position where the
previous one ended. Inputs with different samples, out of order or overlapping
are refused with an error of class \code{korvane_input_error}, an existing
fileset without \code{overwrite} with \code{korvane_file_exists_error}.

The \code{.pvar} of the result keeps the \code{##} lines of every input (each
once, in the order first seen) and the bodies as they are: a \code{.pvar} as
PLINK 2 writes it is read as text, not as a table, and a line of it without the
fields its header names or with a position that is not a whole number is refused
as damaged. Inputs whose columns differ (or a \code{.pvar.zst}) are joined as
tables. The \code{.psam} is that of the first input. The three files are written under temporary names and
put in place together, as by \code{\link{write_pgen}}.
}
\examples{
dir <- tempfile(); dir.create(dir)
g <- matrix(c(0L, 1L, 2L, 1L), 2, 2)
for (chrom in 1:2)
  write_pgen(file.path(dir, chrom), g,
             data.frame(chrom = chrom, pos = 1:2, id = paste0(chrom, ":", 1:2),
                        ref = "A", alt = "C"), samples = c("s1", "s2"),
             progress = FALSE)
pgen_concat(file.path(dir, 1:2), file.path(dir, "all"), progress = FALSE)
read_pvar_table(file.path(dir, "all.pvar"))
}
