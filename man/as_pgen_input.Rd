\name{as_pgen_input}
\alias{as_pgen_input}
\title{Genotype objects of gaston, bigsnpr, genio and vcfR as input of write_pgen()}
\usage{
as_pgen_input(x, ...)
}
\arguments{
\item{x}{A gaston \code{bed.matrix}, a bigsnpr \code{bigSNP}, a list returned by
\code{genio::read_plink()} (elements \code{X}, \code{bim} and \code{fam}), a
vcfR \code{vcfR} object, or an object \code{as_pgen_input()} returned.}
\item{...}{Unused.}
}
\value{
An object of class \code{korvane_pgen_input}: a list with the \code{variants}
and \code{samples} tables \code{\link[=write_pgen]{write_pgen()}} writes (a
table given to \code{write_pgen()} takes the place of the object's), the
numbers of samples (\code{n_samples}) and variants (\code{n_variants}), and how
the genotypes are read.
}
\description{
\code{\link[=write_pgen]{write_pgen()}} takes the genotype objects of four
packages as they are, with their variant and sample tables:
\code{write_pgen("x", obj)} writes \code{x.pgen}, \code{x.pvar} and
\code{x.psam}. \code{as_pgen_input()} is the conversion it runs: it takes the
tables from the object and says how its genotypes are read, without reading
them. The genotypes are read and written a block of variants at a time, so an
object larger than memory (a bigsnpr \code{bigSNP} backed by its file) is never
held whole.
}
\details{
\describe{
\item{gaston \code{bed.matrix}}{The calls count copies of \code{A2}: \code{REF}
is \code{A1}, \code{ALT} is \code{A2} (\code{gaston::read.vcf()} sets \code{A1}
to the VCF's REF; for a \code{.bed} read by \code{gaston::read.bed.matrix()},
\code{A1} is the \code{.bim}'s fifth column). A range of variants is read at a
time with \code{gaston::as.matrix()}. Variants from \code{@snps} (\code{chr},
\code{pos}, \code{id}, \code{A1}, \code{A2}, and \code{dist} as \code{CM} where
it is not all 0), samples from \code{@ped} (\code{famid}, \code{id},
\code{father}, \code{mother}, \code{sex}, \code{pheno}).}
\item{bigsnpr \code{bigSNP}}{The codes of \code{$genotypes} (an
\code{FBM.code256}) count copies of \code{allele1}: \code{REF} is
\code{allele2}, \code{ALT} is \code{allele1} (for a \code{.bed} read by
\code{bigsnpr::snp_readBed()}, PLINK's A1 as ALT, as PLINK 2 takes it). The
file-backed matrix is read a block of variants at a time from its backing
file. Variants from \code{$map}, samples from \code{$fam}. Imputed genotypes
(a code of fractional dosages) are written as dosages.}
\item{genio \code{read_plink()} list}{\code{X} (variants in rows) counts copies
of the \code{alt} allele of \code{bim}: \code{REF} is \code{ref}, \code{ALT} is
\code{alt} (PLINK's A2 and A1). \code{X} is read in place; fractional values
are written as dosages. Samples from \code{fam}.}
\item{vcfR \code{vcfR}}{The \code{GT} field of \code{@gt} is read as allele
indices, a block of variants at a time: \code{|} marks a phased call, \code{.}
a missing allele, a call of one allele (\code{1}, a haploid call) is taken as
the homozygous call, as PLINK 2 takes it; multiallelic variants keep all their
alleles. A call of more than two alleles is refused, naming variant and sample.
Variants from \code{@fix} (with \code{QUAL}, \code{FILTER} and \code{INFO}; a
missing ID or ALT is \code{"."}), the sample IDs from the columns of
\code{@gt}. A variant whose \code{FORMAT} has no \code{GT} is written as
missing.}
}

The samples of gaston, bigsnpr and genio come with their PLINK 1 columns:
family, parents (0 unknown) and sex (1 male, 2 female, 0 unknown), so that
\code{write_pgen()} follows the sex on X, Y and MT (\code{haploid = "auto"},
which then needs \code{build} where males have calls on X); the phenotype is
written as \code{PHENO1}, case/control where it holds only 1, 2 and missing (0,
-9), a number otherwise, and left out where every value is missing.

Back out: \code{\link[=read_pgen]{read_pgen()}} gives the calls as matrices
with sample and variant dimnames, from which each package's object is made
again: \code{gaston::as.bed.matrix(read_pgen(p, dosage = TRUE)$genotype)}, a
genio \code{X} as \code{t(read_pgen(p, dosage = TRUE)$genotype)}; for bigsnpr
and vcfR, PLINK 2 converts the fileset (\code{plink2 --pfile p --make-bed} for
\code{bigsnpr::snp_readBed()}, \code{--export vcf} for
\code{vcfR::read.vcfR()}). \code{\link[=pgen_import]{pgen_import()}} takes the
fileset into a container in one call.
}
\examples{
if (requireNamespace("gaston", quietly = TRUE)) {
  bm <- gaston::as.bed.matrix(
    matrix(c(0L, 1L, 2L, NA, 1L, 1L), nrow = 3),
    fam = data.frame(famid = "f", id = c("g1", "g2", "g3"), father = 0, mother = 0,
                     sex = 0, pheno = NA),
    bim = data.frame(chr = 3, id = c("m1", "m2"), dist = 0, pos = c(10, 20),
                     A1 = c("A", "C"), A2 = c("G", "T")))
  as_pgen_input(bm)$variants
  prefix <- tempfile("gaston")
  write_pgen(prefix, bm)
  read_pgen(prefix, dosage = TRUE)$genotype
}
}
\seealso{
\code{\link[=write_pgen]{write_pgen()}}.
}
