#include "container/plane_layout.h"

#include "pgen/allele_codes.h"

namespace korvane {

void PlaneBytesFromCalls(const int *alleles, const int *phase, uint32_t sampleCount,
                         uint32_t planeCount, uint8_t *out) {
  const uint64_t slotCount = 2 * uint64_t(sampleCount);
  for (uint32_t s = 0; s < sampleCount; ++s) {
    int first = alleles[2 * s], second = alleles[2 * s + 1];
    if (phase == nullptr || phase[s] != 1) StoreUnphasedOrder(first, second);
    for (uint32_t p = 0; p < planeCount; ++p) {
      out[p * slotCount + 2 * s] = PlaneValue(first, p);
      out[p * slotCount + 2 * s + 1] = PlaneValue(second, p);
    }
  }
}

void PhaseFlagBytes(const int *phase, uint32_t sampleCount, uint8_t *out) {
  for (uint32_t i = 0; i < sampleCount; ++i) out[i] = phase[i] == 1 ? 1 : 0;
}

void AlleleIndicesFromPlanes(const int *values, uint32_t sampleCount, uint32_t planeCount,
                             int alleleCount, const int *sampleIndex, uint32_t selectedCount,
                             int *out) {
  const uint64_t slotCount = 2 * uint64_t(sampleCount);
  const uint32_t limit = AlleleLimit(alleleCount);
  for (uint32_t j = 0; j < selectedCount; ++j) {
    const uint64_t sample = sampleIndex != nullptr ? uint64_t(sampleIndex[j]) : j;
    for (int slot = 0; slot < 2; ++slot) {
      const uint64_t at = 2 * sample + slot;
      uint32_t index = 0;
      for (uint32_t p = 0; p < planeCount; ++p)
        index = WithPlaneValue(index, p, uint32_t(values[p * slotCount + at]) & 3);
      out[2 * j + slot] = index < limit ? int(index) : kIntegerNA;
    }
  }
}

}  // namespace korvane
