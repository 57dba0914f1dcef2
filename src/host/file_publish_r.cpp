// R glue of the file publication helpers, guarded by the boundary (host/boundary.h):
// a failure is raised as a condition of its class once the call's objects are gone.
#include <Rinternals.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "host/boundary.h"
#include "host/failure.h"
#include "host/file_publish.h"
#include "host/routines.h"

namespace {

bool IsText(SEXP x, R_xlen_t length) {
  if (TYPEOF(x) != STRSXP || XLENGTH(x) != length) return false;
  for (R_xlen_t i = 0; i < length; ++i)
    if (STRING_ELT(x, i) == NA_STRING) return false;
  return true;
}

}  // namespace

extern "C" SEXP korvane_temporary_stem(SEXP base) {
  return korvane::Guarded([&] {
    if (!IsText(base, 1)) korvane::FailInput("'base' should be a file name.");
    const char *name = CHAR(STRING_ELT(base, 0));
    static char stem[4096];
    stem[0] = '\0';
    [&] { std::snprintf(stem, sizeof stem, "%s", korvane::TemporaryStem(name).c_str()); }();
    return Rf_mkString(stem);
  });
}

// Syncs `from` and renames it to `to` (without replacing unless `replace`),
// then syncs the directory `dir`. NULL on success.
extern "C" SEXP korvane_publish_file(SEXP from, SEXP to, SEXP dir, SEXP replace) {
  return korvane::Guarded([&] {
    if (!IsText(from, 1) || !IsText(to, 1) || !IsText(dir, 1))
      korvane::FailInput("'from', 'to' and 'dir' should be paths.");
    const char *source = CHAR(STRING_ELT(from, 0)), *target = CHAR(STRING_ELT(to, 0)),
               *directory = CHAR(STRING_ELT(dir, 0));
    const bool overwrite = Rf_asLogical(replace) == TRUE;
    [&] {
      korvane::SyncFile(source);
      korvane::PublishRename(source, target, overwrite);
      korvane::SyncDirectory(directory);
    }();
    return R_NilValue;
  });
}

// Puts a fileset in place as a unit: `parts`, `finals` and `asides` are the
// names, in `dir`, of its temporary files, final files and aside names of the
// old files, in .pgen, .pvar, .psam order. NULL on success.
extern "C" SEXP korvane_publish_fileset(SEXP dir, SEXP base, SEXP parts, SEXP finals,
                                        SEXP asides, SEXP replace, SEXP wait_seconds) {
  return korvane::Guarded([&] {
    if (!IsText(dir, 1) || !IsText(base, 1)) korvane::FailInput("'dir' and 'base' should be paths.");
    const R_xlen_t count = TYPEOF(parts) == STRSXP ? XLENGTH(parts) : 0;  // XLENGTH raises on others
    if (!IsText(parts, count) || !IsText(finals, count) || !IsText(asides, count) || count == 0)
      korvane::FailInput("'parts', 'finals' and 'asides' should be file names, as many of each.");
    const char *directory = CHAR(STRING_ELT(dir, 0)), *prefixBase = CHAR(STRING_ELT(base, 0));
    const bool overwrite = Rf_asLogical(replace) == TRUE;
    const double wait = korvane::NumberArgument(wait_seconds);
    [&] {
      std::vector<korvane::FilesetFile> files;
      for (R_xlen_t i = 0; i < count; ++i)
        files.push_back({CHAR(STRING_ELT(parts, i)), CHAR(STRING_ELT(finals, i)),
                         CHAR(STRING_ELT(asides, i))});
      korvane::PublishFileset(directory, prefixBase, files, overwrite, wait >= 0 ? wait : 0);
    }();
    return R_NilValue;
  });
}

// Rolls back a dead run's journal of the prefix `base` in `dir` and, with
// `remove_leftovers`, deletes dead runs' temporary files. TRUE when done, FALSE
// when a live process holds the prefix.
extern "C" SEXP korvane_recover_prefix(SEXP dir, SEXP base, SEXP remove_leftovers) {
  return korvane::Guarded([&] {
    if (!IsText(dir, 1) || !IsText(base, 1)) korvane::FailInput("'dir' and 'base' should be paths.");
    const char *directory = CHAR(STRING_ELT(dir, 0)), *prefixBase = CHAR(STRING_ELT(base, 0));
    const bool leftovers = Rf_asLogical(remove_leftovers) == TRUE;
    bool done = false;
    [&] { done = korvane::RecoverPrefix(directory, prefixBase, leftovers); }();
    return Rf_ScalarLogical(done);
  });
}
