// The .Call routines of the R functions, the C-callable test wrappers, and the
// registration of the C-callables.
#pragma once

#include <Rinternals.h>

extern "C" {
SEXP C_arx_create(SEXP path, SEXP overwrite);
SEXP C_arx_open(SEXP path, SEXP readonly);
SEXP C_arx_close(SEXP ptr);
SEXP C_arx_state(SEXP ptr);
SEXP C_arx_add_node(SEXP ptr, SEXP path, SEXP type, SEXP length);
SEXP C_arx_append(SEXP ptr, SEXP path, SEXP values);
SEXP C_arx_text_state(SEXP values, SEXP native_utf8);
SEXP C_arx_read(SEXP ptr, SEXP path, SEXP start, SEXP count);
SEXP C_arx_length(SEXP ptr, SEXP path);
SEXP C_arx_exists(SEXP ptr, SEXP path);
SEXP C_arx_nodes(SEXP ptr);
SEXP C_arx_type(SEXP ptr, SEXP path);

// Internal, for tests and benchmarks of the C-callables.
SEXP C_arx_native_append(SEXP object, SEXP path, SEXP values, SEXP pieces, SEXP svtype,
                         SEXP checkLookups);
SEXP C_arx_native_read(SEXP object, SEXP path, SEXP start, SEXP count, SEXP svtype);
SEXP C_arx_native_error_store(SEXP text);
SEXP C_arx_native_call(SEXP name);
SEXP C_arx_routine_names(void);
}
