// .Call glue of the phased import: a block of calls, read through the genotype-file
// reader, appended to the container's three genotype nodes through the call table,
// in the layout of plane_layout.h that the unphased import follows too.
// Arguments are checked before any C++ object is made; a container failure is
// raised once the block's buffers have been released.
#include <R.h>
#include <Rinternals.h>

#include <vector>

#include "container/plane_layout.h"
#include "host/boundary.h"
#include "host/container_nodes.h"
#include "host/routines.h"
#include "import/allele_fold.h"
#include "read/reader_handle_r.h"

using korvane::AppendBytes;
using korvane::ContainerNode;

// Variants first to first + count - 1 (1-based) of the reader's file, read and
// appended as the container stores them, phase included, multiallelic variants
// too (1 to 127 alleles). `planesBefore` is the number of planes stored before a
// last block, whose last variant then gets the layout's filler plane where it needs
// one; negative for other blocks. Returns the number of planes appended.
extern "C" SEXP korvane_append_container_calls(SEXP root, SEXP reader, SEXP first, SEXP count,
                                               SEXP planesBefore) {
  return korvane::Guarded([&] {
    korvane::PgenReader &pgen = korvane::OpenReaderOrError(reader);
    const double start = korvane::NumberArgument(first), variants = korvane::NumberArgument(count);
    const uint32_t variantCount = pgen.Index().variantCount;
    if (!(start >= 1) || !(variants >= 0) || start != double(int64_t(start)) ||
        variants != double(int64_t(variants)) || start - 1 + variants > double(variantCount))
      korvane::FailInput("The variants should be a run within the file's %u variants.", variantCount);
    ArxNode rootNode = ARX_R_SEXP2Obj(root, 0);
    if (rootNode == nullptr) korvane::FailInput("'root' is not a node of an open container.");
    const double before = korvane::NumberArgument(planesBefore);
    if (!(before <= korvane::kLargestExactCount))
      korvane::FailInput("'planesBefore' should be a count of planes, or negative.");
    const uint32_t begin = uint32_t(start - 1), end = uint32_t(start - 1 + variants);
    for (uint32_t v = begin; v < end; ++v)
      if (pgen.AlleleCount(v) < 1 || pgen.AlleleCount(v) > 127)
        korvane::FailInput("Variant %u has %d alleles; the container stores 1 to 127.", v + 1,
                           pgen.AlleleCount(v));
    double appended = 0;

    [&] {
      ArxNode planeNode = ContainerNode(rootNode, "genotype/data");
      ArxNode planeCountNode = ContainerNode(rootNode, "genotype/@data");
      ArxNode phaseNode = ContainerNode(rootNode, "phase/data");
      const size_t n = pgen.OutputCount();
      std::vector<int8_t> slots(2 * n);
      std::vector<uint8_t> phased(n);
      std::vector<uint8_t> planeCounts(end - begin);
      uint64_t total = 0;
      for (uint32_t v = begin; v < end; ++v) {
        pgen.Load(v, end);
        pgen.StoredSlots(slots.data(), phased.data());
        uint8_t planes = uint8_t(korvane::PlanesFor(pgen.AlleleCount(v)));
        if (before >= 0 && v + 1 == end &&
            korvane::NeedsFillerPlane(uint64_t(n), uint64_t(before) + total + planes))
          ++planes;
        // Each plane the next two bits of every allele index; a missing one stays 3.
        for (uint8_t p = 0; p < planes; ++p) {
          if (p > 0) korvane::ShiftSlots(slots.data(), int64_t(slots.size()));
          AppendBytes(planeNode, int64_t(slots.size()), slots.data());
        }
        AppendBytes(phaseNode, int64_t(n), phased.data());
        planeCounts[v - begin] = planes;
        total += planes;
      }
      AppendBytes(planeCountNode, int64_t(planeCounts.size()), planeCounts.data());
      appended = double(total);
    }();
    return Rf_ScalarReal(appended);
  });
}
