// Byte values shared by the code that turns calls into a writer's input: the
// allele byte of a missing allele, the genotype code of a missing call, and the
// allele indices a variant may hold.
#pragma once

#include <cstdint>

namespace korvane {

constexpr uint8_t kMissingByte = 255;
constexpr uint8_t kMissingCode = 3;

// Allele indices a variant may hold: below its count, or below 255 when the count is
// out of range (the writer refuses such a variant itself).
inline uint32_t AlleleLimit(int alleleCount) {
  return alleleCount >= 1 && alleleCount <= 255 ? uint32_t(alleleCount) : 255u;
}

}  // namespace korvane
