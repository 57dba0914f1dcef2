\name{write_pgen}
\alias{write_pgen}
\title{Write a PLINK 2 fileset in one call}
\usage{
write_pgen(prefix, genotype, variants, samples = NULL, phase = NULL,
  haploid = FALSE, block_size = NA, progress = interactive(),
  variants_in_rows = FALSE)
}
\arguments{
\item{prefix}{Path prefix of the fileset; \code{.pgen}, \code{.pvar} and
\code{.psam} are appended to it.}

\item{genotype}{Either an integer, double or raw array of dimensions
\code{c(2, n_samples, n_variants)}: the two allele indices of every call; or
an integer or double dosage matrix \code{n_samples x n_variants} (a matrix is
always a dosage matrix), \code{n_variants x n_samples} with
\code{variants_in_rows = TRUE}.}

\item{variants}{Data frame with one row per variant and the columns
\code{chrom}, \code{pos}, \code{id}, \code{ref} and \code{alt}. \code{alt}
lists the alternate alleles separated by commas, or is \code{"."} for a
variant with none. No field may be empty or contain white space. For a
dosage matrix every variant has at most one alternate allele.}

\item{samples}{Character vector of sample IDs, one per sample, all
different. By default the sample \code{dimnames} of \code{genotype} (the
second of an allele array; the row names of a dosage matrix, its column
names with \code{variants_in_rows = TRUE}), or \code{sample1},
\code{sample2}, \ldots when there are none.}

\item{phase}{\code{NULL} (nothing phased), or a logical matrix
\code{n_samples x n_variants} that is \code{TRUE} where a heterozygous call
is phased, its first allele being on the first haplotype. A fileset with
phase records phase for those calls only. Not for a dosage matrix.}

\item{haploid}{If \code{TRUE}, a call with one missing allele is written as
the homozygous call of the other allele.}

\item{block_size}{Number of variants converted and written at a time;
\code{NA} picks a size of about 16 MB of allele bytes.}

\item{progress}{Whether to show a progress bar while the blocks are written
(only when there is more than one block).}

\item{variants_in_rows}{For a dosage matrix: \code{TRUE} when its rows are
the variants and its columns the samples.}
}
\value{
Invisibly, the named integer vector of seven counts returned by
\code{\link{pgen_writer_close}()}.
}
\description{
Writes the genotypes of a whole data set as the three files PLINK 2 opens
with \code{--pfile prefix}: \code{prefix.pgen} (the genotypes),
\code{prefix.pvar} (the variant table) and \code{prefix.psam} (the sample
IDs).
}
\details{
Genotypes come in one of two forms. Allele indices: 0 the reference
allele, k the k-th alternate allele of the variant's \code{alt} column,
\code{NA} or 255 a missing allele. The allele count of every variant is one
more than the number of its alternate alleles; a genotype naming an allele
the variant does not have is an error, as is a value that is not a whole
number from 0 to 254 (or 255). Or a dosage matrix: the number of copies of
the alternate allele, 0 (homozygous reference), 1, 2 or \code{NA} (missing),
for biallelic unphased variants, as \code{pgenlibr::ReadList()}, gaston and
bigsnpr give them (samples in rows) or genio does (variants in rows). Every
value is checked; a bad one is an error naming its variant and sample.

The genotypes are converted natively and handed to the PGEN writer in blocks
of consecutive variants, read in place: no copy of the input is made.

If anything fails on the way (a bad allele index, a full disk, an
interrupt), the writer is abandoned and none of the three files is left
behind.
}
\examples{
genotype <- array(c(0L, 0L, 0L, 1L, 1L, 1L,
                    0L, 2L, NA, NA, 1L, 0L), dim = c(2, 3, 2))
variants <- data.frame(chrom = "1", pos = c(100, 200), id = c("v1", "v2"),
                       ref = c("A", "G"), alt = c("C", "T,A"))
prefix <- file.path(tempdir(), "example")
write_pgen(prefix, genotype, variants, samples = c("s1", "s2", "s3"))
# The same samples as alternate-allele counts of two biallelic variants.
dosage <- matrix(c(0L, 1L, 2L, 0L, NA, 1L), nrow = 3,
                 dimnames = list(c("s1", "s2", "s3"), NULL))
variants$alt <- c("C", "T")
write_pgen(prefix, dosage, variants)
}
\seealso{
\code{\link{pgen_writer_open}()} to write a PGEN file block by block.
}
