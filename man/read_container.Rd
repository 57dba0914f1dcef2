\name{read_container}
\alias{read_container}
\title{Read the genotypes of an ARX container into R}
\usage{
read_container(path, variants = NULL, samples = NULL, dosage = FALSE)
}
\arguments{
\item{path}{Path of a container file written by \code{\link{pgen_import}}.}

\item{variants}{\code{NULL} for every variant, or the variants to read: indices
(counting from 1) or IDs, in the order wanted.}

\item{samples}{\code{NULL} for every sample, or the samples to read: indices or
IIDs, in the order wanted.}

\item{dosage}{If \code{TRUE}, return the number of copies of the alternate allele
of each call (0, 1, 2, \code{NA} missing) instead of the alleles; every selected
variant must then be biallelic.}
}
\value{
A list of \code{genotype} (an integer array \code{2 x samples x variants} of
allele indices, \code{NA} missing; with \code{dosage = TRUE} an integer matrix
\code{samples x variants}), \code{phase} (\code{NULL} where the container stores
no phase or with \code{dosage = TRUE}, else a logical matrix
\code{samples x variants}, \code{TRUE} where a heterozygous call is phased),
\code{variants} and \code{samples} (the tables, as \code{\link{read_pvar_table}}
and \code{\link{read_psam_table}} return them).
}
\description{
Reads the calls that \code{\link{pgen_import}} stored in a container, with their
phase and the variant and sample tables, in the structure \code{\link{read_pgen}}
returns: \code{do.call(write_pgen, c(list(prefix), x))} writes them back as a
fileset.
}
\details{
Only the planes of the selected variants are read from the container, a run of
consecutive variants at a time.
}
\seealso{
\code{\link{read_pgen}}, \code{\link{pgen_import}}, \code{\link{write_pgen}}.
}
