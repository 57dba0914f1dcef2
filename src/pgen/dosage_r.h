// .Call helpers of the R layer for fractional dosages (dosage_r.cpp).
#pragma once

#include <Rinternals.h>

extern "C" {
// Turns the dosage mode of an open writer that has written no variant yet on (TRUE);
// FALSE leaves a writer without it as it is. Returns R NULL.
SEXP korvane_writer_set_dosage(SEXP writer, SEXP dosage);
// TRUE when a double vector holds a finite value that is not a whole number.
SEXP korvane_has_fractional_dosage(SEXP values);
}
