// The values that mark missing data, shared by the writer's input conversion, the
// container's planes and the readers: the allele byte of a missing allele, the
// genotype code of a missing call, R's integer NA, and the allele indices a variant
// may hold.
#pragma once

#include <cstdint>
#include <limits>

namespace korvane {

constexpr uint8_t kMissingByte = 255;
constexpr uint8_t kMissingCode = 3;
// R's NA_integer_ (the most negative int), the missing allele of R's integer arrays;
// plain C++ code sees R's integers and logicals as int32.
constexpr int32_t kIntegerNA = std::numeric_limits<int32_t>::min();

// Allele indices a variant may hold: below its count, or below 255 when the count is
// out of range (the writer refuses such a variant itself).
inline uint32_t AlleleLimit(int alleleCount) {
  return alleleCount >= 1 && alleleCount <= 255 ? uint32_t(alleleCount) : 255u;
}

}  // namespace korvane
