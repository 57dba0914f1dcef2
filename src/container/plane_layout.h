// The container's genotype layout, the one definition both imports, the export and
// read_container() follow. Plain C++.
//
// "genotype/data" holds 2-bit planes. A variant of A alleles takes floor(A / 4) + 1
// planes of 2 * sampleCount values (two slots a sample, in sample order); plane p
// holds bits 2p and 2p + 1 of each slot's allele index, and a missing allele reads
// 3 in every plane. An index not below the variant's allele count is a missing
// allele. The planes of an import end on a whole byte: where they would end on half
// of one (an odd sample count and an odd total of planes), the last variant takes
// one filler plane, which reads 0 for a present allele and 3 for a missing one.
// "genotype/@data" holds each variant's plane count (the filler included) and
// "phase/data" one flag per sample and variant, 1 where the call is phased. A phased
// call keeps its haplotype order; an unphased one is stored in the order the import
// folds allele copies into it: its alternate alleles first, the smaller first, then
// the reference allele.
#pragma once

#include <cstdint>
#include <utility>

namespace korvane {

// Planes a variant of alleleCount alleles takes, without a filler plane.
inline uint32_t PlanesFor(int alleleCount) { return uint32_t(alleleCount) / 4 + 1; }

// Whether an import whose planes add up to planeTotal (its last variant's own planes
// included) gives that variant a filler plane.
inline bool NeedsFillerPlane(uint64_t sampleCount, uint64_t planeTotal) {
  return sampleCount % 2 == 1 && planeTotal % 2 == 1;
}

// The value of plane p for allele index `index` (negative: missing). Indices stay
// below 255, so from the fifth plane on a present allele reads 0.
inline uint8_t PlaneValue(int index, uint32_t plane) {
  if (index < 0) return 3;
  return plane < 4 ? uint8_t((index >> (2 * plane)) & 3) : 0;
}

// The index rebuilt so far with plane p's value (0 to 3) of the slot added. From the
// fifth plane on any set value can only belong to a missing allele: it sets bit 8,
// which puts the index above every allele count.
inline uint32_t WithPlaneValue(uint32_t index, uint32_t plane, uint32_t value) {
  return plane < 4 ? index | value << (2 * plane) : index | uint32_t(value != 0) << 8;
}

// The two indices of an unphased call in their stored order. Index 0 sorts last:
// index - 1 wraps it to the largest unsigned value. A missing allele stays put.
inline void StoreUnphasedOrder(int &first, int &second) {
  if (first >= 0 && second >= 0 && uint32_t(first - 1) > uint32_t(second - 1))
    std::swap(first, second);
}

// The calls of one variant (two allele indices a sample, R's NA or a negative value
// for a missing allele) into planeCount planes of 2 * sampleCount bytes at out, the
// bytes a container append takes. `phase` (R logicals; null: none) is TRUE where a
// call is phased and keeps its order; any other call is stored in unphased order.
void PlaneBytesFromCalls(const int *alleles, const int *phase, uint32_t sampleCount,
                         uint32_t planeCount, uint8_t *out);

// Phase flags of one variant (R logicals) as bytes: 1 where TRUE, else 0.
void PhaseFlagBytes(const int *phase, uint32_t sampleCount, uint8_t *out);

// The plain per-sample forms of the two above, which their tests check them against.
void PlaneBytesFromCallsPlain(const int *alleles, const int *phase, uint32_t sampleCount,
                              uint32_t planeCount, uint8_t *out);
void PhaseFlagBytesPlain(const int *phase, uint32_t sampleCount, uint8_t *out);

// Allele indices of one variant from its planes (one value per slot, plane after
// plane), for the samples listed in sampleIndex (0-based; null: every sample), two
// ints per sample at out, R's NA for a missing allele. The plain form of the packed
// rebuilds in packed_planes.h and stored_calls.h, which their tests check against.
void AlleleIndicesFromPlanes(const int *values, uint32_t sampleCount, uint32_t planeCount,
                             int alleleCount, const int *sampleIndex, uint32_t selectedCount,
                             int *out);

}  // namespace korvane
