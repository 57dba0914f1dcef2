// .Call routines of pgen_export(), registered in init_r.cpp.
#pragma once

#include <Rinternals.h>

// Writes the variants of one block from the container whose root node object is
// `root`: plane counts and allele counts of each, the block's first value in
// genotype/data (0-based).
extern "C" SEXP korvane_write_container_block(SEXP writer, SEXP root, SEXP firstValue,
                                              SEXP planes, SEXP alleleCounts);

// The same for a phased fileset, with the phase flags of the block read from
// phase/data from its first flag (0-based).
extern "C" SEXP korvane_write_phased_container_block(SEXP writer, SEXP root, SEXP firstValue,
                                                     SEXP firstFlag, SEXP planes,
                                                     SEXP alleleCounts);
