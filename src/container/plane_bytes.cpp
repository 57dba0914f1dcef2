#include "container/plane_bytes.h"

namespace korvane {

void PlaneBytesFromAlleleIndices(const int *alleles, uint32_t slotCount, uint32_t planeCount,
                                 uint8_t *out) {
  for (uint32_t p = 0; p < planeCount; ++p, out += slotCount) {
    // Planes past bit 31 hold zeros for every index (127 alleles take 32 planes).
    const int shift = p < 16 ? 2 * int(p) : 30;
    const int keep = p < 16 ? 3 : 0;
    // R's NA is the most negative int: one test covers it and any other negative.
    for (uint32_t i = 0; i < slotCount; ++i)
      out[i] = alleles[i] < 0 ? 3 : uint8_t((alleles[i] >> shift) & keep);
  }
}

void PhaseFlagBytes(const int *phase, uint32_t sampleCount, uint8_t *out) {
  for (uint32_t i = 0; i < sampleCount; ++i) out[i] = phase[i] == 1 ? 1 : 0;
}

}  // namespace korvane
