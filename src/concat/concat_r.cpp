// .Call glue of pgen_concat(): the .pgen paths and allele counts of the inputs,
// the sample count, the temporary file to write and the target's path for messages, and
// the progress reporter of korvane_progress_start (or NULL).
#include <Rinternals.h>

#include <cmath>

#include "concat/pgen_concat.h"
#include "host/boundary.h"
#include "host/routines.h"
#include "import/progress.h"

namespace {

bool ArePaths(SEXP x) {
  if (TYPEOF(x) != STRSXP) return false;
  for (R_xlen_t i = 0; i < XLENGTH(x); ++i)
    if (STRING_ELT(x, i) == NA_STRING || CHAR(STRING_ELT(x, i))[0] == '\0') return false;
  return true;
}

}  // namespace

extern "C" SEXP korvane_concat_pgen(SEXP paths, SEXP alleleCounts, SEXP sampleCount,
                                    SEXP partPath, SEXP targetPath, SEXP reporter) {
  const double samples = korvane::NumberArgument(sampleCount);
  SEXP progressTag = Rf_install("korvane_progress");
  double counts[2] = {0, 0};
  SEXP done = korvane::Guarded([&] {
    auto *progress = Rf_isNull(reporter)
                         ? nullptr
                         : static_cast<korvane::CProgress *>(korvane::TaggedAddress(
                               reporter, progressTag, "progress reporter"));
    if (!ArePaths(paths) || TYPEOF(alleleCounts) != VECSXP ||
        XLENGTH(paths) != XLENGTH(alleleCounts))
      korvane::FailInput("'paths' and 'allele_counts' should be a character vector of paths "
                         "and a list as long.");
    for (R_xlen_t i = 0; i < XLENGTH(alleleCounts); ++i)
      if (TYPEOF(VECTOR_ELT(alleleCounts, i)) != INTSXP)
        korvane::FailInput("'allele_counts' should hold integer vectors.");
    if (!ArePaths(partPath) || XLENGTH(partPath) != 1 || !ArePaths(targetPath) ||
        XLENGTH(targetPath) != 1)
      korvane::FailInput("'part' and 'target' should be single paths.");
    if (!(samples >= 0) || samples > 4294967295.0 || samples != std::floor(samples))
      korvane::FailInput("Invalid sample count.");
    std::vector<korvane::ConcatSource> sources(static_cast<size_t>(XLENGTH(paths)));
    for (size_t i = 0; i < sources.size(); ++i) {
      sources[i].path = CHAR(STRING_ELT(paths, R_xlen_t(i)));
      SEXP counted = VECTOR_ELT(alleleCounts, R_xlen_t(i));
      sources[i].alleleCounts.assign(INTEGER(counted), INTEGER(counted) + XLENGTH(counted));
    }
    const korvane::ConcatCounts result = korvane::ConcatenatePgen(
        sources, static_cast<uint32_t>(samples), CHAR(STRING_ELT(partPath, 0)),
        CHAR(STRING_ELT(targetPath, 0)), [&](uint32_t step) {
          if (progress != nullptr) progress->Forward(step);
        });
    counts[0] = double(result.variants);
    counts[1] = double(result.reencoded);
    return R_NilValue;
  });
  (void)done;
  SEXP result = PROTECT(Rf_allocVector(REALSXP, 2));
  REAL(result)[0] = counts[0];
  REAL(result)[1] = counts[1];
  UNPROTECT(1);
  return result;
}
