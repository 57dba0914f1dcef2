// .Call helpers of the genotype-file reader, registered next to the five routines.
#pragma once

#include <Rinternals.h>

extern "C" {
// Makes the handle that the other routines declared here take as `reader`. Routines of other files
// get the reader behind it through OpenReaderOrError(), which throws when the handle is not that
// of an open reader.
SEXP korvane_pgen_open(SEXP path, SEXP variant_count, SEXP sample_count, SEXP allele_counts,
                       SEXP variant_ids, SEXP plink1);
SEXP korvane_pgen_close(SEXP reader);
SEXP korvane_pgen_tracks(SEXP reader);
SEXP korvane_pgen_select_samples(SEXP reader, SEXP samples);
SEXP korvane_pgen_read_calls(SEXP reader, SEXP variants, SEXP with_phase, SEXP genotype,
                             SEXP phase);
SEXP korvane_pgen_read_dosages(SEXP reader, SEXP variants, SEXP as_double);
SEXP korvane_pgen_allele_count(SEXP reader, SEXP variant_cell);
SEXP korvane_pgen_read_copies(SEXP reader, SEXP dosage, SEXP variant_cell, SEXP allele_cell);
}
