#include "host/routines.h"

extern "C" SEXP KRV_PGEN_Geno_Import(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                                     SEXP, SEXP) {
  Rf_error("The genotype import is not available yet.");
}
