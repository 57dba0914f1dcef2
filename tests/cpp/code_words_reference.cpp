// See code_words_reference.h.
#include "code_words_reference.h"

#include <climits>
#include <cstring>

namespace korvane::words::reference {

namespace {

// Codes fill each word from its lowest two bits upwards, so code 0 is bits 0 and 1 and code 1 is
// bits 2 and 3.
uint64_t Field(const uint64_t *words, uint32_t i) {
  return (words[i / kCodesPerWord] >> (2 * (i % kCodesPerWord))) & 3;
}

}  // namespace

void PackCodes(const uint8_t *codes, uint32_t sampleCount, uint64_t *words) {
  // The loop only ORs bits in, so old contents must go first; this also leaves the unused high
  // bits of the last word zero.
  std::memset(words, 0, sizeof(uint64_t) * WordCount(sampleCount));
  for (uint32_t i = 0; i < sampleCount; ++i)
    words[i / kCodesPerWord] |= uint64_t(codes[i] & 3) << (2 * (i % kCodesPerWord));
}

void CountCodes(const uint64_t *words, uint32_t sampleCount, uint32_t counts[4]) {
  counts[0] = counts[1] = counts[2] = counts[3] = 0;
  for (uint32_t i = 0; i < sampleCount; ++i) ++counts[Field(words, i)];
}

DiffCounts CountDiffs(const uint64_t *words, const uint64_t *base, uint32_t sampleCount) {
  DiffCounts counts;
  for (uint32_t i = 0; i < sampleCount; ++i) {
    const uint64_t code = Field(words, i), baseCode = Field(base, i);
    counts.plain += code != baseCode;
    // The swap exchanges the codes 0 and 2 and keeps 1 and 3: code 0 against base 2 counts in
    // `plain` but not in `swapped`.
    counts.swapped += (code == 0 ? 2 : code == 2 ? 0 : code) != baseCode;
  }
  return counts;
}

bool PackDosages(const int *column, uint32_t sampleCount, uint64_t *words) {
  std::memset(words, 0, sizeof(uint64_t) * WordCount(sampleCount));
  bool good = true;
  for (uint32_t i = 0; i < sampleCount; ++i) {
    const int d = column[i];
    uint64_t code = 3;  // missing
    if (d != INT_MIN) {
      // One bad value makes the result false for good, yet packing goes on: 5 is stored as 5 & 3 =
      // 1.
      good = good && d >= 0 && d <= 2;
      code = uint64_t(d) & 3;
    }
    words[i / kCodesPerWord] |= code << (2 * (i % kCodesPerWord));
  }
  return good;
}

}  // namespace korvane::words::reference
