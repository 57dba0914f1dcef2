// Native helpers of the R layer that publish files written under temporary names.
#pragma once

#include <Rinternals.h>

extern "C" {
SEXP korvane_temporary_stem(SEXP base);
SEXP korvane_publish_file(SEXP from, SEXP to, SEXP dir, SEXP replace);
SEXP korvane_publish_fileset(SEXP dir, SEXP base, SEXP parts, SEXP finals, SEXP asides,
                             SEXP replace, SEXP wait_seconds);
SEXP korvane_recover_prefix(SEXP dir, SEXP base, SEXP remove_leftovers);
}
