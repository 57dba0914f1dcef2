// The calls of a variant as a container stores them: 2-bit planes of allele
// indices, two slots per sample, plane p carrying bits 2p and 2p + 1 of each index
// and a missing allele reading 3 in every plane. Plain C++.
#pragma once

#include <cstdint>

namespace korvane {

// Planes a variant of alleleCount alleles takes: one more than a whole number of
// four-allele steps, as the import stores them.
inline uint32_t PlanesFor(int alleleCount) { return uint32_t(alleleCount) / 4 + 1; }

// Allele indices of one variant (slotCount ints, R's NA or a negative value for a
// missing allele) into planeCount planes of slotCount bytes at out, the bytes a
// container append takes: plane p holds bits 2p and 2p + 1 of each index, a
// missing allele 3 in every plane.
void PlaneBytesFromAlleleIndices(const int *alleles, uint32_t slotCount, uint32_t planeCount,
                                 uint8_t *out);

// Phase flags of one variant (R logicals) as bytes: 1 where TRUE, else 0.
void PhaseFlagBytes(const int *phase, uint32_t sampleCount, uint8_t *out);

// Allele indices of one variant from its planes, for the samples listed in
// sampleIndex (0-based; null: every sample), two ints per sample at out, R's NA for
// a missing allele or an index not below alleleCount. The plain form of the
// packed rebuild in read/stored_calls.h, which its tests check against.
void AlleleIndicesFromPlanes(const int *values, uint32_t sampleCount, uint32_t planeCount,
                             int alleleCount, const int *sampleIndex, uint32_t selectedCount,
                             int *out);

}  // namespace korvane
