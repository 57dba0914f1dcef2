// korvane_routine_failure: the kind of the last failure of a routine that raises a
// plain R error (the writer routines, the import), for the R layer to class it.
#include <cstring>

#include "host/boundary.h"

// c(kind, reason): the kind as raise_failure() names it ("" when no failure was
// recorded, as after a refused argument; "other" for a fault of ours; "r" for R's own
// error that the routine let through), and strerror of a failed
// file operation (NA without one). Reading forgets the record.
extern "C" SEXP korvane_routine_failure() {
  return korvane::Guarded([] {
    const korvane::RoutineFailure failure = korvane::lastRoutineFailure;
    korvane::lastRoutineFailure = korvane::RoutineFailure();
    SEXP result = PROTECT(Rf_allocVector(STRSXP, 2));
    SET_STRING_ELT(result, 0, Rf_mkChar(korvane::KindName(failure.kind)));
    SET_STRING_ELT(
        result, 1,
        failure.systemErrno != 0 ? Rf_mkChar(std::strerror(failure.systemErrno)) : NA_STRING);
    UNPROTECT(1);
    return result;
  });
}
