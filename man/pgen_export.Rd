\name{pgen_export}
\alias{pgen_export}
\title{Export genotypes from a container back to a PGEN fileset}
\usage{
pgen_export(container, prefix, block_size = NA, progress = interactive(),
  overwrite = FALSE, compact = TRUE)
}
\arguments{
\item{container}{Path of a container file written by \code{\link{pgen_import}}.}
\item{prefix}{Path prefix of the fileset to write (\code{.pgen}, \code{.pvar}, \code{.psam});
a prefix ending in \code{.pgen} is taken without it.}
\item{block_size}{Number of variants read and written at a time; \code{NA} picks
about a million plane values (2-bit slots) per block.}
\item{progress}{\code{TRUE} to show a progress bar on the console, \code{FALSE}
for none, or a connection open for writing that receives the progress lines
(the bar of \code{\link{pgen_import}()}).}
\item{overwrite}{If \code{FALSE} (the default), an existing \code{.pgen}, \code{.pvar}
or \code{.psam} of the prefix is an error; if \code{TRUE}, the existing fileset is
replaced as a unit once the new one is complete, as in \code{\link{write_pgen}()}.
The container itself is never a file of the fileset.}

\item{compact}{Whether records may store their genotype codes as differences
from an earlier variant's where that is smaller; see \code{\link{pgen_writer_open}}.}
}
\value{
Invisibly, the named integer vector of counts returned by
\code{\link{pgen_writer_close}}.
}
\description{
Reads the genotypes that \code{\link{pgen_import}} stored in a container (the
2-bit planes of \code{genotype/data}, the plane counts of \code{genotype/@data},
and the sample and variant annotations) and writes them as a PLINK 2 fileset
through the korvane writer, a block of variants at a time, so memory stays
bounded whatever the size of the container.
}
\details{
Every call is rebuilt from its planes: plane \code{p} holds bits \code{2p} and
\code{2p + 1} of each allele index, and a slot whose planes read as a value not
below the variant's allele count is a missing allele. Where the container stores
phase (node \code{phase/@stored}), the fileset is phased and every stored phase
flag is written back. Where it stores dosages, they are written back as dosage
tracks: the \code{.pgen} of a dosage file imported and exported with the same
\code{compact} setting as it was written is the same file byte for byte (a
variant with dosages is written without the phase of its hardcalls). The sample
and variant tables are written whole (FID, IID,
PAT, MAT, SEX and the phenotypes; QUAL, FILTER, INFO, CM and the \code{##} header
lines), so a container of an earlier import, without these nodes, gives the
fileset it gave before. A container whose genotype nodes are missing
or whose plane counts do not add up to the stored planes is refused. As in
\code{\link{write_pgen}}, the three files are written under temporary names and
renamed into place only when all are complete, so a failed or interrupted export
leaves an existing fileset byte for byte as it was and no part of the new one.
}
\seealso{
\code{\link{pgen_import}}, \code{\link{write_pgen}}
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
pgen_export(file.path(dir, "x.arx"), file.path(dir, "y"), progress = FALSE)
identical(read_pgen(file.path(dir, "y"))$genotype, genotype)
}
