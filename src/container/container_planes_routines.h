// .Call routines between the container's genotype planes and R.
#pragma once

#include <Rinternals.h>

extern "C" {
SEXP korvane_append_container_block(SEXP root, SEXP genotype, SEXP phase, SEXP alleleCounts,
                                    SEXP sampleCount, SEXP pad);
SEXP korvane_progress_start(SEXP total, SEXP connection, SEXP verbose);
SEXP korvane_progress_forward(SEXP pointer, SEXP step);
}
