\name{korvane-package}
\alias{korvane-package}
\alias{korvane}
\docType{package}
\title{korvane: Write PLINK 2 Genotype Files and Import Them into Containers}
\description{
korvane writes PLINK 2 binary genotype filesets (\code{.pgen}, \code{.pvar},
\code{.psam}) from R, reads them back, and moves their genotypes into an ARX
hierarchical array container and out again. The PGEN writer is native: it
converts each block of genotypes in place and picks the compact encoding of
every variant record, so data sets larger than memory are written block by
block.
}
\details{
The main functions:
\describe{
  \item{\code{\link{write_pgen}()}}{writes a whole fileset from a dosage matrix
    (0, 1, 2, \code{NA}) or from an array of allele pairs with optional phase,
    with the variant and sample tables.}
  \item{\code{\link{read_pgen}()}}{reads a PLINK 2 or PLINK 1 fileset, or some
    of its samples and variants, into the arguments \code{write_pgen()} takes.}
  \item{\code{\link{pgen_writer_open}()}, \code{\link{pgen_writer_append}()},
    \code{\link{pgen_writer_close}()}}{write a \code{.pgen} file block by
    block.}
  \item{\code{\link{read_pvar_table}()}, \code{\link{write_pvar_table}()},
    \code{\link{read_psam_table}()}, \code{\link{write_psam_table}()}}{read
    and write the variant and sample tables.}
  \item{\code{\link{pgen_import}()}}{imports a fileset, or a range of its
    variants, into a container, with a progress bar;
    \code{\link{set_job_status}()} shows a job number on its progress lines
    when an import is split into jobs.}
  \item{\code{\link{pgen_export}()}}{writes the genotypes of a container back
    to a fileset.}
}
The vignette \dQuote{Getting started} (\code{vignette("korvane", package =
"korvane")}) walks through each step and has recipes for data from a VCF,
vcfR, gaston and genio.

Errors are conditions whose class says what failed, so that a caller can
handle them by class: see \link{korvane-conditions}.
}
\seealso{
\code{vignette("korvane", package = "korvane")}, \link{korvane-conditions}
}
\examples{
prefix <- tempfile("korvane")
dosage <- matrix(c(0L, 1L, 2L, 1L, NA, 0L), nrow = 3,
                 dimnames = list(c("s1", "s2", "s3"), NULL))
variants <- data.frame(CHROM = "1", POS = c(100, 200), ID = c("v1", "v2"),
                       REF = "A", ALT = "G")
write_pgen(prefix, dosage, variants)
read_pgen(prefix, dosage = TRUE)$genotype
}
\keyword{package}
