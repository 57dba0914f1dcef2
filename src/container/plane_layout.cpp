#include "container/container_planes.h"

#include <limits>

namespace korvane {

namespace {
constexpr int kNA = std::numeric_limits<int>::min();
}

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

void AlleleIndicesFromPlanes(const int *values, uint32_t sampleCount, uint32_t planeCount,
                             int alleleCount, const int *sampleIndex, uint32_t selectedCount,
                             int *out) {
  const uint64_t slotCount = 2 * uint64_t(sampleCount);
  // Planes beyond the sixth add bits no index below 256 has; a filler plane reads
  // 0 for a present allele and 3 for a missing one, so it is read like the others.
  const uint32_t used = planeCount < 16 ? planeCount : 16;
  for (uint32_t j = 0; j < selectedCount; ++j) {
    const uint64_t sample = sampleIndex != nullptr ? uint64_t(sampleIndex[j]) : j;
    for (int slot = 0; slot < 2; ++slot) {
      const uint64_t at = 2 * sample + slot;
      uint32_t index = 0;
      for (uint32_t p = 0; p < used; ++p) index |= uint32_t(values[p * slotCount + at] & 3) << (2 * p);
      out[2 * j + slot] = index < uint32_t(alleleCount) ? int(index) : kNA;
    }
  }
}

}  // namespace korvane
