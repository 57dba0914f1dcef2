// .Call helpers of the R layer for the writer's compact mode (compact_r.cpp).
#pragma once

#include <Rinternals.h>

extern "C" {
// Turns the compact mode of an open writer on (TRUE) or off; returns R NULL.
SEXP korvane_writer_set_compact(SEXP writer, SEXP compact);
// The number of records written so far whose main track is form 2 or 3; NA once closed.
SEXP korvane_writer_base_diff_count(SEXP writer);
}
