// The walk over a chunk of a matrix that holds its variants in rows (variantTotal x
// sampleCount, column-major): the converters of 0/1/2 dosages and of fractional
// dosages share it and differ only in what they make of each value.
#pragma once

#include <cstdint>

namespace korvane {

// Calls visit(value, k, s) for every value of variants [first, first + count) of the
// matrix, variant first + k and sample s, sample after sample, so that the variants of
// the chunk are read side by side. The rows of later samples are far apart in memory,
// so their reads are started a few samples early.
template <class Value, class Visit>
inline void ForEachVariantRowValue(const Value *input, uint32_t sampleCount,
                                   uint64_t variantTotal, uint64_t first, uint32_t count,
                                   Visit visit) {
  constexpr uint32_t kAhead = 8;
  for (uint32_t s = 0; s < sampleCount; ++s) {
    const Value *row = input + s * variantTotal + first;
    if (s + kAhead < sampleCount) {
      const char *later = reinterpret_cast<const char *>(row + kAhead * variantTotal);
      for (uint64_t byte = 0; byte < count * sizeof(Value); byte += 64) __builtin_prefetch(later + byte);
    }
    for (uint32_t k = 0; k < count; ++k) visit(row[k], k, s);
  }
}

}  // namespace korvane
