// Load-time entry point: registers the .Call routines and binds the container call table.
#include <R.h>
#include <R_ext/Rdynload.h>

#include "host/arx_routines.h"
#include "host/routines.h"

// Native helpers of the R functions.
extern "C" SEXP korvane_pgen_check(SEXP path, SEXP variant_count, SEXP sample_count,
                                   SEXP allele_counts);

// R stores every routine as DL_FUNC; the detour through void (*)() is the
// conversion compilers accept between unrelated function types.
template <class Function>
static DL_FUNC AsDlFunc(Function *f) {
  return reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)()>(f));
}

static const R_CallMethodDef routineTable[] = {
    {"KRV_PGEN_Geno_Import", AsDlFunc(&KRV_PGEN_Geno_Import), 12},
    {"KRV_SetJobStatus", AsDlFunc(&KRV_SetJobStatus), 2},
    {"KRV_PGEN_Writer_Open", AsDlFunc(&KRV_PGEN_Writer_Open), 5},
    {"KRV_PGEN_Writer_Block", AsDlFunc(&KRV_PGEN_Writer_Block), 5},
    {"KRV_PGEN_Writer_Close", AsDlFunc(&KRV_PGEN_Writer_Close), 2},
    {"korvane_pgen_check", AsDlFunc(&korvane_pgen_check), 4},
    {NULL, NULL, 0}};

extern "C" void R_init_korvane(DllInfo *info) {
  R_registerRoutines(info, NULL, routineTable, NULL, NULL);
  R_useDynamicSymbols(info, FALSE);
  Init_ARX_Routines();
}
