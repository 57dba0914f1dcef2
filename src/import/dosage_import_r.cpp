// .Call glue of the import of dosages: the dosage tracks of a run of variants, read
// through the genotype-file reader, appended to the container's dosage nodes
// through the call table. A variant with a dosage track adds one carrier flag per
// sample to "dosage/carrier" (1 where the sample has a dosage) and the 16-bit units
// of its carriers, in sample order and little-endian, to "dosage/data"; a variant
// without adds nothing. The dosage count of each variant is returned for
// "dosage/@count".
#include <R.h>
#include <Rinternals.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "host/boundary.h"
#include "host/container_nodes.h"
#include "host/routines.h"
#include "read/reader_handle_r.h"

using korvane::AppendBytes;
using korvane::ContainerNode;

namespace {

// The 0-based first variant of the run of `count` variants from `first` (1-based),
// which must lie within the file's `total` variants.
uint32_t VariantRun(SEXP first, SEXP count, uint32_t total, uint32_t *length) {
  const double start = korvane::NumberArgument(first), variants = korvane::NumberArgument(count);
  if (!(start >= 1) || !(variants >= 0) || start != std::floor(start) ||
      variants != std::floor(variants) || start - 1 + variants > double(total))
    korvane::FailInput("The variants should be a run within the file's %u variants.", total);
  *length = uint32_t(variants);
  return uint32_t(start - 1);
}

}  // namespace

// Variants first to first + count - 1 (1-based) of the reader's file; returns their
// dosage counts.
extern "C" SEXP korvane_append_container_dosages(SEXP root, SEXP reader, SEXP first,
                                                 SEXP count) {
  return korvane::Guarded([&] {
    korvane::PgenReader &pgen = korvane::OpenReaderOrError(reader);
    uint32_t variants = 0;
    const uint32_t start = VariantRun(first, count, pgen.Index().variantCount, &variants);
    ArxNode rootNode = ARX_R_SEXP2Obj(root, 0);
    if (rootNode == nullptr) korvane::FailInput("'root' is not a node of an open container.");
    SEXP result = PROTECT(Rf_allocVector(INTSXP, R_xlen_t(variants)));
    int *counts = INTEGER(result);

    [&] {
      ArxNode carrierNode = ContainerNode(rootNode, "dosage/carrier");
      ArxNode unitNode = ContainerNode(rootNode, "dosage/data");
      const uint32_t n = pgen.SampleCount();
      std::vector<uint8_t> carriers(n), units(2 * size_t(n));
      const uint32_t end = start + variants;
      for (uint32_t j = 0; j < variants; ++j) {
        pgen.Load(start + j, end);
        counts[j] = int(pgen.DosageCount());
        if (counts[j] == 0) continue;
        std::fill(carriers.begin(), carriers.end(), uint8_t(0));
        size_t k = 0;
        pgen.ForEachDosage([&](uint32_t s, uint16_t value) {
          carriers[s] = 1;
          units[k++] = uint8_t(value & 0xFF);
          units[k++] = uint8_t(value >> 8);
        });
        AppendBytes(carrierNode, n, carriers.data());
        AppendBytes(unitNode, int64_t(k), units.data());
      }
    }();
    UNPROTECT(1);
    return result;
  });
}

// Lets the reader pass over phased-dosage tracks (checked, not decoded) and returns
// how many of variants first to first + count - 1 (1-based) have one.
extern "C" SEXP korvane_pgen_skip_phased_dosages(SEXP reader, SEXP first, SEXP count) {
  return korvane::Guarded([&] {
    korvane::PgenReader &pgen = korvane::OpenReaderOrError(reader);
    const korvane::PgenIndex &index = pgen.Index();
    uint32_t variants = 0;
    const uint32_t start = VariantRun(first, count, index.variantCount, &variants);
    pgen.SkipPhasedDosages(true);
    int phased = 0;
    if (!index.recordTypes.empty())
      for (uint32_t j = 0; j < variants; ++j)
        phased += (index.recordTypes[size_t(start) + j] & korvane::kPhasedDosageBit) != 0;
    return Rf_ScalarInteger(phased);
  });
}
