// .Call glue of read_container(): checks the request against the result arrays
// that read_container() made (they belong to that one call, so they are written
// in place), then reads the planes and phase flags natively through the container
// call table. A failure is raised once every C++ object of the call is gone.
#include <stdexcept>
#include <string>
#include <vector>

#include "container/stored_calls.h"
#include "host/boundary.h"
#include "host/container_nodes.h"
#include "host/routines.h"

namespace {

// The int vector `x` of `what`, every value from low to high.
const int *CheckedIndices(SEXP x, const char *what, long long low, long long high) {
  if (TYPEOF(x) != INTSXP) korvane::FailInput("'%s' should be an integer vector.", what);
  const int *values = INTEGER(x);
  for (R_xlen_t i = 0; i < XLENGTH(x); ++i)
    if (values[i] == NA_INTEGER || values[i] < low || values[i] > high)
      korvane::FailInput("'%s' holds a value outside %lld to %lld.", what, low, high);
  return values;
}

// Dimension `k` of x, or -1 when x has no such dimension.
long long Dimension(SEXP x, int rank, int k) {
  SEXP dim = Rf_getAttrib(x, R_DimSymbol);
  if (TYPEOF(dim) != INTSXP || XLENGTH(dim) != rank) return -1;
  return INTEGER(dim)[k];
}

}  // namespace

extern "C" SEXP korvane_read_container_calls(SEXP root, SEXP genotype, SEXP phase, SEXP variants,
                                             SEXP planes, SEXP alleleCounts, SEXP sampleCount,
                                             SEXP samples, SEXP bufferBytes, SEXP columns) {
  return korvane::Guarded([&] {
    if (TYPEOF(sampleCount) != INTSXP || XLENGTH(sampleCount) != 1 || INTEGER(sampleCount)[0] < 0)
      korvane::FailInput("'sample_count' should be a count of samples.");
    const long long n = INTEGER(sampleCount)[0];
    if (TYPEOF(planes) != INTSXP || TYPEOF(alleleCounts) != INTSXP ||
        XLENGTH(alleleCounts) != XLENGTH(planes))
      korvane::FailInput(
          "The plane and allele counts should be integer vectors of the same length.");
    const long long stored = XLENGTH(planes);
    CheckedIndices(planes, "planes", 1, 64);
    const int *variantIndex = CheckedIndices(variants, "variants", 1, stored);
    const int *sampleIndex =
        Rf_isNull(samples) ? nullptr : CheckedIndices(samples, "samples", 1, n);
    const long long selected = sampleIndex ? XLENGTH(samples) : n;
    const long long wanted = XLENGTH(variants);
    if (selected > 0x7fffffffLL)
      korvane::FailInput("'samples' should list at most 2^31 - 1 samples.");
    if (TYPEOF(bufferBytes) != REALSXP || XLENGTH(bufferBytes) != 1 ||
        !(REAL(bufferBytes)[0] >= 1) || REAL(bufferBytes)[0] > 1e12)
      korvane::FailInput("'buffer_bytes' should be a positive number of bytes.");

    // The result: allele indices (2 x samples x variants) or copies (samples x variants),
    // a column per variant, or where `columns` places each variant (one container's
    // share of a result that several fill).
    const bool dosage = Dimension(genotype, 2, 0) >= 0;
    const bool placed = !Rf_isNull(columns);
    if (placed && (TYPEOF(columns) != INTSXP || XLENGTH(columns) != wanted))
      korvane::FailInput("'columns' should be NULL or an integer vector, one per variant.");
    const long long resultColumns =
        !placed ? wanted : dosage ? Dimension(genotype, 2, 1) : Dimension(genotype, 3, 2);
    const int *columnIndex = placed ? CheckedIndices(columns, "columns", 1, resultColumns) : nullptr;
    const bool fits =
        dosage ? Dimension(genotype, 2, 0) == selected && Dimension(genotype, 2, 1) == resultColumns
               : Dimension(genotype, 3, 0) == 2 && Dimension(genotype, 3, 1) == selected &&
                     Dimension(genotype, 3, 2) == resultColumns;
    if (TYPEOF(genotype) != INTSXP || !fits)
      korvane::FailInput(
          "'genotype' should be an integer array of 2 x %lld samples x %lld variants or a matrix "
          "of %lld x %lld.",
          selected, resultColumns, selected, resultColumns);
    if (!Rf_isNull(phase) &&
        (dosage || TYPEOF(phase) != LGLSXP || Dimension(phase, 2, 0) != selected ||
         Dimension(phase, 2, 1) != resultColumns))
      korvane::FailInput("'phase' should be NULL or a logical matrix of %lld x %lld.", selected,
                         resultColumns);

    korvane::StoredCallsRequest request;
    request.sampleCount = uint32_t(n);
    request.planes = INTEGER(planes);
    request.alleleCounts = INTEGER(alleleCounts);
    request.storedVariants = uint64_t(stored);
    request.variantCount = uint64_t(wanted);
    request.selectedCount = uint32_t(selected);
    request.dosage = dosage;
    request.bufferBytes = size_t(REAL(bufferBytes)[0]);
    int32_t *calls = INTEGER(genotype);
    int32_t *flags = Rf_isNull(phase) ? nullptr : LOGICAL(phase);

    [&] {
      // The indices counted from 0, in buffers of this call.
      std::vector<int32_t> variantsFrom0(variantIndex, variantIndex + wanted);
      for (int32_t &v : variantsFrom0) --v;
      std::vector<int32_t> columnsFrom0;
      if (columnIndex) {
        columnsFrom0.assign(columnIndex, columnIndex + wanted);
        for (int32_t &c : columnsFrom0) --c;
      }
      request.columns = columnIndex ? columnsFrom0.data() : nullptr;
      std::vector<int32_t> samplesFrom0;
      if (sampleIndex) {
        samplesFrom0.assign(sampleIndex, sampleIndex + selected);
        for (int32_t &s : samplesFrom0) --s;
      }
      request.variants = variantsFrom0.data();
      request.samples = sampleIndex ? samplesFrom0.data() : nullptr;
      ArxNode top = ARX_R_SEXP2Obj(root, 0);
      if (top == nullptr)
        korvane::FailInput("Invalid container: %s", ARX_GetError() ? ARX_GetError() : "");
      ArxNode planeNode = ARX_Node_Path(top, "genotype/data", 0);
      ArxNode flagNode = flags ? ARX_Node_Path(top, "phase/data", 0) : nullptr;
      if (planeNode == nullptr || (flags && flagNode == nullptr))
        throw korvane::Failure(korvane::FailureKind::kDamagedSource,
                               "The container has no genotype planes or phase flags.");
      korvane::PackedReader readFlags;
      if (flags)
        readFlags = [flagNode](uint64_t start, uint64_t count, uint8_t *out) {
          korvane::ReadPackedValues(flagNode, "phase flags", start, count, out);
        };
      korvane::ReadStoredCalls(
          request,
          [planeNode](uint64_t start, uint64_t count, uint8_t *out) {
            korvane::ReadPackedValues(planeNode, "genotype planes", start, count, out);
          },
          readFlags, calls, flags);
    }();
    return R_NilValue;
  });
}
