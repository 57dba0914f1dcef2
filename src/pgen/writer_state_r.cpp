// Helpers of the R layer around the writer routines: whether a pointer is a live
// writer and how many variants it has written. They raise no error of their own.
#include "host/boundary.h"
#include "host/routines.h"
#include "pgen/writer_handle_r.h"

// TRUE for a live writer, FALSE for a closed one, NA for any other object.
extern "C" SEXP korvane_writer_is_open(SEXP writer) {
  return korvane::Guarded([&] {
    if (!korvane::IsWriterPointer(writer)) return Rf_ScalarLogical(NA_LOGICAL);
    return Rf_ScalarLogical(korvane::LiveWriter(writer) != nullptr);
  });
}

// NA for anything but a live writer.
extern "C" SEXP korvane_writer_written(SEXP writer) {
  return korvane::Guarded([&] {
    const korvane::PgenWriter *handle = korvane::LiveWriter(writer);
    return Rf_ScalarInteger(handle == nullptr ? NA_INTEGER : int(handle->variantsWritten));
  });
}
