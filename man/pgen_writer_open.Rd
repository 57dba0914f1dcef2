\name{pgen_writer_open}
\alias{pgen_writer_open}
\alias{pgen_writer_append}
\alias{pgen_writer_close}
\alias{print.korvane_pgen_writer}
\title{Write a PGEN file block by block}
\usage{
pgen_writer_open(path, n_samples, n_variants, phased = FALSE, max_alleles = 2L,
  compact = TRUE, overwrite = FALSE, dosage = FALSE)

pgen_writer_append(
  writer,
  genotype,
  allele_counts,
  phase = NULL,
  haploid = FALSE,
  variants_in_rows = FALSE
)

pgen_writer_close(writer, finish = TRUE)

\method{print}{korvane_pgen_writer}(x, ...)
}
\arguments{
\item{path}{Path of the \code{.pgen} file to create. It is made absolute at
open, so a later change of the working directory does not change which file
the writer finishes or deletes.}

\item{n_samples}{Number of samples of every variant.}

\item{n_variants}{Number of variants that will be written, exactly.}

\item{phased}{Whether phase of heterozygous calls may be recorded.}

\item{max_alleles}{Largest allele count (reference included) of any
variant, 2 to 255.}

\item{compact}{If \code{TRUE} (the default), a record may store its
biallelic genotype codes as the differences from an earlier variant's (PGEN
record types 2 and 3) where that is smaller, as PLINK 2 does: files of real
data with linkage disequilibrium get smaller, and every PGEN reader decodes
them. \code{FALSE} encodes each variant from its own calls alone.}

\item{overwrite}{If \code{FALSE} (the default), an existing file or link at
\code{path} is an error, at open and again at the finishing close (of two
writers of one path, exactly one then succeeds); if \code{TRUE}, the
finishing close replaces it (a link itself, not its target).}

\item{dosage}{If \code{TRUE}, the file carries fractional ALT dosages (as
pgenlibr's \code{dosage_present}): a double dosage matrix handed to
\code{pgen_writer_append()} is then read as dosages from 0 to 2, stored in
units of 1/16384 beside their hardcalls (see Details). The header then
stores 8-bit record types, so even a file of whole numbers differs from one
written without it. \code{FALSE} (the default) takes 0, 1, 2 and \code{NA}
only, and writes the bytes a writer without dosages always wrote.}

\item{writer}{A writer returned by \code{pgen_writer_open()}.}

\item{genotype}{Genotypes of the block, in one of two forms. Allele indices:
an integer, double or raw array \code{2 x n_samples x n} (or a vector of that
length), \code{NA}/255 for a missing allele. Or a dosage matrix of
alternate-allele counts 0, 1, 2 and \code{NA} (missing), integer or double,
\code{n_samples x n} (samples in rows), or \code{n x n_samples} with
\code{variants_in_rows = TRUE}; its variants are biallelic and unphased. A
matrix (two dimensions, integer or double) is a dosage matrix; a logical
matrix is refused (\code{TRUE} and \code{FALSE} are no allele counts). On a
writer opened with \code{dosage = TRUE} a double dosage matrix holds
fractional ALT dosages from 0 to 2, \code{NA} or \code{NaN} missing.}

\item{allele_counts}{Integer vector, one allele count per variant of the
block (reference included); its length is the number of variants in the
block.}

\item{phase}{\code{NULL}, or a logical (or raw) \code{n_samples x n} matrix:
\code{TRUE} where the call is phased, its first allele given first. Not for
a dosage matrix.}

\item{haploid}{If \code{TRUE}, a call with one missing allele is written as
the homozygous call of the other allele; otherwise it is written as missing,
and one warning per block gives the number of such calls. (The rule by sex
and chromosome is \code{\link{write_pgen}()}'s, which knows the tables.)}

\item{variants_in_rows}{For a dosage matrix: \code{TRUE} when its rows are
the variants and its columns the samples.}

\item{finish}{\code{TRUE} to finish the file; \code{FALSE} to abandon it and
delete it. Abandoning after a finishing close that failed still deletes the
incomplete file.}

\item{x}{A writer returned by \code{pgen_writer_open()}.}

\item{...}{Ignored.}
}
\value{
\code{pgen_writer_open()}: a writer object of class
\code{korvane_pgen_writer}.

\code{pgen_writer_append()}: the writer, invisibly.

\code{pgen_writer_close()}: for a finished file, a named integer vector of
eight counts: variants written, records per main-track form (\code{plain},
\code{one_bit}, \code{difflist}), records with a multiallelic track, with a
phase track, the bytes of a record length, and \code{ld_compressed}, the
records whose genotype codes were stored against an earlier variant's (0
with \code{compact = FALSE}); \code{NULL} after abandoning or for a writer closed
before.

\code{print()}: the writer, invisibly.
}
\description{
\code{pgen_writer_open()} creates a PLINK 2 genotype file (\code{.pgen}) and
returns a writer; \code{pgen_writer_append()} hands it the genotypes of the
next variants; \code{pgen_writer_close()} writes the header and variant index
(or, with \code{finish = FALSE}, deletes the file).
}
\details{
The file is written under a temporary name beside \code{path} (a hidden name
that carries the process and the host) and renamed to \code{path} only by a
finishing close, once it is synced to disk: an existing file at \code{path},
or the target of a link there, is never touched before, and a writer that is
abandoned, garbage-collected or left open at the end of the session leaves
nothing. The temporary file of a killed session is removed by the next writer
of the same path.

Genotypes are allele indices: 0 the reference allele, k the k-th alternate
allele, \code{NA} or 255 a missing allele. A block
holds two allele indices per sample and variant, as an array of dimensions
\code{c(2, n_samples, n_variants_in_block)} (or a vector of that length). A
block of biallelic variants may also be a dosage matrix of alternate-allele
counts. Either form is converted natively and read in place.

On a writer opened with \code{dosage = TRUE}, a double dosage matrix holds
imputed ALT dosages, stored as PLINK 2 and pgenlibr's \code{AppendDosages()}
store them (the same bytes): each value in units of 1/16384, rounded half up;
the main track holds its hardcall, the nearest whole number where that is at
most 0.1 (1638 units) away and missing otherwise; a dosage track lists the
samples whose stored dosage is not exactly their hardcall, so 0, 1 and 2 cost
nothing beyond the hardcalls. \code{NA} and \code{NaN} are missing, as they
are in a 0/1/2 double matrix. A value outside [0, 2] (an infinity included),
a dosage other than 0 of a variant without alternate allele, or any dosage of
a variant with more alleles is an error of class \code{korvane_input_error}
naming the variant and the sample. Without \code{dosage = TRUE} a fractional
value is refused as it always was; \code{\link{write_pgen}()} opens a dosage
writer by itself when its matrix holds one.

A block that fails part way (a bad allele index in its fifth variant, say)
keeps the variants before the failing one: they are written and counted, and
the error names the failing variant in the file and in the block (and, for a
bad allele index, the sample, its allele and the variant's allele count).
Such a file can still be finished only if the caller hands over the rest;
\code{\link{write_pgen}()} instead abandons the writer and leaves nothing
of the new fileset. After a failed record write (a full disk) only
abandoning is possible. Errors about files carry the system's reason, e.g.
"Fail to create 'x.pgen'. (No such file or directory)".

A writer is tied to the R session that opened it: one saved with
\code{saveRDS()} and read back prints as closed, and finishing it is an
error.

The \code{.pvar} and \code{.psam} files that PLINK 2 needs beside the
\code{.pgen} are not written here; \code{\link{write_pgen}()} writes all
three.
}
\examples{
prefix <- tempfile("blocks")
w <- pgen_writer_open(paste0(prefix, ".pgen"), n_samples = 3, n_variants = 3,
                      max_alleles = 3)
# Two variants as allele pairs (the second has three alleles), then one as a
# dosage matrix.
pgen_writer_append(w, array(c(0L, 0L, 0L, 1L, 1L, 1L,
                              0L, 2L, NA, NA, 0L, 1L), dim = c(2, 3, 2)),
                   allele_counts = c(2L, 3L))
pgen_writer_append(w, matrix(c(2L, 1L, 0L), nrow = 3), allele_counts = 2L)
w
pgen_writer_close(w)
# Imputed dosages need a writer that carries them.
w2 <- pgen_writer_open(tempfile(fileext = ".pgen"), n_samples = 3, n_variants = 1,
                       dosage = TRUE)
pgen_writer_append(w2, matrix(c(0.05, 1, 1.93), nrow = 3), allele_counts = 2L)
pgen_writer_close(w2)
# With the variant and sample tables, the file is a fileset to read back.
write_pvar_table(data.frame(CHROM = "1", POS = c(100, 200, 300), ID = c("v1", "v2", "v3"),
                            REF = "A", ALT = c("C", "G,T", "G")), paste0(prefix, ".pvar"))
write_psam_table(data.frame(IID = c("s1", "s2", "s3")), paste0(prefix, ".psam"))
read_pgen(prefix)$genotype
}
\seealso{
\code{\link{write_pgen}()} to write a whole fileset in one call.
}
