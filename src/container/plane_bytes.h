// The calls of a variant as the bytes a container append takes: one byte per
// 2-bit plane value and one per phase flag, in the layout of the import's planes
// (see container_planes.h). Plain C++.
#pragma once

#include <cstdint>

namespace korvane {

// Allele indices of one variant (slotCount ints, R's NA or a negative value for a
// missing allele) into planeCount planes of slotCount bytes at out: plane p holds
// bits 2p and 2p + 1 of each index, a missing allele 3 in every plane.
void PlaneBytesFromAlleleIndices(const int *alleles, uint32_t slotCount, uint32_t planeCount,
                                 uint8_t *out);

// Phase flags of one variant (R logicals) as bytes: 1 where TRUE, else 0.
void PhaseFlagBytes(const int *phase, uint32_t sampleCount, uint8_t *out);

}  // namespace korvane
