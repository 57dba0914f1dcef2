// Helpers of the R layer around the writer routines: whether a pointer is a live
// writer, how many variants it has written, and the system's reason for the last
// failed file operation of a writer routine. They never raise an R error.
#include <cerrno>
#include <cstring>

#include "host/routines.h"
#include "pgen/writer_handle_r.h"

// TRUE for a live writer, FALSE for a closed one, NA for any other object.
extern "C" SEXP korvane_writer_is_open(SEXP writer) {
  if (!korvane::IsWriterPointer(writer)) return Rf_ScalarLogical(NA_LOGICAL);
  return Rf_ScalarLogical(korvane::LiveWriter(writer) != nullptr);
}

// NA for anything but a live writer.
extern "C" SEXP korvane_writer_written(SEXP writer) {
  const korvane::PgenWriter *handle = korvane::LiveWriter(writer);
  return Rf_ScalarInteger(handle == nullptr ? NA_INTEGER : int(handle->variantsWritten));
}

// strerror of the errno seen when the last writer routine failed; NA when that
// failure set none.
extern "C" SEXP korvane_writer_system_error() {
  const int code = korvane::lastWriterErrno;
  if (code == 0) return Rf_ScalarString(NA_STRING);
  return Rf_mkString(std::strerror(code));
}
