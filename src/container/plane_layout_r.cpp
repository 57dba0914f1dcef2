// .Call glue of the container layout for the R layer, which checks a container's
// plane counts against its alleles with the layout's own rule.
#include "container/plane_layout.h"
#include "host/boundary.h"
#include "host/routines.h"

extern "C" SEXP korvane_container_plane_counts(SEXP alleleCounts) {
  return korvane::Guarded([&] {
    if (TYPEOF(alleleCounts) != INTSXP)
      korvane::FailInput("The allele counts should be an integer vector.");
    const R_xlen_t n = XLENGTH(alleleCounts);
    const int *counts = INTEGER(alleleCounts);
    for (R_xlen_t v = 0; v < n; ++v)
      if (counts[v] < 1 || counts[v] > 255)
        korvane::FailInput("Every variant should have 1 to 255 alleles.");
    SEXP planes = PROTECT(Rf_allocVector(INTSXP, n));
    int *out = INTEGER(planes);
    for (R_xlen_t v = 0; v < n; ++v) out[v] = int(korvane::PlanesFor(counts[v]));
    UNPROTECT(1);
    return planes;
  });
}
