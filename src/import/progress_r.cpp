#include "host/routines.h"

static int JobIndex = 0, JobCount = 0;

extern "C" SEXP KRV_SetJobStatus(SEXP job, SEXP jobs) {
  JobIndex = Rf_asInteger(job);
  JobCount = Rf_asInteger(jobs);
  return R_NilValue;
}
