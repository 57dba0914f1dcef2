\name{read_pgen}
\alias{read_pgen}
\title{Read the genotypes of a PLINK fileset into R}
\usage{
read_pgen(
  prefix,
  variants = NULL,
  samples = NULL,
  dosage = FALSE,
  hardcalls = FALSE
)
}
\arguments{
\item{prefix}{Path of the fileset without extension; a path ending in
\code{.pgen} or \code{.bed} names the fileset of that file. Where both a
\code{.pgen} and a \code{.bed} exist, the \code{.pgen} is read.}
\item{variants}{\code{NULL} for every variant, or the variants to read: indices
(counting from 1) or IDs, in the order wanted.}
\item{samples}{\code{NULL} for every sample, or the samples to read, in the
order wanted: indices, IIDs, \code{"FID_IID"} strings (as PLINK 2 prints a
sample), or a data frame with columns \code{FID} and \code{IID}. An IID that
occurs in more than one family is refused, naming the families; an IID is taken
before a \code{"FID_IID"} string that reads the same. A fileset without FIDs
has every sample in family \code{"0"}.}
\item{dosage}{If \code{TRUE}, return one ALT dosage per sample and variant
instead of the alleles: where the file stores dosages (imputed data), the
stored dosage (in steps of 1/16384) where the sample has one and the
hardcall (0, 1, 2) elsewhere, in a double matrix, as pgenlibr's
\code{ReadList()} reads them; in a file without dosages, the copies of the
alternate allele (0, 1, 2) in an integer matrix. \code{NA} is missing. Every
selected variant must then be biallelic.}

\item{hardcalls}{With \code{dosage = TRUE}, \code{TRUE} returns the hardcalls only
(0, 1, 2, \code{NA} where the dosage is more than 0.1 from a whole number), in
an integer matrix, as pgenlibr's \code{ReadIntList()}, dosages stored or not.}
}
\value{
A list of
\describe{
  \item{\code{genotype}}{an integer array \code{2 x samples x variants} of allele
    indices (0 the reference allele, k the k-th alternate allele, \code{NA}
    missing); an unphased heterozygous call lists its smaller index first. With
    \code{dosage = TRUE}, a matrix \code{samples x variants}: double where
    the file stores dosages (and \code{hardcalls} is \code{FALSE}), else integer.}
  \item{\code{phase}}{\code{NULL} where the fileset stores no phase (and with
    \code{dosage = TRUE}), else a logical matrix \code{samples x variants},
    \code{TRUE} where a heterozygous call is phased (its first allele on the
    first haplotype).}
  \item{\code{variants}}{the variant table of the selected variants, as
    \code{\link{read_pvar_table}} returns it.}
  \item{\code{samples}}{the sample table of the selected samples, as
    \code{\link{read_psam_table}} returns it.}
}

The arrays are named: \code{dimnames(genotype)} is
\code{list(NULL, <samples>, <variant IDs>)}, and the matrices (\code{phase},
\code{genotype} with \code{dosage = TRUE}) have \code{list(<samples>, <variant IDs>)}.
Samples are named by their IIDs, or all by \code{"FID_IID"} where an IID occurs
in more than one family among them; variant IDs are those of the file, a
missing ID \code{"."} and repeated IDs included.
}
\description{
Reads the calls of a PLINK 2 fileset (\code{.pgen}, \code{.pvar} or
\code{.pvar.zst}, \code{.psam}) or of a PLINK 1 fileset (\code{.bed},
\code{.bim}, \code{.fam}), with the variant and sample tables,
as the arguments \code{\link{write_pgen}} takes:
\code{do.call(write_pgen, c(list(prefix), x))} writes them back.
}
\details{
Calls are read with their phase, those of variants with more than two
alleles included. Every record read is checked as it is decoded: a damaged
genotype file is refused with an error of class
\code{korvane_damaged_source_error} that names the file, the variant and what
is wrong.

Only the selected samples and variants are read from the genotype file. A
fileset that lacks one of its files is refused with the names of the files
missing.
}
\seealso{
\code{\link{write_pgen}}, \code{\link{read_pvar_table}}
}
\examples{
genotype <- array(c(0L, 0L, 0L, 1L, 1L, 1L,
                    0L, 2L, NA, NA, 0L, 1L), dim = c(2, 3, 2))
variants <- data.frame(chrom = "1", pos = c(100, 200), id = c("v1", "v2"),
                       ref = c("A", "G"), alt = c("C", "T,A"))
prefix <- tempfile("read_example")
write_pgen(prefix, genotype, variants, samples = c("s1", "s2", "s3"), progress = FALSE)
x <- read_pgen(prefix)
identical(unname(x$genotype), genotype)
dimnames(x$genotype)
x$variants
read_pgen(prefix, variants = "v1", samples = c(3, 1))$genotype
# The list holds the arguments of write_pgen(): write it again.
do.call(write_pgen, c(list(tempfile("copy")), x))
}
