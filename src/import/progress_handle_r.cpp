// The import's progress reporter for R loops of the import: the same lines on the
// console or a connection, and the same user-interrupt check, as the native loop.
// An external pointer owns the reporter; its finalizer frees it.
#include <R.h>
#include <Rinternals.h>

#include <cstring>
#include <exception>

#include "host/routines.h"
#include "import/connection_r.h"
#include "import/progress.h"

namespace {

void FreeProgress(SEXP pointer) {
  delete static_cast<korvane::CProgress *>(R_ExternalPtrAddr(pointer));
  R_ClearExternalPtr(pointer);
}

}  // namespace

// A reporter of `total` units: shown on the console when `verbose`, and on
// `connection` (NULL or a connection open for writing) whatever `verbose` says.
extern "C" SEXP korvane_progress_start(SEXP total, SEXP connection, SEXP verbose) {
  Rconnection target = nullptr;
  if (!Rf_isNull(connection)) {
    if (!Rf_inherits(connection, "connection")) Rf_error("'progress' should be NULL or a connection.");
    target = ConnFromObject(connection);
    if (!ConnCanWrite(target)) Rf_error("The 'progress' connection should be open for writing.");
  }
  const bool show = Rf_asLogical(verbose) == TRUE || target != nullptr;
  const double units = Rf_asReal(total);
  // The connection object is kept as the pointer's protected value, so that it
  // lives as long as the reporter.
  SEXP pointer = PROTECT(R_MakeExternalPtr(nullptr, R_NilValue, connection));
  R_RegisterCFinalizerEx(pointer, FreeProgress, TRUE);
  korvane::CProgress *progress = new (std::nothrow) korvane::CProgress();
  if (progress == nullptr) Rf_error("Cannot allocate the progress reporter.");
  R_SetExternalPtrAddr(pointer, progress);
  progress->Connection = target;
  progress->ConnectionObject = target != nullptr ? connection : nullptr;
  progress->Reset(show && units > 0 ? int64_t(units) : -1);
  UNPROTECT(1);
  return pointer;
}

// Moves the reporter on by `step` units. A user interrupt is raised as the error
// "User interrupts!", as the native loop reports it.
extern "C" SEXP korvane_progress_forward(SEXP pointer, SEXP step) {
  if (TYPEOF(pointer) != EXTPTRSXP || R_ExternalPtrAddr(pointer) == nullptr)
    Rf_error("Invalid progress reporter.");
  auto *progress = static_cast<korvane::CProgress *>(R_ExternalPtrAddr(pointer));
  const double units = Rf_asReal(step);
  char message[256] = "";
  try {
    progress->Forward(units > 0 ? int64_t(units) : 0);
  } catch (const std::exception &e) {
    std::strncpy(message, e.what(), sizeof message - 1);
  }
  if (*message != '\0') Rf_error("%s", message);
  return R_NilValue;
}
