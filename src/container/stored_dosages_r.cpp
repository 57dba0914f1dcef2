// .Call glue of read_container(dosage = TRUE) for a container with dosages: the
// hardcalls of each selected variant from its genotype plane, overlaid with the
// stored units of the samples that carry a dosage (see import/dosage_import_r.cpp),
// as the dosages of a PGEN record read.
#include <vector>

#include "container/packed_planes.h"
#include "host/boundary.h"
#include "host/container_nodes.h"
#include "host/routines.h"

// Fills `result` (a double matrix of selected samples x length(variants)).
// `planes` and `dosageCounts` hold the plane and dosage counts of every stored
// variant; `samples` is NULL (all) or the 1-based samples wanted, in output order;
// `columns` is NULL (in order) or the 1-based result column of each variant.
extern "C" SEXP korvane_read_container_dosages(SEXP root, SEXP result, SEXP variants,
                                               SEXP planes, SEXP dosageCounts,
                                               SEXP sampleCount, SEXP samples, SEXP columns) {
  return korvane::Guarded([&] {
    const int n = Rf_asInteger(sampleCount);
    if (n == NA_INTEGER || n < 1) korvane::FailInput("'sampleCount' should be a positive count.");
    if (TYPEOF(planes) != INTSXP || TYPEOF(dosageCounts) != INTSXP ||
        XLENGTH(planes) != XLENGTH(dosageCounts) || TYPEOF(variants) != INTSXP)
      korvane::FailInput("The plane and dosage counts should be integer vectors of the same length.");
    const R_xlen_t stored = XLENGTH(planes), wanted = XLENGTH(variants);
    const int *planeCounts = INTEGER(planes), *dosages = INTEGER(dosageCounts);
    const int *numbers = INTEGER(variants);
    for (R_xlen_t j = 0; j < wanted; ++j)
      if (numbers[j] < 1 || numbers[j] > stored)
        korvane::FailInput("The variants should be from 1 to %lld.", (long long)stored);
    const bool all = Rf_isNull(samples);
    if (!all && TYPEOF(samples) != INTSXP) korvane::FailInput("'samples' should be NULL or integers.");
    const R_xlen_t outputs = all ? n : XLENGTH(samples);
    const int *picked = all ? nullptr : INTEGER(samples);
    for (R_xlen_t i = 0; i < (all ? 0 : outputs); ++i)
      if (picked[i] < 1 || picked[i] > n) korvane::FailInput("'samples' should be from 1 to %d.", n);
    const bool placed = !Rf_isNull(columns);
    const R_xlen_t resultColumns = placed && outputs > 0 ? XLENGTH(result) / outputs : wanted;
    if (TYPEOF(result) != REALSXP || XLENGTH(result) != outputs * resultColumns)
      korvane::FailInput("'result' should be a double matrix of %lld x %lld.", (long long)outputs,
                         (long long)resultColumns);
    if (placed && (TYPEOF(columns) != INTSXP || XLENGTH(columns) != wanted))
      korvane::FailInput("'columns' should be NULL or an integer vector, one per variant.");
    const int *placedAt = placed ? INTEGER(columns) : nullptr;
    for (R_xlen_t j = 0; j < (placed ? wanted : 0); ++j)
      if (placedAt[j] < 1 || placedAt[j] > resultColumns)
        korvane::FailInput("'columns' should be from 1 to %lld.", (long long)resultColumns);
    ArxNode top = ARX_R_SEXP2Obj(root, 0);
    if (top == nullptr) korvane::FailInput("'root' is not a node of an open container.");
    double *out = REAL(result);

    [&] {
      // Where each variant's plane values, carrier flags and units start.
      std::vector<uint64_t> planeStart(size_t(stored) + 1), carrierStart(planeStart.size()),
          unitStart(planeStart.size());
      for (R_xlen_t v = 0; v < stored; ++v) {
        planeStart[v + 1] = planeStart[v] + uint64_t(planeCounts[v]) * 2 * uint64_t(n);
        carrierStart[v + 1] = carrierStart[v] + (dosages[v] > 0 ? uint64_t(n) : 0);
        unitStart[v + 1] = unitStart[v] + 2 * uint64_t(dosages[v]);
      }
      ArxNode planeNode = korvane::ContainerNode(top, "genotype/data");
      ArxNode carrierNode = korvane::ContainerNode(top, "dosage/carrier");
      ArxNode unitNode = korvane::ContainerNode(top, "dosage/data");
      std::vector<uint8_t> packed((2 * size_t(n) + 3) / 4), carriers((size_t(n) + 7) / 8),
          unitBytes(2 * static_cast<size_t>(n)), codes(static_cast<size_t>(n));
      std::vector<double> values(static_cast<size_t>(n));
      static const double byCode[4] = {0, 1, 2, NA_REAL};
      for (R_xlen_t j = 0; j < wanted; ++j) {
        const size_t v = size_t(numbers[j] - 1);
        korvane::ReadPackedValues(planeNode, "genotype planes", planeStart[v], 2 * uint64_t(n),
                                  packed.data());
        korvane::GenotypeCodesFromPackedPlane(packed.data(), 0, uint32_t(n), 2, codes.data());
        for (int s = 0; s < n; ++s) values[size_t(s)] = byCode[codes[size_t(s)] & 3];
        if (dosages[v] > 0) {
          korvane::ReadPackedValues(carrierNode, "dosage carriers", carrierStart[v], uint64_t(n),
                                    carriers.data());
          if (ARX_Array_ReadData(unitNode, int64_t(unitStart[v]), 2 * int64_t(dosages[v]),
                                 unitBytes.data(), ARX_SVT_UINT8) != 0)
            throw korvane::Failure(korvane::FailureKind::kDamagedSource,
                                   "Cannot read the dosage units of the container.");
          size_t k = 0;
          const size_t end = 2 * size_t(dosages[v]);
          for (int s = 0; s < n; ++s)
            if (carriers[size_t(s) / 8] >> (s % 8) & 1) {
              if (k == end)
                throw korvane::Failure(korvane::FailureKind::kDamagedSource,
                                       "The container's dosage carriers of a variant do not match "
                                       "its dosage count.");
              const unsigned units = unitBytes[k] | unitBytes[k + 1] << 8;
              k += 2;
              values[size_t(s)] = units == 0xFFFF ? NA_REAL : units / 16384.0;
            }
          if (k != end)
            throw korvane::Failure(korvane::FailureKind::kDamagedSource,
                                   "The container's dosage carriers of a variant do not match "
                                   "its dosage count.");
        }
        double *column = out + (placed ? R_xlen_t(placedAt[j] - 1) : j) * outputs;
        for (R_xlen_t i = 0; i < outputs; ++i)
          column[i] = values[all ? size_t(i) : size_t(picked[i] - 1)];
      }
    }();
    return R_NilValue;
  });
}
