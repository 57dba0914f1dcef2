\name{pgen_import}
\alias{pgen_import}
\title{Import PGEN genotypes into an ARX container}
\usage{
pgen_import(prefix, container, start = 1, count = NA,
  verbose = interactive(), progress = verbose, overwrite = FALSE)
}
\arguments{
\item{prefix}{Path of the fileset without extension: a PLINK 2 fileset
(\code{.pgen}, \code{.pvar} or \code{.pvar.zst}, \code{.psam}) or a PLINK 1
fileset (\code{.bed}, \code{.bim}, \code{.fam}); a path ending in \code{.pgen}
or \code{.bed} names the fileset of that file. Where both a \code{.pgen} and a
\code{.bed} exist, the \code{.pgen} is read.}

\item{container}{Path of the container file to create.}

\item{start}{First variant to import, counting from 1.}

\item{count}{Number of variants to import; \code{NA} imports every variant
from \code{start} on.}

\item{verbose}{The older name of \code{progress = TRUE}/\code{FALSE}, its default.}

\item{progress}{\code{TRUE} to show the progress bar on the console, \code{FALSE}
for none, or a connection open for writing that receives the progress lines
(as for \code{\link{write_pgen}} and \code{\link{pgen_export}}). \code{NULL} is
\code{FALSE}.}

\item{overwrite}{Whether an existing \code{container} file may be replaced. The new container is written under a temporary name next to it and replaces it only once complete; a failed or interrupted import leaves no container behind.}
}
\value{
The path of the container, invisibly.
}
\description{
Reads a PLINK 2 or PLINK 1 fileset and writes a new ARX container: sample and variant annotations, and
the genotypes of every variant (or of a range of variants) as 2-bit planes
of allele indices.
}
\details{
The container holds these nodes:
\describe{
  \item{\code{sample.id}}{sample IDs (the \code{IID} column of the
    \code{.psam} file).}
  \item{\code{variant.id}, \code{chromosome}, \code{position}}{the \code{ID},
    \code{#CHROM} and \code{POS} columns of the imported variants.}
  \item{\code{allele}}{the alleles of each variant,
    \code{"REF,ALT1,ALT2,..."}.}
  \item{\code{genotype/data}}{2-bit planes. Each call is two allele indices
    (0 the reference allele, k the k-th alternate allele, 3 in every plane
    for a missing call); a plane holds two bits of every index, two values
    per sample. A variant with A alleles has \code{floor(A / 4) + 1} planes,
    and the last variant may carry one filler plane so that the planes end
    on a whole byte. An unphased call lists its alternate alleles first (the
    smaller first), then the reference allele; a phased one is in haplotype
    order.}
  \item{\code{genotype/@data}}{the number of planes of each variant.}
  \item{\code{phase/data}}{one phase flag per sample and variant, stored as a
    bit: 1 where a heterozygous call is phased, its two allele indices then
    stored in haplotype order. All 0 for a fileset without phase.}
  \item{\code{phase/@stored}}{present (holding 1) where the fileset stores
    phase; \code{pgen_export()} then writes a phased fileset.}
  \item{\code{dosage/@count}, \code{dosage/carrier}, \code{dosage/data}}{where the
    fileset stores ALT dosages (imputed data): per variant the number of samples
    with a stored dosage; for each variant with any, one flag per sample (1: the
    sample has a dosage) and the dosages of those samples in sample order as
    16-bit units of 1/16384, two bytes each, least significant first. The
    hardcalls stay in the planes; phased dosages are kept unphased, with a
    warning naming how many variants have them.}
  \item{\code{sample.family}, \code{sample.father}, \code{sample.mother},
    \code{sample.sex}}{the \code{FID}, \code{PAT}, \code{MAT} and
    \code{SEX} columns of the sample table, as text, where it has them.}
  \item{\code{phenotype/@name}, \code{phenotype/1}, \code{phenotype/2},
    ...}{the names of the phenotype columns and their values, as text.}
  \item{\code{variant.qual}, \code{variant.filter}, \code{variant.info},
    \code{variant.cm}}{the \code{QUAL}, \code{FILTER}, \code{INFO} and
    \code{CM} columns of the variant table, as text, where it has them.}
  \item{\code{variant.header}}{the \code{##} lines of the \code{.pvar}.}
}

Phase is stored for every variant, those with more than two alleles included.
A damaged genotype file is refused (an error of class
\code{korvane_damaged_source_error} naming the file, the variant and what is
wrong) and leaves no container.

The progress bar shows the share of variants done and an estimated time to
completion, at most about a hundred times per import and at most every
5 seconds; the last line gives the elapsed time. While it is shown (on the
console or a connection), an interrupt from the user stops the import with
the error \code{"User interrupts!"}.

An import that fails names the container in its error and leaves no
container behind: the partial file is removed, and an existing container of
that name stays as it was.
}
\seealso{
\code{\link{set_job_status}} to show a job number on the progress lines.
}
\examples{
genotype <- array(c(0L, 0L, 0L, 1L, 1L, 1L,
                    0L, 2L, NA, NA, 0L, 1L), dim = c(2, 3, 2))
variants <- data.frame(chrom = "1", pos = c(100, 200), id = c("v1", "v2"),
                       ref = c("A", "G"), alt = c("C", "T,A"))
dir <- tempfile()
dir.create(dir)
write_pgen(file.path(dir, "x"), genotype, variants, samples = c("s1", "s2", "s3"))
pgen_import(file.path(dir, "x"), file.path(dir, "x.arx"), verbose = FALSE)
file <- arxlib::arx_open(file.path(dir, "x.arx"))
arxlib::arx_nodes(file)
arxlib::arx_read(file, "allele")
arxlib::arx_close(file)
# The second variant alone, with its progress lines sent to a file.
log <- file.path(dir, "import.log")
con <- file(log, "w")
pgen_import(file.path(dir, "x"), file.path(dir, "part.arx"), start = 2, count = 1,
            progress = con)
close(con)
readLines(log)
}
