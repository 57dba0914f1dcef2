// .Call glue of pgen_export(): a block of variants is read from the container's
// genotype node (and, for a phased fileset, its phase node) through the call table,
// packed as stored, into one buffer each, rebuilt into genotype codes (one plane, at
// most two alleles, no phase) or allele bytes and phase flags, and written.
#include <vector>

#include "container/packed_planes.h"
#include "host/boundary.h"
#include "host/container_nodes.h"
#include "host/routines.h"
#include "pgen/pgen_writer.h"
#include "pgen/writer_handle_r.h"

using korvane::PgenWriter;

namespace {

// A 0-based element offset into a container node, passed as a double.
int64_t Offset(SEXP x, const char *what) {
  if (TYPEOF(x) != REALSXP || XLENGTH(x) != 1 || !(REAL(x)[0] >= 0) || REAL(x)[0] > 9e15)
    korvane::FailInput("The first %s should be a single count.", what);
  return int64_t(REAL(x)[0]);
}

// The planes the block's variants take together, after checking the counts.
uint64_t TotalPlanes(SEXP planes, SEXP alleleCounts) {
  if (TYPEOF(planes) != INTSXP || TYPEOF(alleleCounts) != INTSXP ||
      XLENGTH(alleleCounts) != XLENGTH(planes))
    korvane::FailInput("The plane and allele counts should be integer vectors of the same length.");
  const int *planeCounts = INTEGER(planes);
  uint64_t total = 0;
  for (R_xlen_t v = 0; v < XLENGTH(planes); ++v) {
    if (planeCounts[v] < 1) korvane::FailInput("Every variant should have a plane.");
    total += uint64_t(planeCounts[v]);
  }
  return total;
}

// count packed values of the node at `path` below root, from element start.
std::vector<uint8_t> ReadPacked(SEXP root, const char *path, int64_t start, int64_t count,
                                int valuesPerByte, const char *what) {
  ArxNode top = ARX_R_SEXP2Obj(root, 0);
  if (top == nullptr) korvane::FailInput("'root' is not a node of an open container.");
  ArxNode node = korvane::ContainerNode(top, path);
  std::vector<uint8_t> packed(size_t((count + valuesPerByte - 1) / valuesPerByte));
  korvane::ReadPackedValues(node, what, uint64_t(start), uint64_t(count), packed.data());
  return packed;
}

}  // namespace

extern "C" SEXP korvane_write_container_block(SEXP writer, SEXP root, SEXP firstValue,
                                              SEXP firstFlag, SEXP planes, SEXP alleleCounts) {
  return korvane::Guarded([&] {
    PgenWriter &w = korvane::OpenWriterOrError(writer);
    const uint64_t totalPlanes = TotalPlanes(planes, alleleCounts);
    const int64_t start = Offset(firstValue, "plane value");
    const bool phased = !Rf_isNull(firstFlag);
    const int64_t flagStart = phased ? Offset(firstFlag, "phase flag") : 0;
    const uint32_t slots = 2 * w.sampleCount;
    const uint64_t variants = uint64_t(XLENGTH(planes));
    const int *planeCounts = INTEGER(planes);
    const int *counts = INTEGER(alleleCounts);

    [&] {
      if (variants == 0) return w.WriteBlock(nullptr, nullptr, counts, 0, false);
      const std::vector<uint8_t> packed = ReadPacked(
          root, "genotype/data", start, int64_t(totalPlanes * slots), 4, "genotype planes");
      const std::vector<uint8_t> packedFlags =
          phased ? ReadPacked(root, "phase/data", flagStart, int64_t(variants * w.sampleCount), 8,
                              "phase flags")
                 : std::vector<uint8_t>();
      std::vector<uint8_t> buffer(slots);
      std::vector<uint8_t> flags(phased ? w.sampleCount : 0);
      uint64_t slot = 0;  // of the variant's first plane in `packed`, always even
      for (uint64_t v = 0; v < variants; ++v) {
        if (!phased && planeCounts[v] == 1 && counts[v] <= 2) {
          korvane::GenotypeCodesFromPackedPlane(packed.data(), slot, w.sampleCount, counts[v],
                                                buffer.data());
          w.WriteGenotypeCodes(buffer.data(), counts + v, 1);
        } else {
          korvane::AlleleBytesFromPackedPlanes(packed.data(), slot, slots, uint32_t(planeCounts[v]),
                                               counts[v], buffer.data());
          if (phased)
            korvane::PhaseFlagsFromPackedBits(packedFlags.data(), v * w.sampleCount, w.sampleCount,
                                              flags.data());
          w.WriteBlock(buffer.data(), phased ? flags.data() : nullptr, counts + v, 1, false);
        }
        slot += uint64_t(planeCounts[v]) * slots;
      }
    }();
    return R_NilValue;
  });
}
