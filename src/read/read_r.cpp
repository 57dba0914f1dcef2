// .Call glue of read_pgen(): fills the variant's slice of the genotype array (and
// phase matrix) that read_pgen() made, in place. The arrays belong to that one
// call of read_pgen(), so writing into them touches nothing else. Every check
// runs before the copy; nothing here allocates or holds a C++ object.
#include <Rinternals.h>

#include "host/boundary.h"
#include "host/routines.h"
#include "read/call_slice.h"

namespace {

// The 0-based source positions of the result samples, or null for the same order.
const int32_t *SourcePositions(SEXP source, R_xlen_t sampleCount) {
  // With no positions to follow, the per-call range scan below is skipped too.
  if (Rf_isNull(source)) return nullptr;
  if (TYPEOF(source) != INTSXP || XLENGTH(source) != sampleCount)
    korvane::FailInput("'source' should be NULL or an integer vector of %lld positions.",
                       static_cast<long long>(sampleCount));
  const int *positions = INTEGER(source);
  // The whole vector is scanned before any call is stored, so a bad position leaves the result
  // arrays untouched. An NA position is the smallest int in R and fails the test for negatives.
  for (R_xlen_t r = 0; r < sampleCount; ++r)
    if (positions[r] < 0 || positions[r] >= sampleCount)
      korvane::FailInput("'source' holds a position outside 0 to %lld.",
                         static_cast<long long>(sampleCount - 1));
  return positions;
}

// The slice of the 2 x samples x variants array for the 1-based variant column.
int32_t *CallSlice(SEXP genotype, SEXP column, R_xlen_t sampleCount) {
  // `sampleCount` divides here, so it must be at least 1; both routines below reject an empty
  // buffer before they call this.
  if (TYPEOF(genotype) != INTSXP || XLENGTH(genotype) % (2 * sampleCount) != 0)
    korvane::FailInput("'genotype' should be an integer array of 2 x %lld samples x variants.",
                       static_cast<long long>(sampleCount));
  const R_xlen_t variantCount = XLENGTH(genotype) / (2 * sampleCount);
  // The length is tested before the value is read, and an NA column fails as less than 1. An array
  // of no variants gives a `variantCount` of 0, which no column can satisfy.
  if (TYPEOF(column) != INTSXP || XLENGTH(column) != 1 || INTEGER(column)[0] < 1 ||
      INTEGER(column)[0] > variantCount)
    korvane::FailInput("'column' should be a variant from 1 to %lld.",
                       static_cast<long long>(variantCount));
  // R arrays are stored by column, so one variant's calls are contiguous. With 3 samples, column 2
  // starts at element (2 - 1) * 2 * 3 = 6 and runs to element 11.
  return INTEGER(genotype) + (INTEGER(column)[0] - 1) * 2 * sampleCount;
}

}  // namespace

extern "C" SEXP korvane_store_biallelic(SEXP genotype, SEXP phase, SEXP column, SEXP codes,
                                        SEXP phasePresent, SEXP source) {
  return korvane::Guarded([&] {
    // The sample count is taken from this buffer and the other arguments are measured against it,
    // so it is checked first.
    if (TYPEOF(codes) != INTSXP || XLENGTH(codes) == 0 || XLENGTH(codes) % 2 != 0)
      korvane::FailInput("'codes' should be an integer buffer of two allele codes per sample.");
    const R_xlen_t sampleCount = XLENGTH(codes) / 2;
    int32_t *slice = CallSlice(genotype, column, sampleCount);
    const int32_t *positions = SourcePositions(source, sampleCount);
    int32_t *phaseFlags = nullptr;
    if (!Rf_isNull(phase)) {
      // One flag stands for two allele codes, hence half the length of `genotype`. As CallSlice()
      // has already bounded `column` by that array, the offset into `phase` computed below stays
      // within the matrix as well.
      if (TYPEOF(phase) != LGLSXP || XLENGTH(phase) != XLENGTH(genotype) / 2)
        korvane::FailInput("'phase' should be NULL or a logical matrix of samples x variants.");
      if (TYPEOF(phasePresent) != LGLSXP || XLENGTH(phasePresent) != sampleCount)
        korvane::FailInput("'phase_present' should be a logical buffer of one flag per sample.");
      phaseFlags = LOGICAL(phase) + (INTEGER(column)[0] - 1) * sampleCount;
    }
    // `phasePresent` is neither checked nor read when `phase` is NULL; the store then gets null
    // for both flag pointers.
    korvane::StoreBiallelicCalls(INTEGER(codes), phaseFlags ? LOGICAL(phasePresent) : nullptr,
                                 positions, size_t(sampleCount), slice, phaseFlags);
    return R_NilValue;
  });
}

// Takes one alternate allele per call, with its copies for the samples of one variant. Unlike the
// biallelic store, it has no phase argument.
extern "C" SEXP korvane_fold_allele_copies(SEXP genotype, SEXP column, SEXP copies, SEXP allele,
                                           SEXP alleleCount, SEXP refCopies, SEXP source) {
  return korvane::Guarded([&] {
    if (TYPEOF(copies) != INTSXP || XLENGTH(copies) == 0)
      korvane::FailInput("'copies' should be an integer buffer of one count per sample.");
    const R_xlen_t sampleCount = XLENGTH(copies);
    int32_t *slice = CallSlice(genotype, column, sampleCount);
    const int32_t *positions = SourcePositions(source, sampleCount);
    if (TYPEOF(refCopies) != INTSXP || XLENGTH(refCopies) != sampleCount)
      korvane::FailInput("'ref_copies' should be an integer buffer of one count per sample.");
    // The order of these tests matters: `alleleCount` is known to be a single integer before
    // `allele` is compared with it. A count of 3 admits alleles 1 and 2; the reference allele 0 is
    // refused, and NA fails both lower bounds.
    if (TYPEOF(alleleCount) != INTSXP || XLENGTH(alleleCount) != 1 || INTEGER(alleleCount)[0] < 2 ||
        TYPEOF(allele) != INTSXP || XLENGTH(allele) != 1 || INTEGER(allele)[0] < 1 ||
        INTEGER(allele)[0] >= INTEGER(alleleCount)[0])
      korvane::FailInput(
          "'allele' should be an alternate allele from 1 to the allele count less one.");
    korvane::FoldAlleleCopies(INTEGER(copies), INTEGER(allele)[0], INTEGER(alleleCount)[0],
                              positions, size_t(sampleCount), slice, INTEGER(refCopies));
    return R_NilValue;
  });
}
