// .Call glue of the writer's dosage mode and of the scan that tells a matrix of
// fractional dosages from one of 0/1/2 calls.
#include "host/boundary.h"
#include "host/routines.h"
#include "pgen/block_input.h"
#include "pgen/dosage_track.h"
#include "pgen/pgen_writer.h"
#include "pgen/writer_handle_r.h"

extern "C" SEXP korvane_writer_set_dosage(SEXP writer, SEXP dosage) {
  return korvane::Guarded([&] {
    korvane::PgenWriter &handle = korvane::OpenWriterOrError(writer);
    const int flag = Rf_asLogical(dosage);
    if (flag == NA_LOGICAL) korvane::FailInput("'dosage' should be TRUE or FALSE.");
    korvane::SetDosageMode(handle, flag == 1);
    return R_NilValue;
  });
}

extern "C" SEXP korvane_has_fractional_dosage(SEXP values) {
  return korvane::Guarded([&] {
    const bool fractional = TYPEOF(values) == REALSXP &&
                            korvane::HasFractionalValue(REAL(values), uint64_t(XLENGTH(values)));
    return Rf_ScalarLogical(fractional);
  });
}
