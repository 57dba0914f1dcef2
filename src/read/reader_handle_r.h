// The genotype-file reader behind a handle of korvane_pgen_open(), for routines
// of other files that read through it.
#pragma once

#include <R.h>
#include <Rinternals.h>

#include "read/pgen_reader.h"

namespace korvane {

// Throws Failure(kInput) for anything but an open reader: call it inside Guarded().
PgenReader &OpenReaderOrError(SEXP pointer);

}  // namespace korvane
