// .Call glue of the writer's compact mode. Both helpers only touch plain fields of an
// open writer, so they raise their R errors directly: no C++ object is alive then.
#include "pgen/compact_r.h"

#include "host/boundary.h"
#include "pgen/base_diff.h"
#include "pgen/pgen_writer.h"
#include "pgen/writer_handle_r.h"

namespace {

korvane::PgenWriter *OpenWriter(SEXP writer) {
  if (!korvane::IsWriterPointer(writer)) korvane::FailInput("Invalid PGEN writer object.");
  korvane::PgenWriter *handle = korvane::LiveWriter(writer);
  if (handle == nullptr) korvane::FailInput("The PGEN writer has been closed.");
  return handle;
}

}  // namespace

extern "C" SEXP korvane_writer_set_compact(SEXP writer, SEXP compact) {
  return korvane::Guarded([&] {
    korvane::PgenWriter *handle = OpenWriter(writer);
    const int flag = Rf_asLogical(compact);
    if (flag == NA_LOGICAL) korvane::FailInput("'compact' should be TRUE or FALSE.");
    korvane::SetCompactMode(*handle, flag == 1);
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
