// .Call glue of pgen_concat(): the .pgen paths and allele counts of the inputs,
// the sample count, the temporary file to write and the target's path for messages,
// the progress reporter of korvane_progress_start (or NULL), and where each input's
// variant IDs are, for messages: its IDs (a character vector), list(.pvar path, body
// offset, 0-based ID field) for a .pvar read as text, or NULL.
#include <Rinternals.h>

#include <algorithm>
#include <cmath>

#include "concat/pgen_concat.h"
#include "concat/pvar_join.h"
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

// The namer of one input from its entry of `names` (see above). A character vector
// stays R's: the namer reads it without allocating, while the call holds it.
std::function<std::string(uint32_t)> InputNamer(SEXP names) {
  if (TYPEOF(names) == STRSXP)
    return [names](uint32_t v) {
      if (R_xlen_t(v) >= XLENGTH(names) || STRING_ELT(names, R_xlen_t(v)) == NA_STRING)
        return std::string();
      return std::string(CHAR(STRING_ELT(names, R_xlen_t(v))));
    };
  if (TYPEOF(names) == VECSXP && XLENGTH(names) == 3 && ArePaths(VECTOR_ELT(names, 0)) &&
      XLENGTH(VECTOR_ELT(names, 0)) == 1) {
    const std::string path = CHAR(STRING_ELT(VECTOR_ELT(names, 0), 0));
    const double offset = korvane::NumberArgument(VECTOR_ELT(names, 1));
    const double field = korvane::NumberArgument(VECTOR_ELT(names, 2));
    if (offset >= 0 && field >= 0)
      return [path, offset, field](uint32_t v) {
        return korvane::PvarFieldOfLine(path, uint64_t(offset), v, unsigned(field));
      };
  }
  return {};
}

}  // namespace

extern "C" SEXP korvane_concat_pgen(SEXP paths, SEXP alleleCounts, SEXP sampleCount,
                                    SEXP partPath, SEXP targetPath, SEXP reporter,
                                    SEXP variantNames) {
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
    if (!Rf_isNull(variantNames) &&
        (TYPEOF(variantNames) != VECSXP || XLENGTH(variantNames) != XLENGTH(paths)))
      korvane::FailInput("'names' should be NULL or a list as long as 'paths'.");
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
      if (!Rf_isNull(variantNames)) sources[i].namer = InputNamer(VECTOR_ELT(variantNames, R_xlen_t(i)));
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

// The scan of one .pvar body (after the '#' lines from byte `offset` on), given
// the 0-based field numbers c(fields, chrom, pos, id (-1: none), alt):
// list(allele_counts, and per run of a chromosome: chrom, first, last (1-based
// lines), first_pos, last_pos, first_id, last_id; then the body's byte offset).
extern "C" SEXP korvane_scan_pvar(SEXP path, SEXP offset, SEXP columns) {
  SEXP result = R_NilValue;
  korvane::Guarded([&] {
    if (TYPEOF(path) != STRSXP || XLENGTH(path) != 1 || TYPEOF(columns) != INTSXP ||
        XLENGTH(columns) != 5 || !(korvane::NumberArgument(offset) >= 0))
      korvane::FailInput("'path', 'offset' and 'columns' should be a path, a byte offset and 5 "
                         "field numbers.");
    korvane::PvarColumns fields;
    const int *c = INTEGER(columns);
    fields.fields = unsigned(c[0]);
    fields.chrom = unsigned(c[1]);
    fields.pos = unsigned(c[2]);
    fields.id = c[3] < 0 ? korvane::kNoPvarColumn : unsigned(c[3]);
    fields.alt = unsigned(c[4]);
    const korvane::PvarScan scan = korvane::ScanPvarBody(
        CHAR(STRING_ELT(path, 0)), uint64_t(korvane::NumberArgument(offset)), fields);
    korvane::CallR([&] {
      const R_xlen_t runs = R_xlen_t(scan.runs.size());
      result = PROTECT(Rf_allocVector(VECSXP, 9));
      SET_VECTOR_ELT(result, 8, Rf_ScalarReal(double(scan.bodyOffset)));
      SEXP counts = Rf_allocVector(INTSXP, R_xlen_t(scan.alleleCounts.size()));
      SET_VECTOR_ELT(result, 0, counts);
      std::copy(scan.alleleCounts.begin(), scan.alleleCounts.end(), INTEGER(counts));
      const SEXPTYPE types[7] = {STRSXP, REALSXP, REALSXP, REALSXP, REALSXP, STRSXP, STRSXP};
      for (int k = 0; k < 7; ++k) SET_VECTOR_ELT(result, k + 1, Rf_allocVector(types[k], runs));
      for (R_xlen_t r = 0; r < runs; ++r) {
        const korvane::PvarRun &run = scan.runs[size_t(r)];
        SET_STRING_ELT(VECTOR_ELT(result, 1), r, Rf_mkCharLen(run.chrom.data(), int(run.chrom.size())));
        REAL(VECTOR_ELT(result, 2))[r] = double(run.first + 1);
        REAL(VECTOR_ELT(result, 3))[r] = double(run.last + 1);
        REAL(VECTOR_ELT(result, 4))[r] = double(run.firstPos);
        REAL(VECTOR_ELT(result, 5))[r] = double(run.lastPos);
        SET_STRING_ELT(VECTOR_ELT(result, 6), r, Rf_mkCharLen(run.firstId.data(), int(run.firstId.size())));
        SET_STRING_ELT(VECTOR_ELT(result, 7), r, Rf_mkCharLen(run.lastId.data(), int(run.lastId.size())));
      }
    });
    return R_NilValue;
  });
  UNPROTECT(1);
  return result;
}

// Writes `header` and the bodies of the .pvar files `paths` from their byte
// `offsets` to `part` (named `target` in messages).
extern "C" SEXP korvane_write_joined_pvar(SEXP header, SEXP paths, SEXP offsets, SEXP part,
                                          SEXP target) {
  return korvane::Guarded([&] {
    if (TYPEOF(header) != STRSXP || XLENGTH(header) != 1 || TYPEOF(paths) != STRSXP ||
        TYPEOF(offsets) != REALSXP || XLENGTH(offsets) != XLENGTH(paths) ||
        TYPEOF(part) != STRSXP || XLENGTH(part) != 1 || TYPEOF(target) != STRSXP ||
        XLENGTH(target) != 1)
      korvane::FailInput("'header', 'paths', 'offsets', 'part' and 'target' do not fit together.");
    std::vector<korvane::PvarBody> bodies(size_t(XLENGTH(paths)));
    for (size_t i = 0; i < bodies.size(); ++i) {
      bodies[i].path = CHAR(STRING_ELT(paths, R_xlen_t(i)));
      bodies[i].offset = uint64_t(REAL(offsets)[i]);
    }
    korvane::WriteJoinedPvar(CHAR(STRING_ELT(header, 0)), bodies, CHAR(STRING_ELT(part, 0)),
                             CHAR(STRING_ELT(target, 0)));
    return R_NilValue;
  });
}
