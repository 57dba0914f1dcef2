// .Call glue of the genotype-file reader: an open reader behind a tagged external
// pointer, and the reads of read_pgen() and pgen_import(). The reader lives on the
// heap, owned by the pointer, so an R error never skips its destructor; each
// routine checks its arguments and makes its result before the reader works, all
// inside Guarded(), which raises a failure as a classed R condition only after
// the C++ frames are gone.
#include <R.h>
#include <Rinternals.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/boundary.h"
#include "host/fresh_memory.h"
#include "host/routines.h"
#include "read/pgen_reader.h"
#include "read/reader_handle_r.h"

namespace {

SEXP ReaderTag() {
  static SEXP tag = Rf_install("korvane_pgen_reader");
  return tag;
}

korvane::PgenReader &ReaderOf(SEXP pointer) {
  if (TYPEOF(pointer) != EXTPTRSXP || R_ExternalPtrTag(pointer) != ReaderTag())
    korvane::FailInput("'reader' should be an open genotype-file reader.");
  void *reader = R_ExternalPtrAddr(pointer);
  if (reader == nullptr) korvane::FailInput("The genotype-file reader is closed.");
  return *static_cast<korvane::PgenReader *>(reader);
}

void FinalizeReader(SEXP pointer) {
  delete static_cast<korvane::PgenReader *>(R_ExternalPtrAddr(pointer));
  R_ClearExternalPtr(pointer);
}

// 1-based variant numbers, checked against the reader's variants.
const int *VariantNumbers(SEXP variants, const korvane::PgenReader &reader) {
  if (TYPEOF(variants) != INTSXP) korvane::FailInput("'variants' should be an integer vector.");
  const int *numbers = INTEGER(variants);
  for (R_xlen_t j = 0; j < XLENGTH(variants); ++j)
    if (numbers[j] < 1 || uint32_t(numbers[j]) > reader.Index().variantCount)
      korvane::FailInput("'variants' should hold variants from 1 to %u.", reader.Index().variantCount);
  return numbers;
}

// The runs of consecutive variants in a list of 1-based variants, so that the
// records of a run are read from the file together.
class VariantRuns {
 public:
  VariantRuns(const int *numbers, R_xlen_t count) : numbers_(numbers), count_(count) {}
  // The end (0-based, exclusive) of the run that position j of the list is in.
  uint32_t EndAt(R_xlen_t j) {
    if (j >= runLimit_) {
      runLimit_ = j + 1;
      while (runLimit_ < count_ && numbers_[runLimit_] == numbers_[runLimit_ - 1] + 1) ++runLimit_;
    }
    return uint32_t(numbers_[runLimit_ - 1]);
  }

 private:
  const int *numbers_;
  R_xlen_t count_;
  R_xlen_t runLimit_ = 0;  // the position after the current run
};

}  // namespace

extern "C" SEXP korvane_pgen_open(SEXP path, SEXP variant_count, SEXP sample_count,
                                  SEXP allele_counts, SEXP variant_ids, SEXP plink1) {
  return korvane::Guarded([&] {
    if (TYPEOF(path) != STRSXP || XLENGTH(path) != 1 || STRING_ELT(path, 0) == NA_STRING)
      korvane::FailInput("'path' should be a single file path.");
    const double variants = korvane::NumberArgument(variant_count),
                 samples = korvane::NumberArgument(sample_count);
    if (!(variants >= 0) || !(samples >= 0) || variants > 4294967295.0 || samples > 4294967295.0)
      korvane::FailInput("The counts should be numbers from 0 to 2^32 - 1.");
    if (!Rf_isNull(allele_counts) &&
        (TYPEOF(allele_counts) != INTSXP || XLENGTH(allele_counts) != R_xlen_t(variants)))
      korvane::FailInput("'allele_counts' should be NULL or an integer vector with one count per variant.");
    if (!Rf_isNull(variant_ids) &&
        (TYPEOF(variant_ids) != STRSXP || XLENGTH(variant_ids) != R_xlen_t(variants)))
      korvane::FailInput("'variant_ids' should be NULL or a character vector with one ID per variant.");
    const char *file = R_ExpandFileName(Rf_translateChar(STRING_ELT(path, 0)));
    const int32_t *alleles = Rf_isNull(allele_counts) ? nullptr : INTEGER(allele_counts);
    const bool isPlink1 = Rf_asLogical(plink1) == 1;
    // The IDs stay reachable from the pointer, so the reader may name variants with them.
    SEXP pointer = PROTECT(R_MakeExternalPtr(nullptr, ReaderTag(), variant_ids));
    R_RegisterCFinalizerEx(pointer, FinalizeReader, TRUE);
    {
      korvane::PgenReader::VariantNamer namer;
      if (!Rf_isNull(variant_ids))
        namer = [variant_ids](uint32_t v) -> std::string {
          SEXP id = STRING_ELT(variant_ids, R_xlen_t(v));
          return id == NA_STRING ? std::string() : std::string(CHAR(id));
        };
      R_SetExternalPtrAddr(pointer, new korvane::PgenReader(file, uint32_t(variants), uint32_t(samples),
                                                            alleles, isPlink1, std::move(namer)));
    }
    UNPROTECT(1);
    return pointer;
  });
}

extern "C" SEXP korvane_pgen_close(SEXP reader) {
  return korvane::Guarded([&] {
    if (TYPEOF(reader) != EXTPTRSXP || R_ExternalPtrTag(reader) != ReaderTag())
      korvane::FailInput("'reader' should be a genotype-file reader.");
    FinalizeReader(reader);
    return R_NilValue;
  });
}

// c(phase = <the file stores phase>, dosage = <it stores dosages>)
extern "C" SEXP korvane_pgen_tracks(SEXP reader) {
  return korvane::Guarded([&] {
    const korvane::PgenIndex &index = ReaderOf(reader).Index();
    SEXP result = PROTECT(Rf_allocVector(LGLSXP, 3));
    LOGICAL(result)[0] = index.HasPhase();
    LOGICAL(result)[1] = index.HasDosage();
    LOGICAL(result)[2] = index.HasPhasedDosage();
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 3));
    SET_STRING_ELT(names, 0, Rf_mkChar("phase"));
    SET_STRING_ELT(names, 1, Rf_mkChar("dosage"));
    SET_STRING_ELT(names, 2, Rf_mkChar("phased_dosage"));
    Rf_setAttrib(result, R_NamesSymbol, names);
    UNPROTECT(2);
    return result;
  });
}

// `samples`: NULL for every sample, else 1-based samples in output order.
extern "C" SEXP korvane_pgen_select_samples(SEXP reader, SEXP samples) {
  return korvane::Guarded([&] {
    korvane::PgenReader &pgen = ReaderOf(reader);
    if (!Rf_isNull(samples) && TYPEOF(samples) != INTSXP)
      korvane::FailInput("'samples' should be NULL or an integer vector.");
    const R_xlen_t count = Rf_isNull(samples) ? 0 : XLENGTH(samples);
    const int *numbers = count ? INTEGER(samples) : nullptr;
    for (R_xlen_t i = 0; i < count; ++i)
      if (numbers[i] < 1 || uint32_t(numbers[i]) > pgen.SampleCount())
        korvane::FailInput("'samples' should hold samples from 1 to %u.", pgen.SampleCount());
    {
      std::vector<uint32_t> selection(static_cast<size_t>(count));
      for (R_xlen_t i = 0; i < count; ++i) selection[size_t(i)] = uint32_t(numbers[i] - 1);
      pgen.SelectSamples(selection);
    }
    return R_NilValue;
  });
}

// Allele pairs (2 x samples x variants) and, where `with_phase`, phase flags
// (samples x variants) of the 1-based `variants`. `genotype` and `phase` may be
// given to fill (of at least that size), else they are made.
extern "C" SEXP korvane_pgen_read_calls(SEXP reader, SEXP variants, SEXP with_phase,
                                        SEXP genotype, SEXP phase) {
  return korvane::Guarded([&] {
    korvane::PgenReader &pgen = ReaderOf(reader);
    const int *numbers = VariantNumbers(variants, pgen);
    const R_xlen_t count = XLENGTH(variants);
    const R_xlen_t n = R_xlen_t(pgen.OutputCount());
    const bool phased = Rf_asLogical(with_phase) == 1;
    int protects = 0;
    if (Rf_isNull(genotype)) {
      genotype = PROTECT(Rf_alloc3DArray(INTSXP, 2, int(n), int(count)));
      ++protects;
      if (phased) {
        phase = PROTECT(Rf_allocMatrix(LGLSXP, int(n), int(count)));
        ++protects;
      }
    }
    if (TYPEOF(genotype) != INTSXP || XLENGTH(genotype) < 2 * n * count)
      korvane::FailInput("'genotype' should be an integer array of 2 x %lld x %lld.", (long long)n,
               (long long)count);
    if (phased && (TYPEOF(phase) != LGLSXP || XLENGTH(phase) < n * count))
      korvane::FailInput("'phase' should be a logical matrix of %lld x %lld.", (long long)n, (long long)count);
    int *pairs = INTEGER(genotype);
    int *flags = phased ? LOGICAL(phase) : nullptr;
    if (protects > 0) {
      korvane::AdviseHugePages(pairs, size_t(2 * n * count) * sizeof *pairs);
      if (flags != nullptr) korvane::AdviseHugePages(flags, size_t(n * count) * sizeof *flags);
    }
    {
      VariantRuns runs(numbers, count);
      for (R_xlen_t j = 0; j < count; ++j) {
        pgen.Load(uint32_t(numbers[j] - 1), runs.EndAt(j));
        pgen.AllelePairs(NA_INTEGER, pairs + 2 * n * j, flags ? flags + n * j : nullptr);
      }
    }
    SEXP result = PROTECT(Rf_allocVector(VECSXP, 2));
    SET_VECTOR_ELT(result, 0, genotype);
    SET_VECTOR_ELT(result, 1, phased ? phase : R_NilValue);
    UNPROTECT(protects + 1);
    return result;
  });
}

// Copies of the first ALT (an integer matrix samples x variants), or with
// `as_double` the ALT dosages where the file stores them (a double matrix).
extern "C" SEXP korvane_pgen_read_dosages(SEXP reader, SEXP variants, SEXP as_double) {
  return korvane::Guarded([&] {
    korvane::PgenReader &pgen = ReaderOf(reader);
    const int *numbers = VariantNumbers(variants, pgen);
    const R_xlen_t count = XLENGTH(variants);
    const R_xlen_t n = R_xlen_t(pgen.OutputCount());
    const bool doubles = Rf_asLogical(as_double) == 1;
    SEXP result = PROTECT(Rf_allocMatrix(doubles ? REALSXP : INTSXP, int(n), int(count)));
    int *copies = doubles ? nullptr : INTEGER(result);
    double *dosages = doubles ? REAL(result) : nullptr;
    korvane::AdviseHugePages(DATAPTR(result),
                             size_t(n * count) * (doubles ? sizeof(double) : sizeof(int)));
    {
      VariantRuns runs(numbers, count);
      for (R_xlen_t j = 0; j < count; ++j) {
        pgen.Load(uint32_t(numbers[j] - 1), runs.EndAt(j));
        if (doubles) pgen.Dosages(NA_REAL, dosages + n * j);
        else pgen.AlleleCopies(1, NA_INTEGER, copies + n * j);
      }
    }
    UNPROTECT(1);
    return result;
  });
}

// The calls an import evaluates per variant, on the import's state: a list of the
// reader, the `dosage` vector the copies go to, the one-element vectors of the
// variant and the allele the import sets before each call, and a one-element
// vector the allele count is returned in. One argument and no new result keep the
// calls from allocating more than R's argument list, so that a large import
// triggers fewer garbage collections.
namespace {

struct ImportState {
  korvane::PgenReader *reader;
  SEXP dosage, variant, allele, count;
};

ImportState ImportStateOf(SEXP state) {
  if (TYPEOF(state) != VECSXP || XLENGTH(state) != 5)
    korvane::FailInput("'state' should be the list of an import's reader and vectors.");
  ImportState s{&ReaderOf(VECTOR_ELT(state, 0)), VECTOR_ELT(state, 1), VECTOR_ELT(state, 2),
                VECTOR_ELT(state, 3), VECTOR_ELT(state, 4)};
  if (TYPEOF(s.variant) != INTSXP || XLENGTH(s.variant) < 1 || TYPEOF(s.allele) != INTSXP ||
      XLENGTH(s.allele) < 1 || TYPEOF(s.count) != INTSXP || XLENGTH(s.count) != 1)
    korvane::FailInput("The variant, allele and count of an import's state should be integer vectors.");
  const int v = INTEGER(s.variant)[0];
  if (v < 1 || uint32_t(v) > s.reader->Index().variantCount)
    korvane::FailInput("The variant should be from 1 to %u.", s.reader->Index().variantCount);
  return s;
}

}  // namespace

// The allele count of the state's variant, from the variant table the reader was
// opened with, in the state's count vector.
extern "C" SEXP korvane_pgen_allele_count(SEXP state) {
  return korvane::Guarded([&] {
    const ImportState s = ImportStateOf(state);
    INTEGER(s.count)[0] = s.reader->AlleleCount(uint32_t(INTEGER(s.variant)[0] - 1));
    return s.count;
  });
}

// Fills the state's `dosage` in place with the copies of its allele (2 the first
// ALT) of its variant; the variant is decoded once for all its alleles.
extern "C" SEXP korvane_pgen_read_copies(SEXP state) {
  return korvane::Guarded([&] {
    const ImportState s = ImportStateOf(state);
    korvane::PgenReader &pgen = *s.reader;
    if (TYPEOF(s.dosage) != INTSXP || XLENGTH(s.dosage) != R_xlen_t(pgen.OutputCount()))
      korvane::FailInput("'dosage' should be an integer vector of %lld samples.", (long long)pgen.OutputCount());
    const int v = INTEGER(s.variant)[0], allele = INTEGER(s.allele)[0];
    if (allele < 2 || allele > pgen.AlleleCount(uint32_t(v - 1)))
      korvane::FailInput("The allele should be from 2 to the variant's allele count.");
    if (pgen.Loaded() != uint32_t(v - 1)) pgen.Load(uint32_t(v - 1), pgen.Index().variantCount);
    pgen.AlleleCopies(allele - 1, NA_INTEGER, INTEGER(s.dosage));
    return R_NilValue;
  });
}

korvane::PgenReader &korvane::OpenReaderOrError(SEXP pointer) { return ReaderOf(pointer); }
