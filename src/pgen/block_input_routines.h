// The R layer's native writer helpers, registered beside the five routines.
#pragma once

#include <Rinternals.h>

extern "C" {
// Writes variants [first, first + count) of a 2 x samples x variants allele array
// (raw, integer, logical or double); phase NULL, raw or logical samples x variants;
// haploidRule NULL or list(kind per variant, male per sample). Returns the fault
// record and the count of half-missing calls written as missing.
SEXP korvane_write_allele_block(SEXP writer, SEXP genotype, SEXP first, SEXP count,
                                SEXP alleleCounts, SEXP phase, SEXP haploid, SEXP haploidRule);
// Writes variants [first, first + count) of a 0/1/2 dosage matrix.
SEXP korvane_write_dosage_block(SEXP writer, SEXP dosage, SEXP variantsInRows, SEXP first,
                                SEXP count, SEXP alleleCounts, SEXP haploidRule);
// Writes the variants of a block of container planes.
SEXP korvane_write_plane_block(SEXP writer, SEXP values, SEXP planes, SEXP alleleCounts);
}
