// .Call helpers of read_pgen(), registered next to the five routines.
#pragma once

#include <Rinternals.h>

extern "C" {
SEXP korvane_store_biallelic(SEXP genotype, SEXP phase, SEXP column, SEXP codes,
                             SEXP phasePresent, SEXP source);
SEXP korvane_fold_allele_copies(SEXP genotype, SEXP column, SEXP copies, SEXP allele,
                                SEXP alleleCount, SEXP refCopies, SEXP source);
}
