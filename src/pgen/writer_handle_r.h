// The external pointer that owns a writer carries its own tag, so that no other
// pointer is ever taken for a writer.
#pragma once

#include <Rinternals.h>

#include "pgen/pgen_writer.h"

namespace korvane {

// The tag symbol of every writer pointer.
SEXP WriterTag();

// Whether `pointer` is an external pointer made for a writer (open or closed).
bool IsWriterPointer(SEXP pointer);

// The writer behind `pointer`, or null for a closed writer or any other object.
PgenWriter *LiveWriter(SEXP pointer);

// The open writer behind `pointer`; a closed writer or any other object is an input
// failure (korvane::Failure), for a routine guarded by host/boundary.h.
PgenWriter &OpenWriterOrError(SEXP pointer);

}  // namespace korvane
