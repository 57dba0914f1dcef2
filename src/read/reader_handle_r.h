// The genotype-file reader behind a handle of korvane_pgen_open(), for routines
// of other files that read through it.
#pragma once

#include <R.h>
#include <Rinternals.h>

#include "read/pgen_reader.h"

namespace korvane {

// Raises an R error for anything but an open reader: call it before any object
// with a destructor is made.
PgenReader &OpenReaderOrError(SEXP pointer);

}  // namespace korvane
