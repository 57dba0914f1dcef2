// Load-time entry point: HDF5 setup, the .Call routines of the R functions, and
// the C-callables for other packages.
#include <R.h>
#include <R_ext/Rdynload.h>
#include <hdf5.h>

#include "r_boundary.h"
#include "r_objects.h"
#include "rapi.h"

namespace {

// Through void (*)(void), which converts to and from any function type silently.
#define ARX_CALL(name, args) \
  {#name, reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)(void)>(&name)), args}
const R_CallMethodDef callRoutines[] = {
    ARX_CALL(C_arx_create, 2),
    ARX_CALL(C_arx_open, 2),
    ARX_CALL(C_arx_close, 1),
    ARX_CALL(C_arx_state, 1),
    ARX_CALL(C_arx_add_node, 4),
    ARX_CALL(C_arx_append, 3),
    ARX_CALL(C_arx_text_state, 2),
    ARX_CALL(C_arx_read, 4),
    ARX_CALL(C_arx_length, 2),
    ARX_CALL(C_arx_exists, 2),
    ARX_CALL(C_arx_nodes, 1),
    ARX_CALL(C_arx_type, 2),
    ARX_CALL(C_arx_native_append, 6),
    ARX_CALL(C_arx_native_read, 5),
    ARX_CALL(C_arx_native_error_store, 1),
    ARX_CALL(C_arx_native_call, 1),
    ARX_CALL(C_arx_routine_names, 0),
    {nullptr, nullptr, 0}};

}  // namespace

extern "C" void R_init_arxlib(DllInfo *dll) {
  // Failures are reported as messages by arxlib; HDF5's own stack dumps would
  // only repeat them on stderr.
  // HDF5's exit handler closes every file left open; a file whose close failed
  // (a full disk) is left half torn down by HDF5 and crashes that handler. Files
  // are closed by arxlib itself (their finalizers run at exit), so it is not needed.
  H5dont_atexit();
  H5open();
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  arxr::InitBoundary();
  arxr::InitObjects();
  R_registerRoutines(dll, nullptr, callRoutines, nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
  R_forceSymbols(dll, TRUE);
  arxr::RegisterCallables();
}
