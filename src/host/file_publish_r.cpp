// R glue of the file publication helpers. A failure comes back as a list
// (kind, message, reason) for the R layer to raise as a condition of its class;
// these routines never raise an R error themselves once C++ objects exist.
#include <Rinternals.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "host/failure.h"
#include "host/file_publish.h"
#include "host/routines.h"

namespace {

// The outcome of the last call, kept outside every C++ object so that the R
// result is built after they are gone.
struct Outcome {
  const char *kind;  // nullptr on success
  char message[4096];
  int systemErrno;
};
Outcome outcome;

template <class Work>
void Run(Work work) {
  outcome.kind = nullptr;
  outcome.systemErrno = 0;
  outcome.message[0] = '\0';
  auto keep = [](const char *kind, const char *message, int code) {
    outcome.kind = kind;
    std::snprintf(outcome.message, sizeof outcome.message, "%s", message);
    outcome.systemErrno = code;
  };
  try {
    work();
  } catch (const korvane::Failure &failure) {
    switch (failure.kind()) {
      case korvane::FailureKind::kFileExists: keep("file_exists", failure.what(), 0); break;
      case korvane::FailureKind::kDamagedSource: keep("damaged_source", failure.what(), 0); break;
      case korvane::FailureKind::kInput: keep("input", failure.what(), 0); break;
      default: keep("file_system", failure.what(), failure.systemErrno()); break;
    }
  } catch (const std::bad_alloc &) {
    keep("memory", "Not enough memory to publish the files.", 0);
  } catch (const std::exception &e) {
    keep("file_system", e.what(), 0);
  }
}

SEXP Result(SEXP success) {
  if (outcome.kind == nullptr) return success;
  SEXP result = PROTECT(Rf_allocVector(VECSXP, 3));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 3));
  SET_STRING_ELT(names, 0, Rf_mkChar("kind"));
  SET_STRING_ELT(names, 1, Rf_mkChar("message"));
  SET_STRING_ELT(names, 2, Rf_mkChar("reason"));
  SET_VECTOR_ELT(result, 0, Rf_mkString(outcome.kind));
  SET_VECTOR_ELT(result, 1, Rf_mkString(outcome.message));
  SET_VECTOR_ELT(result, 2, outcome.systemErrno ? Rf_mkString(std::strerror(outcome.systemErrno))
                                                : Rf_ScalarString(NA_STRING));
  Rf_setAttrib(result, R_NamesSymbol, names);
  UNPROTECT(2);
  return result;
}

bool IsText(SEXP x, R_xlen_t length) {
  if (TYPEOF(x) != STRSXP || XLENGTH(x) != length) return false;
  for (R_xlen_t i = 0; i < length; ++i)
    if (STRING_ELT(x, i) == NA_STRING) return false;
  return true;
}

}  // namespace

extern "C" SEXP korvane_temporary_stem(SEXP base) {
  if (!IsText(base, 1)) Rf_error("'base' should be a file name.");
  const char *name = CHAR(STRING_ELT(base, 0));
  static char stem[4096];
  stem[0] = '\0';
  Run([&] { std::snprintf(stem, sizeof stem, "%s", korvane::TemporaryStem(name).c_str()); });
  return Result(Rf_mkString(stem));
}

// Syncs `from` and renames it to `to` (without replacing unless `replace`),
// then syncs the directory `dir`. NULL on success.
extern "C" SEXP korvane_publish_file(SEXP from, SEXP to, SEXP dir, SEXP replace) {
  if (!IsText(from, 1) || !IsText(to, 1) || !IsText(dir, 1))
    Rf_error("'from', 'to' and 'dir' should be paths.");
  const char *source = CHAR(STRING_ELT(from, 0)), *target = CHAR(STRING_ELT(to, 0)),
             *directory = CHAR(STRING_ELT(dir, 0));
  const bool overwrite = Rf_asLogical(replace) == TRUE;
  Run([&] {
    korvane::SyncFile(source);
    korvane::PublishRename(source, target, overwrite);
    korvane::SyncDirectory(directory);
  });
  return Result(R_NilValue);
}

// Puts a fileset in place as a unit: `parts`, `finals` and `asides` are the
// names, in `dir`, of its temporary files, final files and aside names of the
// old files, in .pgen, .pvar, .psam order. NULL on success.
extern "C" SEXP korvane_publish_fileset(SEXP dir, SEXP base, SEXP parts, SEXP finals,
                                        SEXP asides, SEXP replace, SEXP wait_seconds) {
  if (!IsText(dir, 1) || !IsText(base, 1)) Rf_error("'dir' and 'base' should be paths.");
  const R_xlen_t count = XLENGTH(parts);
  if (!IsText(parts, count) || !IsText(finals, count) || !IsText(asides, count) || count == 0)
    Rf_error("'parts', 'finals' and 'asides' should be file names, as many of each.");
  const char *directory = CHAR(STRING_ELT(dir, 0)), *prefixBase = CHAR(STRING_ELT(base, 0));
  const bool overwrite = Rf_asLogical(replace) == TRUE;
  const double wait = Rf_asReal(wait_seconds);
  Run([&] {
    std::vector<korvane::FilesetFile> files;
    for (R_xlen_t i = 0; i < count; ++i)
      files.push_back({CHAR(STRING_ELT(parts, i)), CHAR(STRING_ELT(finals, i)),
                       CHAR(STRING_ELT(asides, i))});
    korvane::PublishFileset(directory, prefixBase, files, overwrite, wait);
  });
  return Result(R_NilValue);
}

// Rolls back a dead run's journal of the prefix `base` in `dir` and, with
// `remove_leftovers`, deletes dead runs' temporary files. TRUE when done, FALSE
// when a live process holds the prefix.
extern "C" SEXP korvane_recover_prefix(SEXP dir, SEXP base, SEXP remove_leftovers) {
  if (!IsText(dir, 1) || !IsText(base, 1)) Rf_error("'dir' and 'base' should be paths.");
  const char *directory = CHAR(STRING_ELT(dir, 0)), *prefixBase = CHAR(STRING_ELT(base, 0));
  const bool leftovers = Rf_asLogical(remove_leftovers) == TRUE;
  bool done = false;
  Run([&] { done = korvane::RecoverPrefix(directory, prefixBase, leftovers); });
  return Result(Rf_ScalarLogical(done));
}
