// .Call glue of the writer's compact mode: both helpers only touch plain fields of an
// open writer.
#include "host/boundary.h"
#include "host/routines.h"
#include "pgen/base_diff.h"
#include "pgen/pgen_writer.h"
#include "pgen/writer_handle_r.h"

extern "C" SEXP korvane_writer_set_compact(SEXP writer, SEXP compact) {
  return korvane::Guarded([&] {
    korvane::PgenWriter &handle = korvane::OpenWriterOrError(writer);
    const int flag = Rf_asLogical(compact);
    if (flag == NA_LOGICAL) korvane::FailInput("'compact' should be TRUE or FALSE.");
    korvane::SetCompactMode(handle, flag == 1);
    return R_NilValue;
  });
}

// NA for a writer already closed, whose close result is R NULL anyway.
extern "C" SEXP korvane_writer_base_diff_count(SEXP writer) {
  return korvane::Guarded([&] {
    if (!korvane::IsWriterPointer(writer)) korvane::FailInput("Invalid PGEN writer object.");
    korvane::PgenWriter *handle = korvane::LiveWriter(writer);
    return Rf_ScalarInteger(handle != nullptr ? int(handle->nBaseDiffRecords) : NA_INTEGER);
  });
}
