\name{write_pgen}
\alias{write_pgen}
\title{Write a PLINK 2 fileset in one call}
\usage{
write_pgen(prefix, genotype, variants, samples = NULL, phase = NULL,
  haploid = NULL, block_size = NA, progress = interactive(),
  overwrite = FALSE, compact = TRUE, variants_in_rows = FALSE, build = NULL)
}
\arguments{
\item{prefix}{Path prefix of the fileset; \code{.pgen}, \code{.pvar} and
\code{.psam} are appended to it. A prefix ending in \code{.pgen} is taken
without it.}

\item{genotype}{Either an integer, double or raw array of dimensions
\code{c(2, n_samples, n_variants)}: the two allele indices of every call; or
an integer or double dosage matrix \code{n_samples x n_variants} (a numeric
matrix is always a dosage matrix; a logical one is refused; a double one may
hold fractional dosages), \code{n_variants x n_samples} with
\code{variants_in_rows = TRUE}. Or the genotype object of another package,
with its variant and sample tables: a gaston \code{bed.matrix}, a bigsnpr
\code{bigSNP}, a \code{genio::read_plink()} list or a vcfR object (see
\code{\link{as_pgen_input}()}: which allele each counts, how its tables are
made); \code{variants} and \code{samples} then default to the object's, and
its genotypes are read a block of variants at a time.}

\item{variants}{Data frame with one row per variant and the columns
\code{CHROM}, \code{POS}, \code{ID}, \code{REF} and \code{ALT}, in upper
or lower case (the \code{.pvar} and VCF names). \code{ALT} lists the
alternate alleles separated by commas, or is \code{"."} for a variant with
none. \code{POS} holds whole numbers from 0 to 2147483646, as numbers or
character strings. Optional columns: \code{QUAL} (numbers, \code{NA}
missing), \code{FILTER} and \code{INFO} (character, \code{NA} missing; the
INFO keys are declared in the \code{.pvar} header so that PLINK 2 keeps
them) and \code{CM} (centimorgan positions). Other columns (a gene, a
frequency) are written as further \code{.pvar} columns, which PLINK 2 reads
past, and read back by \code{\link{read_pgen}()} and
\code{\link{read_container}()} with their types. A data.table or tibble is
taken as a data frame. No field may be empty or
contain white space, and the variants of a chromosome must be together
(PLINK 2 refuses a "split chromosome"; \code{chr1} and \code{1}, or
\code{X} and \code{23}, are the same chromosome to it). For a dosage
matrix every variant has at most one alternate allele.}

\item{samples}{Character vector of sample IDs (IIDs), one per sample, all
different; or a data frame with one row per sample, a column \code{IID} and
optional columns \code{FID} (family ID), \code{SEX} (1 or \code{"M"} /
\code{"male"}, 2 or \code{"F"} / \code{"female"}, \code{NA} or 0 unknown),
\code{PAT} and \code{MAT} (parent IIDs, \code{NA} or \code{"0"} unknown);
these names are taken in any case. ID columns hold character strings or
whole numbers (written in full, never \code{1e+05}; a parent 0 or \code{NA}
is unknown); a data.table or tibble is taken as a data frame. Every other
column is a phenotype:
numbers (\code{NA} missing), logical for case (\code{TRUE}) and control
(\code{FALSE}), or character categories. A sample is identified by
(\code{FID}, \code{IID}), so one IID may occur in two families. By default
the sample \code{dimnames} of \code{genotype} (the second of an allele
array; the row names of a dosage matrix, its column names with
\code{variants_in_rows = TRUE}), or \code{sample1},
\code{sample2}, \ldots when there are none.}

\item{phase}{\code{NULL} (nothing phased), or a logical matrix
\code{n_samples x n_variants} that is \code{TRUE} where a heterozygous call
is phased, its first allele being on the first haplotype. A fileset with
phase records phase for those calls only. Not for a dosage matrix.}

\item{haploid}{Which calls are haploid. \code{"auto"} (the default where
\code{samples} has a \code{SEX} column; \code{FALSE} otherwise) follows the
sample's sex and the chromosome as PLINK 2 does: the calls of males on X
outside the pseudo-autosomal regions PAR1 and PAR2 (whose bounds \code{build}
names), and every sample's calls on Y and MT. There a call with one missing
allele, \code{(1, NA)}, or a dosage of 1 is the haploid call of that allele,
stored homozygous (PLINK 2 prints it haploid, \code{1}); a homozygous call or a
dosage of 2 is the same call; a heterozygous call is an error naming the
variant and the sample. A fractional dosage there of at most 1 is the haploid ALT
dosage and is stored doubled (0.25 as 0.5), as a dosage of 1 is stored 2; one
between 1 and 2 is an error. PLINK 2 keeps females' calls on Y in the file and
prints them haploid too, but leaves them out of its counts (\code{--freq},
\code{--missing} count males only), so they are written as given by the same
rule; samples of unknown sex are diploid on X. \code{TRUE} makes every call
with one missing allele the homozygous call of the other (and refuses
nothing); \code{FALSE} writes every call as diploid. Wherever a call with one
missing allele is written as missing, one warning gives their number.}

\item{block_size}{Number of variants converted and written at a time;
\code{NA} picks a size of about 16 MB of allele bytes.}

\item{progress}{\code{TRUE} to show a progress bar on the console while the
blocks are written (only when there is more than one block), \code{FALSE} for
none, or a connection open for writing that receives the progress lines; the
same bar as \code{\link{pgen_import}()}'s.}

\item{overwrite}{If \code{FALSE} (the default), an existing \code{.pgen},
\code{.pvar} or \code{.psam} of the prefix is an error (of two writers of a new
prefix, exactly one succeeds); if \code{TRUE}, the existing fileset is
replaced as a unit once the new one is complete: a write cut short at any
moment leaves the old fileset, or the new one whole, or no \code{.pgen} until
the next call on the prefix brings the old fileset back.}

\item{compact}{Whether records may store their genotype codes as
differences from an earlier variant's where that is smaller; see
\code{\link{pgen_writer_open}()}.}

\item{variants_in_rows}{For a dosage matrix: \code{TRUE} when its rows are
the variants and its columns the samples. Where the matrix's row (or column)
names are the variant IDs of \code{variants}, as in genio's layout, they decide
the orientation, and a \code{variants_in_rows} given against them is an error.
A logical matrix is no dosage matrix and is refused.}

\item{build}{The genome build whose pseudo-autosomal regions of X are
diploid for males: \code{"hg38"} (GRCh38, PAR1 up to 2781479, PAR2 from
155701383), \code{"hg19"} (GRCh37: 2699520, 154931044), \code{"hg18"}, or
\code{"none"} for all of X (PLINK 2's bounds of \code{--split-par}). Needed only
when \code{haploid = "auto"} meets males and variants on X. Variants on
chromosome \code{XY} (or \code{PAR1}, \code{PAR2}) are diploid whatever the build.}
}
\value{
Invisibly, the named integer vector of counts returned by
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

A double dosage matrix may hold imputed, fractional ALT dosages from 0 to 2
(\code{NA} and \code{NaN} both missing). When any value is fractional, the
\code{.pgen} carries them as PLINK 2 and pgenlibr's \code{AppendDosages()} do,
byte for byte: each dosage in units of 1/16384 (rounded half up), its hardcall
the nearest whole number where that is at most 0.1 away (else missing), and a
dosage track of the samples whose dosage is not exactly their hardcall (see
\code{\link{pgen_writer_open}()}, \code{dosage = TRUE}).
\code{pgenlibr::ReadList()} and \code{plink2 --export A} give the dosages
back, hardcall readers the hardcalls. A value outside [0, 2], or a fractional
dosage of a variant without alternate allele, is an error naming its variant
and sample. A matrix of whole numbers writes the same bytes as its integer
form.

The genotypes are converted natively and handed to the PGEN writer in blocks
of consecutive variants, read in place: no copy of the input is made.

The three files are written under temporary names in the target directory
and renamed into place only when all of them are complete. If anything
fails on the way (a bad allele index, a full disk, an interrupt), the
temporary files are removed: an existing fileset of the same prefix is left
byte for byte as it was, and no part of the new one remains. An error names
the variant (its position and ID) and, for a bad allele index, the sample
and the variant's allele count; an interrupt reaches the caller as an
interrupt after this cleanup.
}
\examples{
genotype <- array(c(0L, 0L, 0L, 1L, 1L, 1L,
                    0L, 2L, NA, NA, 0L, 1L), dim = c(2, 3, 2))
variants <- data.frame(chrom = "1", pos = c(100, 200), id = c("v1", "v2"),
                       ref = c("A", "G"), alt = c("C", "T,A"))
prefix <- tempfile("example")
write_pgen(prefix, genotype, variants, samples = c("s1", "s2", "s3"))
list.files(dirname(prefix), basename(prefix))
read_pgen(prefix)$genotype[, , 2]
# PLINK 2 reads the fileset, where it is installed.
if (nzchar(Sys.which("plink2"))) {
  system2("plink2", c("--pfile", prefix, "--freq", "--out", prefix), stdout = FALSE)
  print(read.delim(paste0(prefix, ".afreq"), check.names = FALSE))
}
# The same samples as alternate-allele counts of two biallelic variants.
dosage <- matrix(c(0L, 1L, 2L, 0L, NA, 1L), nrow = 3,
                 dimnames = list(c("s1", "s2", "s3"), NULL))
variants$alt <- c("C", "T")
write_pgen(prefix, dosage, variants, overwrite = TRUE)
read_pgen(prefix, dosage = TRUE)$genotype
# Imputed dosages: a double matrix with fractional values.
imputed <- matrix(c(0.05, 1, 1.93, 0.5, NA, 2), nrow = 3,
                  dimnames = list(c("s1", "s2", "s3"), NULL))
write_pgen(prefix, imputed, variants, overwrite = TRUE)
if (requireNamespace("pgenlibr", quietly = TRUE)) {
  pgen <- pgenlibr::NewPgen(paste0(prefix, ".pgen"))
  print(pgenlibr::ReadList(pgen, 1:2))
  pgenlibr::ClosePgen(pgen)
}
}
\seealso{
\code{\link{pgen_writer_open}()} to write a PGEN file block by block;
\code{\link{as_pgen_input}()} for the objects of gaston, bigsnpr, genio and vcfR.
}
