// The import's progress reporter for R loops of the import: the same lines on the
// console or a connection, and the same user-interrupt check, as the native loop.
// An external pointer owns the reporter; its finalizer frees it.
#include <R.h>
#include <Rinternals.h>

#include "host/boundary.h"
#include "host/routines.h"
#include "import/connection_r.h"
#include "import/progress.h"

namespace {

// Every reporter pointer carries this tag: no other pointer is taken for one.
SEXP ProgressTag() {
  static SEXP tag = Rf_install("korvane_progress");
  return tag;
}

void FreeProgress(SEXP pointer) {
  delete static_cast<korvane::CProgress *>(R_ExternalPtrAddr(pointer));
  R_ClearExternalPtr(pointer);
}

}  // namespace

// A reporter of `total` units: shown on the console when `verbose`, and on
// `connection` (NULL or a connection open for writing) whatever `verbose` says.
extern "C" SEXP korvane_progress_start(SEXP total, SEXP connection, SEXP verbose) {
  return korvane::Guarded([&] {
    Rconnection target = nullptr;
    if (!Rf_isNull(connection)) {
      if (!Rf_inherits(connection, "connection"))
        korvane::FailInput("'progress' should be NULL or a connection.");
      target = ConnFromObject(connection);
      if (!ConnCanWrite(target))
        korvane::FailInput("The 'progress' connection should be open for writing.");
    }
    const bool show = Rf_asLogical(verbose) == TRUE || target != nullptr;
    const double units = korvane::NumberArgument(total);
    if (units > korvane::kLargestExactCount) korvane::FailInput("'total' should be a count.");
    // The connection object is kept as the pointer's protected value, so that it
    // lives as long as the reporter. Pointer and finalizer exist before the
    // reporter: no R allocation happens while it is held by a bare pointer.
    SEXP pointer = PROTECT(R_MakeExternalPtr(nullptr, ProgressTag(), connection));
    R_RegisterCFinalizerEx(pointer, FreeProgress, TRUE);
    auto *progress = new korvane::CProgress();
    R_SetExternalPtrAddr(pointer, progress);
    progress->Connection = target;
    progress->ConnectionObject = target != nullptr ? connection : nullptr;
    progress->Reset(show && units > 0 ? int64_t(units) : -1);
    UNPROTECT(1);
    return pointer;
  });
}

// Moves the reporter on by `step` units. A user interrupt reaches R as R's own
// interrupt condition.
extern "C" SEXP korvane_progress_forward(SEXP pointer, SEXP step) {
  return korvane::Guarded([&] {
    auto *progress = static_cast<korvane::CProgress *>(
        korvane::TaggedAddress(pointer, ProgressTag(), "progress reporter"));
    if (progress == nullptr) korvane::FailInput("Invalid progress reporter.");
    const double units = korvane::NumberArgument(step);
    if (units > korvane::kLargestExactCount) korvane::FailInput("'step' should be a count.");
    progress->Forward(units > 0 ? int64_t(units) : 0);
    return R_NilValue;
  });
}
