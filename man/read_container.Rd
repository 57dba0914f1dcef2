\name{read_container}
\alias{read_container}
\title{Read the genotypes of an ARX container into R}
\usage{
read_container(
  path,
  variants = NULL,
  samples = NULL,
  dosage = FALSE,
  hardcalls = FALSE
)
}
\arguments{
\item{path}{Path of a container file written by \code{\link{pgen_import}}, or the
paths of the containers of an import split into jobs, in variant order.}

\item{variants}{\code{NULL} for every variant, or the variants to read: indices
(counting from 1) or IDs, in the order wanted.}

\item{samples}{\code{NULL} for every sample, or the samples to read, in the
order wanted: indices, IIDs, \code{"FID_IID"} strings (as PLINK 2 prints a
sample), or a data frame with columns \code{FID} and \code{IID}. An IID that
occurs in more than one family is refused, naming the families; an IID is taken
before a \code{"FID_IID"} string that reads the same. A fileset without FIDs
has every sample in family \code{"0"}.}

\item{dosage}{If \code{TRUE}, return one ALT dosage per sample and variant
instead of the alleles, as \code{\link{read_pgen}()} does: where the container
stores dosages, the stored dosage where the sample has one and the hardcall
elsewhere, in a double matrix; else the copies of the alternate allele (0, 1, 2)
in an integer matrix. \code{NA} is missing. Every selected variant must then be
biallelic.}

\item{hardcalls}{With \code{dosage = TRUE}, \code{TRUE} returns the hardcalls
only, in an integer matrix, dosages stored or not.}
}
\value{
A list of \code{genotype} (an integer array \code{2 x samples x variants} of
allele indices, \code{NA} missing; with \code{dosage = TRUE} a matrix
\code{samples x variants}, double where dosages are stored), \code{phase} (\code{NULL} where the container stores
no phase or with \code{dosage = TRUE}, else a logical matrix
\code{samples x variants}, \code{TRUE} where a heterozygous call is phased),
\code{variants} and \code{samples} (the tables, as \code{\link{read_pvar_table}}
and \code{\link{read_psam_table}} return them).

The arrays are named: \code{dimnames(genotype)} is
\code{list(NULL, <samples>, <variant IDs>)}, and the matrices (\code{phase},
\code{genotype} with \code{dosage = TRUE}) have \code{list(<samples>, <variant IDs>)}.
Samples are named by their IIDs, or all by \code{"FID_IID"} where an IID occurs
in more than one family among them; variant IDs are those of the file, a
missing ID \code{"."} and repeated IDs included.
}
\description{
Reads the calls that \code{\link{pgen_import}} stored in a container, with their
phase and the variant and sample tables, in the structure \code{\link{read_pgen}}
returns: \code{do.call(write_pgen, c(list(prefix), x))} writes them back as a
fileset.
}
\details{
The planes of the selected variants are read from the container packed, as
stored, about 1 MiB at a time, and rebuilt natively into the result: memory
beyond the result stays flat. Variants selected in increasing order share
reads; a selection in another order reads a variant at a time.

The containers of an import split into jobs (\code{start} and \code{count} of
\code{\link{pgen_import}}) are read together as one: \code{path} lists them in variant
order, and the result is that of one import of those variants, each
container's calls written straight into its columns of the result.
\code{variants} then counts (or names) the variants of all of them, in that order.
They must be imports of one source with the same samples whose ranges follow
each other without overlap (a gap between them, a job not yet done, is
allowed); others are refused with an error of class \code{korvane_input_error}.
}
\seealso{
\code{\link{read_pgen}}, \code{\link{pgen_import}}, \code{\link{write_pgen}}.
}
\examples{
genotype <- array(c(0L, 0L, 0L, 1L, 1L, 0L,
                    0L, 2L, NA, NA, 0L, 1L), dim = c(2, 3, 2))
phase <- matrix(c(FALSE, FALSE, TRUE, FALSE, FALSE, FALSE), nrow = 3)
variants <- data.frame(CHROM = "1", POS = c(100, 200), ID = c("v1", "v2"),
                       REF = c("A", "G"), ALT = c("C", "T,A"))
prefix <- tempfile("container_example")
write_pgen(prefix, genotype, variants, samples = c("s1", "s2", "s3"), phase = phase)
container <- paste0(prefix, ".arx")
pgen_import(prefix, container, verbose = FALSE)
x <- read_container(container)
identical(unname(x$genotype), genotype)
dimnames(x$genotype)
x$phase
read_container(container, variants = "v1", samples = c(3, 1))$genotype
}
