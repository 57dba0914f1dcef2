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

}  // namespace korvane

// .Call helpers of the R layer (writer_state_r.cpp).
extern "C" {
SEXP korvane_writer_is_open(SEXP writer);
SEXP korvane_writer_written(SEXP writer);
}
