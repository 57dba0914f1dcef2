// .Call glue of the phased import: a block of calls appended to the container's
// three genotype nodes through the call table, in the layout of plane_layout.h that
// the unphased import follows too; the calls come straight from the genotype-file
// reader, or from R buffers of allele indices and phase flags.
// Arguments are checked before any C++ object is made; a container failure is
// raised once the block's buffers have been released.
#include <R.h>
#include <Rinternals.h>

#include <algorithm>
#include <vector>

#include "container/plane_layout.h"
#include "host/boundary.h"
#include "host/container_nodes.h"
#include "host/routines.h"
#include "import/allele_fold.h"
#include "read/reader_handle_r.h"

using korvane::AppendBytes;
using korvane::ContainerNode;

// The first length(alleleCounts) variants of `genotype` (2 x samples x variants or
// more, NA missing) and of `phase` (samples x variants or more, TRUE where a call is
// phased; NULL: none), multiallelic variants included. `planesBefore` is the number of planes stored before a
// last block, whose last variant then gets the layout's filler plane where it needs
// one; negative for other blocks. Returns the number of planes appended.
extern "C" SEXP korvane_append_container_block(SEXP root, SEXP genotype, SEXP phase,
                                               SEXP alleleCounts, SEXP sampleCount,
                                               SEXP planesBefore) {
  return korvane::Guarded([&] {
    const double samples = korvane::NumberArgument(sampleCount);
    if (!(samples >= 1 && samples <= 2147483647.0))
      korvane::FailInput("'sampleCount' should be a positive count.");
    const int n = int(samples);
    if (TYPEOF(alleleCounts) != INTSXP)
      korvane::FailInput("The number of alleles should be an integer vector.");
    const R_xlen_t variants = XLENGTH(alleleCounts);
    const int *counts = INTEGER(alleleCounts);
    for (R_xlen_t v = 0; v < variants; ++v)
      if (counts[v] < 1 || counts[v] > 255)
        korvane::FailInput("Every variant should have 1 to 255 alleles.");
    if (TYPEOF(genotype) != INTSXP || XLENGTH(genotype) / (2 * R_xlen_t(n)) < variants)
      korvane::FailInput("The genotype buffer holds fewer than %lld variants of %d samples.",
                         static_cast<long long>(variants), n);
    if (!Rf_isNull(phase) && (TYPEOF(phase) != LGLSXP || XLENGTH(phase) / n < variants))
      korvane::FailInput("The phase buffer holds fewer than %lld variants of %d samples.",
                         static_cast<long long>(variants), n);
    ArxNode rootNode = ARX_R_SEXP2Obj(root, 0);
    if (rootNode == nullptr) korvane::FailInput("'root' is not a node of an open container.");
    const double before = korvane::NumberArgument(planesBefore);
    if (before > korvane::kLargestExactCount)
      korvane::FailInput("'planesBefore' should be a count of planes, or negative.");
    const uint32_t slots = 2 * uint32_t(n);
    const int *alleles = INTEGER(genotype);
    const int *phaseFlags = Rf_isNull(phase) ? nullptr : LOGICAL(phase);
    double appended = 0;

    [&] {
      ArxNode planeNode = ContainerNode(rootNode, "genotype/data");
      ArxNode planeCountNode = ContainerNode(rootNode, "genotype/@data");
      ArxNode phaseNode = ContainerNode(rootNode, "phase/data");
      std::vector<uint8_t> planeCounts(static_cast<size_t>(variants));
      uint64_t total = 0, most = 1;
      for (R_xlen_t v = 0; v < variants; ++v) {
        planeCounts[size_t(v)] = uint8_t(korvane::PlanesFor(counts[v]));
        total += planeCounts[size_t(v)];
        most = std::max<uint64_t>(most, planeCounts[size_t(v)]);
      }
      if (before >= 0 && variants > 0 &&
          korvane::NeedsFillerPlane(uint64_t(n), uint64_t(before) + total)) {
        ++planeCounts[size_t(variants - 1)];
        ++total;
        most = std::max<uint64_t>(most, planeCounts[size_t(variants - 1)]);
      }
      std::vector<uint8_t> bytes(size_t(most) * slots);
      for (R_xlen_t v = 0; v < variants; ++v) {
        const int *variantPhase = phaseFlags != nullptr ? phaseFlags + v * R_xlen_t(n) : nullptr;
        korvane::PlaneBytesFromCalls(alleles + v * slots, variantPhase, uint32_t(n),
                                     planeCounts[size_t(v)], bytes.data());
        AppendBytes(planeNode, int64_t(planeCounts[size_t(v)]) * slots, bytes.data());
      }
      AppendBytes(planeCountNode, variants, planeCounts.data());
      for (R_xlen_t v = 0; v < variants; ++v) {
        if (phaseFlags != nullptr)
          korvane::PhaseFlagBytes(phaseFlags + v * R_xlen_t(n), uint32_t(n), bytes.data());
        else
          std::fill(bytes.begin(), bytes.begin() + n, uint8_t(0));
        AppendBytes(phaseNode, n, bytes.data());
      }
      appended = double(total);
    }();
    return Rf_ScalarReal(appended);
  });
}

// Variants first to first + count - 1 (1-based) of the reader's file, read and
// appended as the container stores them, phase included, multiallelic variants
// too (1 to 127 alleles). `planesBefore` as above. Returns the number of planes
// appended.
extern "C" SEXP korvane_append_container_calls(SEXP root, SEXP reader, SEXP first, SEXP count,
                                               SEXP planesBefore) {
  korvane::PgenReader &pgen = korvane::OpenReaderOrError(reader);
  return korvane::Guarded([&] {
    const double start = korvane::NumberArgument(first), variants = korvane::NumberArgument(count);
    const uint32_t variantCount = pgen.Index().variantCount;
    if (!(start >= 1) || !(variants >= 0) || start != double(int64_t(start)) ||
        variants != double(int64_t(variants)) || start - 1 + variants > double(variantCount))
      korvane::FailInput("The variants should be a run within the file's %u variants.", variantCount);
    ArxNode rootNode = ARX_R_SEXP2Obj(root, 0);
    if (rootNode == nullptr) korvane::FailInput("'root' is not a node of an open container.");
    const double before = korvane::NumberArgument(planesBefore);
    if (before > korvane::kLargestExactCount)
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
