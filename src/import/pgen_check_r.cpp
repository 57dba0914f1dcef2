// korvane_pgen_check: the structure checks of a .pgen file, for pgen_import().
#include <R.h>
#include <Rinternals.h>

#include <algorithm>
#include <string>

#include "host/boundary.h"
#include "import/pgen_check.h"

// Returns NULL when the file passes, else the phrase saying what is wrong.
// `allele_counts`: NULL, or the .pvar's allele count of every variant.
extern "C" SEXP korvane_pgen_check(SEXP path, SEXP variant_count, SEXP sample_count,
                                   SEXP allele_counts) {
  return korvane::Guarded([&] {
    if (TYPEOF(path) != STRSXP || XLENGTH(path) != 1 || STRING_ELT(path, 0) == NA_STRING)
      korvane::FailInput("'path' should be a single file path.");
    const double variants = korvane::NumberArgument(variant_count),
                 samples = korvane::NumberArgument(sample_count);
    if (!(variants >= 0) || !(samples >= 0) || variants > 4294967295.0 || samples > 4294967295.0)
      korvane::FailInput("The counts should be numbers from 0 to 2^32 - 1.");
    if (!Rf_isNull(allele_counts) &&
        (TYPEOF(allele_counts) != INTSXP || XLENGTH(allele_counts) != R_xlen_t(variants)))
      korvane::FailInput(
          "'allele_counts' should be NULL or an integer vector with one count per variant.");
    const int32_t *alleles = Rf_isNull(allele_counts) ? nullptr : INTEGER(allele_counts);
    const char *file = R_ExpandFileName(Rf_translateChar(STRING_ELT(path, 0)));
    char problem[512];
    problem[0] = '\0';
    {
      // The C++ work ends here; its string is copied out before R may raise anything.
      std::string found = korvane::CheckPgenStructure(file, static_cast<uint64_t>(variants),
                                                      static_cast<uint64_t>(samples), alleles);
      found.copy(problem, sizeof problem - 1);
      problem[std::min(found.size(), sizeof problem - 1)] = '\0';
    }
    return problem[0] == '\0' ? R_NilValue : Rf_mkString(problem);
  });
}
