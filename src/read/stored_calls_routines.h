// .Call routine of read_container(), registered in init_r.cpp.
#pragma once

#include <Rinternals.h>

// Fills `genotype` (2 x selected samples x variants integer array, or a selected
// samples x variants matrix of alternate-allele copies) and `phase` (NULL or a
// logical selected samples x variants matrix) with the calls of the 1-based
// `variants` and `samples` (NULL: all) of the container whose root node object is
// `root`, given the plane and allele counts of every stored variant.
extern "C" SEXP korvane_read_container_calls(SEXP root, SEXP genotype, SEXP phase, SEXP variants,
                                             SEXP planes, SEXP alleleCounts, SEXP sampleCount,
                                             SEXP samples, SEXP bufferBytes);
