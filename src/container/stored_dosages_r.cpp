// .Call glue of read_container(dosage = TRUE) for a container with dosages: checks
// the request against the result matrix that read_container() made (its own, so
// written in place) and reads the dosages through the container call table (see
// container/stored_dosages.h).
#include <climits>
#include <vector>

#include "container/stored_dosages.h"
#include "host/boundary.h"
#include "host/container_nodes.h"
#include "host/fresh_memory.h"
#include "host/routines.h"

// Fills `result` (a double matrix of selected samples x length(variants)), or with
// `result` NULL makes it; returns it.
// `planes` and `dosageCounts` hold the plane and dosage counts of every stored
// variant; `samples` is NULL (all) or the 1-based samples wanted, in output order;
// `bufferBytes` bounds the bytes read at a time. With `firstColumn` (NULL: 1) the
// variants fill the columns from that one (1-based) on of a `result` with more
// columns, the share of one container of several.
extern "C" SEXP korvane_read_container_dosages(SEXP root, SEXP result, SEXP variants,
                                               SEXP planes, SEXP dosageCounts,
                                               SEXP sampleCount, SEXP samples,
                                               SEXP bufferBytes, SEXP firstColumn) {
  return korvane::Guarded([&] {
    const double samplesStored = korvane::NumberArgument(sampleCount);
    if (!(samplesStored >= 1) || samplesStored > double(INT_MAX) ||
        samplesStored != double(int(samplesStored)))
      korvane::FailInput("'sampleCount' should be a positive count.");
    const int n = int(samplesStored);
    if (TYPEOF(planes) != INTSXP || TYPEOF(dosageCounts) != INTSXP ||
        XLENGTH(planes) != XLENGTH(dosageCounts) || TYPEOF(variants) != INTSXP)
      korvane::FailInput("The plane and dosage counts should be integer vectors of the same length.");
    const R_xlen_t stored = XLENGTH(planes), wanted = XLENGTH(variants);
    const int *numbers = INTEGER(variants);
    for (R_xlen_t j = 0; j < wanted; ++j)
      if (numbers[j] < 1 || numbers[j] > stored)
        korvane::FailInput("The variants should be from 1 to %lld.", (long long)stored);
    const int *planeCounts = INTEGER(planes), *counts = INTEGER(dosageCounts);
    for (R_xlen_t v = 0; v < stored; ++v)
      if (planeCounts[v] < 1 || planeCounts[v] > 64)
        korvane::FailInput("'planes' holds a value outside 1 to 64.");
    const bool all = Rf_isNull(samples);
    if (!all && TYPEOF(samples) != INTSXP) korvane::FailInput("'samples' should be NULL or integers.");
    const R_xlen_t outputs = all ? n : XLENGTH(samples);
    const int *picked = all ? nullptr : INTEGER(samples);
    for (R_xlen_t i = 0; i < (all ? 0 : outputs); ++i)
      if (picked[i] < 1 || picked[i] > n) korvane::FailInput("'samples' should be from 1 to %d.", n);
    const double first = Rf_isNull(firstColumn) ? 1 : korvane::NumberArgument(firstColumn);
    const R_xlen_t columns =
        Rf_isNull(firstColumn) || outputs == 0 || TYPEOF(result) != REALSXP
            ? wanted
            : XLENGTH(result) / outputs;
    if (!(first >= 1) || double(R_xlen_t(first)) != first || first - 1 + double(wanted) > double(columns) ||
        (!Rf_isNull(firstColumn) && Rf_isNull(result)))
      korvane::FailInput("'first_column' should be NULL or a column of 'result' with room for "
                         "the variants.");
    if (!Rf_isNull(result) && (TYPEOF(result) != REALSXP || XLENGTH(result) != outputs * columns))
      korvane::FailInput("'result' should be NULL or a double matrix of %lld x %lld.",
                         (long long)outputs, (long long)columns);
    const double buffer = korvane::NumberArgument(bufferBytes);
    if (!(buffer >= 1) || buffer > 1e12)
      korvane::FailInput("'buffer_bytes' should be a positive number of bytes.");
    ArxNode top = ARX_R_SEXP2Obj(root, 0);
    if (top == nullptr) korvane::FailInput("'root' is not a node of an open container.");
    if (outputs > INT_MAX || wanted > INT_MAX)
      korvane::FailInput("The result would have more than 2^31 - 1 rows or columns.");
    // What is made below is sized by the sample count: a count the container does
    // not store (its last plane value is missing) is refused before.
    uint64_t planeValues = 0;
    for (R_xlen_t v = 0; v < stored; ++v) planeValues += uint64_t(planeCounts[v]) * 2 * uint64_t(n);
    if (planeValues > 0) {
      uint8_t lastValue = 0;
      korvane::ReadPackedValues(korvane::ContainerNode(top, "genotype/data"), "genotype planes",
                                planeValues - 1, 1, &lastValue);
    }
    // A matrix made here is filled once, front to back: no R-level fill before.
    const bool made = Rf_isNull(result);
    if (made) result = Rf_allocMatrix(REALSXP, int(outputs), int(wanted));
    PROTECT(result);
    double *out = REAL(result) + (R_xlen_t(first) - 1) * outputs;
    if (made) korvane::AdviseHugePages(out, size_t(outputs) * size_t(wanted) * sizeof(double));
    // Nothing to read; an empty selection would also pass as "every sample" below.
    if (outputs == 0 || wanted == 0) {
      UNPROTECT(1);
      return result;
    }

    [&] {
      // The indices counted from 0, in buffers of this call.
      std::vector<int32_t> variantsFrom0(numbers, numbers + wanted), samplesFrom0;
      for (int32_t &v : variantsFrom0) --v;
      if (!all) {
        samplesFrom0.assign(picked, picked + outputs);
        for (int32_t &s : samplesFrom0) --s;
      }
      korvane::StoredDosagesRequest request;
      request.sampleCount = uint32_t(n);
      request.planes = planeCounts;
      request.dosageCounts = counts;
      request.storedVariants = uint64_t(stored);
      request.variants = variantsFrom0.data();
      request.variantCount = uint64_t(wanted);
      request.samples = all ? nullptr : samplesFrom0.data();
      request.selectedCount = uint32_t(outputs);
      request.bufferBytes = size_t(buffer);
      ArxNode planeNode = korvane::ContainerNode(top, "genotype/data");
      ArxNode carrierNode = korvane::ContainerNode(top, "dosage/carrier");
      ArxNode unitNode = korvane::ContainerNode(top, "dosage/data");
      korvane::ReadStoredDosages(
          request,
          [planeNode](uint64_t start, uint64_t count, uint8_t *bytes) {
            korvane::ReadPackedValues(planeNode, "genotype planes", start, count, bytes);
          },
          [carrierNode](uint64_t start, uint64_t count, uint8_t *bytes) {
            korvane::ReadPackedValues(carrierNode, "dosage carriers", start, count, bytes);
          },
          [unitNode](uint64_t start, uint64_t count, uint8_t *bytes) {
            if (ARX_Array_ReadData(unitNode, int64_t(start), int64_t(count), bytes,
                                   ARX_SVT_UINT8) != 0)
              throw korvane::Failure(korvane::FailureKind::kDamagedSource,
                                     "Cannot read the dosage units of the container.");
          },
          NA_REAL, out);
    }();
    UNPROTECT(1);
    return result;
  });
}
