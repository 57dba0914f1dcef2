// .Call glue of pgen_export(): a block of variants is read from the container's
// genotype node (and, for a phased fileset, its phase node) through the call table,
// packed as stored, into one buffer each, rebuilt into genotype codes (one plane, at
// most two alleles) or allele bytes and phase flags, and written.
#include <stdexcept>
#include <string>
#include <vector>

#include "host/arx_routines.h"
#include "host/boundary.h"
#include "import/export_routines.h"
#include "import/packed_planes.h"
#include "pgen/pgen_writer.h"
#include "pgen/writer_handle_r.h"

using korvane::PgenWriter;

namespace {

// The open writer of a writer object; raises an R error for anything else.
PgenWriter &OpenWriter(SEXP writer) {
  if (!korvane::IsWriterPointer(writer)) korvane::FailInput("Invalid PGEN writer object.");
  PgenWriter *handle = korvane::LiveWriter(writer);
  if (handle == nullptr) korvane::FailInput("The PGEN writer has been closed.");
  return *handle;
}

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
  ArxNode node = ARX_Node_Path(top, path, 0);
  std::vector<uint8_t> packed(size_t((count + valuesPerByte - 1) / valuesPerByte));
  if (ARX_Array_ReadData(node, start, count, packed.data(), ARX_SVT_PACKED) != 0)
    throw korvane::Failure(korvane::FailureKind::kDamagedSource,
                           std::string("Cannot read the ") + what + ": " + ARX_GetError());
  return packed;
}

}  // namespace

extern "C" SEXP korvane_write_container_block(SEXP writer, SEXP root, SEXP firstValue,
                                              SEXP planes, SEXP alleleCounts) {
  return korvane::Guarded([&] {
    PgenWriter &w = OpenWriter(writer);
    const uint64_t totalPlanes = TotalPlanes(planes, alleleCounts);
    const int64_t start = Offset(firstValue, "plane value");
    const uint32_t slots = 2 * w.sampleCount;
    const uint64_t variants = uint64_t(XLENGTH(planes));
    const int *planeCounts = INTEGER(planes);
    const int *counts = INTEGER(alleleCounts);

    [&] {
      if (variants == 0) return w.WriteBlock(nullptr, nullptr, counts, 0, false);
      const std::vector<uint8_t> packed = ReadPacked(
          root, "genotype/data", start, int64_t(totalPlanes * slots), 4, "genotype planes");
      std::vector<uint8_t> buffer(slots);
      uint64_t slot = 0;  // of the variant's first plane in `packed`, always even
      for (uint64_t v = 0; v < variants; ++v) {
        if (planeCounts[v] == 1 && counts[v] <= 2) {
          korvane::GenotypeCodesFromPackedPlane(packed.data(), slot, w.sampleCount, counts[v],
                                                buffer.data());
          w.WriteGenotypeCodes(buffer.data(), counts + v, 1);
        } else {
          korvane::AlleleBytesFromPackedPlanes(packed.data(), slot, slots, uint32_t(planeCounts[v]),
                                               counts[v], buffer.data());
          w.WriteBlock(buffer.data(), nullptr, counts + v, 1, false);
        }
        slot += uint64_t(planeCounts[v]) * slots;
      }
    }();
    return R_NilValue;
  });
}

extern "C" SEXP korvane_write_phased_container_block(SEXP writer, SEXP root, SEXP firstValue,
                                                     SEXP firstFlag, SEXP planes,
                                                     SEXP alleleCounts) {
  return korvane::Guarded([&] {
    PgenWriter &w = OpenWriter(writer);
    const uint64_t totalPlanes = TotalPlanes(planes, alleleCounts);
    const int64_t start = Offset(firstValue, "plane value");
    const int64_t flagStart = Offset(firstFlag, "phase flag");
    const uint32_t slots = 2 * w.sampleCount;
    const uint64_t variants = uint64_t(XLENGTH(planes));
    const int *planeCounts = INTEGER(planes);
    const int *counts = INTEGER(alleleCounts);

    [&] {
      if (variants == 0) return w.WriteBlock(nullptr, nullptr, counts, 0, false);
      const std::vector<uint8_t> packed = ReadPacked(
          root, "genotype/data", start, int64_t(totalPlanes * slots), 4, "genotype planes");
      const std::vector<uint8_t> packedFlags = ReadPacked(
          root, "phase/data", flagStart, int64_t(variants * w.sampleCount), 8, "phase flags");
      std::vector<uint8_t> alleles(slots);
      std::vector<uint8_t> flags(w.sampleCount);
      uint64_t slot = 0;  // of the variant's first plane in `packed`
      for (uint64_t v = 0; v < variants; ++v) {
        korvane::AlleleBytesFromPackedPlanes(packed.data(), slot, slots, uint32_t(planeCounts[v]),
                                             counts[v], alleles.data());
        korvane::PhaseFlagsFromPackedBits(packedFlags.data(), v * w.sampleCount, w.sampleCount,
                                          flags.data());
        w.WriteBlock(alleles.data(), flags.data(), counts + v, 1, false);
        slot += uint64_t(planeCounts[v]) * slots;
      }
    }();
    return R_NilValue;
  });
}
