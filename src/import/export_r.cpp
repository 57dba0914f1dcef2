// .Call glue of pgen_export(): a block of variants is read from the container's
// genotype node through the call table, packed as stored, into one buffer, rebuilt
// into genotype codes (one plane, at most two alleles) or allele bytes, and written.
#include <stdexcept>
#include <string>
#include <vector>

#include "host/arx_routines.h"
#include "host/error_message.h"
#include "import/export_routines.h"
#include "import/packed_planes.h"
#include "pgen/pgen_writer.h"
#include "pgen/writer_handle_r.h"

using korvane::PgenWriter;

extern "C" SEXP korvane_write_container_block(SEXP writer, SEXP root, SEXP firstValue,
                                              SEXP planes, SEXP alleleCounts) {
  if (!korvane::IsWriterPointer(writer)) Rf_error("Invalid PGEN writer object.");
  PgenWriter *handle = korvane::LiveWriter(writer);
  if (handle == nullptr) Rf_error("The PGEN writer has been closed.");
  PgenWriter &w = *handle;
  if (TYPEOF(planes) != INTSXP || TYPEOF(alleleCounts) != INTSXP ||
      XLENGTH(alleleCounts) != XLENGTH(planes))
    Rf_error("The plane and allele counts should be integer vectors of the same length.");
  if (TYPEOF(firstValue) != REALSXP || XLENGTH(firstValue) != 1 || !(REAL(firstValue)[0] >= 0) ||
      REAL(firstValue)[0] > 9e15)
    Rf_error("The first plane value should be a single count.");
  const uint32_t slots = 2 * w.sampleCount;
  const uint64_t variants = uint64_t(XLENGTH(planes));
  const int *planeCounts = INTEGER(planes);
  const int *counts = INTEGER(alleleCounts);
  uint64_t totalPlanes = 0;
  for (uint64_t v = 0; v < variants; ++v) {
    if (planeCounts[v] < 1) Rf_error("Every variant should have a plane.");
    totalPlanes += uint64_t(planeCounts[v]);
  }
  const int64_t start = int64_t(REAL(firstValue)[0]);

  korvane::RunGuarded([&] {
    if (variants == 0) return w.WriteBlock(nullptr, nullptr, counts, 0, false);
    ArxNode node = ARX_Node_Path(ARX_R_SEXP2Obj(root, 0), "genotype/data", 0);
    const int64_t values = int64_t(totalPlanes * slots);
    std::vector<uint8_t> packed(size_t((values + 3) / 4));
    if (ARX_Array_ReadData(node, start, values, packed.data(), ARX_SVT_PACKED) != 0)
      throw std::runtime_error(std::string("Cannot read the genotype planes: ") + ARX_GetError());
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
  });
  if (korvane::HasErrorMessage()) Rf_error("%s", korvane::errorMessage);
  return R_NilValue;
}
