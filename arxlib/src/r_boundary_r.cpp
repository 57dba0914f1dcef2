/*
 * Holds the single unwind token, preserved from garbage collection, that every CallR shares.
 */
#include "r_boundary.h"

namespace arxr {

namespace {

SEXP unwindToken = nullptr;

}  // namespace

void InitBoundary() {
  unwindToken = R_MakeUnwindCont();
  R_PreserveObject(unwindToken);
}

SEXP UnwindToken() { return unwindToken; }

}  // namespace arxr
