// Load-time entry point: registers the .Call routines and binds the container call table.
#include <R.h>
#include <R_ext/Rdynload.h>

#include "host/arx_routines.h"
#include "host/routines.h"

// R stores every routine as DL_FUNC; the detour through void (*)() is the
// conversion compilers accept between unrelated function types.
template <class Function>
static DL_FUNC AsDlFunc(Function *f) {
  // The cast drops the routine's parameter list, so nothing at compile time ties a routine to the
  // argument count given for it in the table below.
  return reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)()>(f));
}

static const R_CallMethodDef routineTable[] = {
    {"KRV_PGEN_Geno_Import", AsDlFunc(&KRV_PGEN_Geno_Import), 12},
    {"KRV_SetJobStatus", AsDlFunc(&KRV_SetJobStatus), 2},
    {"KRV_PGEN_Writer_Open", AsDlFunc(&KRV_PGEN_Writer_Open), 5},
    {"KRV_PGEN_Writer_Block", AsDlFunc(&KRV_PGEN_Writer_Block), 5},
    {"KRV_PGEN_Writer_Close", AsDlFunc(&KRV_PGEN_Writer_Close), 2},
    // Helpers of the R layer.
    {"korvane_writer_is_open", AsDlFunc(&korvane_writer_is_open), 1},
    {"korvane_writer_written", AsDlFunc(&korvane_writer_written), 1},
    {"korvane_routine_failure", AsDlFunc(&korvane_routine_failure), 0},
    {"korvane_writer_set_compact", AsDlFunc(&korvane_writer_set_compact), 2},
    {"korvane_writer_base_diff_count", AsDlFunc(&korvane_writer_base_diff_count), 1},
    {"korvane_writer_set_dosage", AsDlFunc(&korvane_writer_set_dosage), 2},
    {"korvane_has_fractional_dosage", AsDlFunc(&korvane_has_fractional_dosage), 1},
    {"korvane_write_allele_block", AsDlFunc(&korvane_write_allele_block), 8},
    {"korvane_write_dosage_block", AsDlFunc(&korvane_write_dosage_block), 7},
    {"korvane_append_container_calls", AsDlFunc(&korvane_append_container_calls), 5},
    {"korvane_progress_start", AsDlFunc(&korvane_progress_start), 3},
    {"korvane_progress_forward", AsDlFunc(&korvane_progress_forward), 2},
    {"korvane_container_plane_counts", AsDlFunc(&korvane_container_plane_counts), 1},
    {"korvane_write_container_block", AsDlFunc(&korvane_write_container_block), 6},
    {"korvane_read_container_calls", AsDlFunc(&korvane_read_container_calls), 10},
    {"korvane_append_container_dosages", AsDlFunc(&korvane_append_container_dosages), 4},
    {"korvane_pgen_skip_phased_dosages", AsDlFunc(&korvane_pgen_skip_phased_dosages), 3},
    {"korvane_write_container_dosage_block", AsDlFunc(&korvane_write_container_dosage_block), 9},
    {"korvane_read_container_dosages", AsDlFunc(&korvane_read_container_dosages), 9},
    {"korvane_temporary_stem", AsDlFunc(&korvane_temporary_stem), 1},
    {"korvane_publish_file", AsDlFunc(&korvane_publish_file), 4},
    {"korvane_publish_fileset", AsDlFunc(&korvane_publish_fileset), 7},
    {"korvane_concat_pgen", AsDlFunc(&korvane_concat_pgen), 7},
    {"korvane_scan_pvar", AsDlFunc(&korvane_scan_pvar), 3},
    {"korvane_write_joined_pvar", AsDlFunc(&korvane_write_joined_pvar), 5},
    {"korvane_recover_prefix", AsDlFunc(&korvane_recover_prefix), 3},
    {"korvane_pgen_open", AsDlFunc(&korvane_pgen_open), 6},
    {"korvane_pgen_close", AsDlFunc(&korvane_pgen_close), 1},
    {"korvane_pgen_tracks", AsDlFunc(&korvane_pgen_tracks), 1},
    {"korvane_pgen_select_samples", AsDlFunc(&korvane_pgen_select_samples), 2},
    {"korvane_pgen_read_calls", AsDlFunc(&korvane_pgen_read_calls), 5},
    {"korvane_pgen_read_dosages", AsDlFunc(&korvane_pgen_read_dosages), 3},
    {"korvane_pgen_allele_count", AsDlFunc(&korvane_pgen_allele_count), 1},
    {"korvane_pgen_read_copies", AsDlFunc(&korvane_pgen_read_copies), 1},
    {NULL, NULL, 0}};

// R looks this function up by name when it loads the library: R_init_ followed by the library's
// name. C linkage keeps the name unmangled, and default visibility keeps it exported even when the
// build hides other symbols.
extern "C" __attribute__((visibility("default"))) void R_init_korvane(DllInfo *info) {
  // The null arguments are the .C, .Fortran and .External tables, in that order around the .Call
  // one; the library registers routines for .Call only.
  R_registerRoutines(info, NULL, routineTable, NULL, NULL);
  // With dynamic lookup off, R finds only names in the table, so a new routine stays unreachable
  // from .Call until it has a row there.
  R_useDynamicSymbols(info, FALSE);
  // Runs during loading, before R code can call a routine such as korvane_append_container_calls,
  // which reaches the container through the bound table.
  Init_ARX_Routines();
}
