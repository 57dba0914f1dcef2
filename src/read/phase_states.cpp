#include "read/phase_states.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace korvane {

size_t CountCode1(const uint8_t *codes, uint32_t sampleCount) {
  size_t count = 0;
  uint32_t s = 0;
#if defined(__SSE2__)
  const __m128i one = _mm_set1_epi8(1);
  for (; s + 16 <= sampleCount; s += 16)
    count += size_t(__builtin_popcount(unsigned(_mm_movemask_epi8(
        _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(codes + s)), one)))));
#endif
  for (; s < sampleCount; ++s) count += codes[s] == 1;
  return count;
}

void PhaseStatesOfCode1(const uint8_t *codes, uint32_t sampleCount, const PhaseBits &bits,
                        uint8_t *state) {
  size_t j = 1, k = 0;
  const auto visit = [&](uint32_t s) {
    const uint32_t mark = bits.first[j / 8] >> (j % 8) & 1;
    ++j;
    if (bits.second == nullptr) {
      state[s] = static_cast<uint8_t>(1 + mark);
    } else if (mark) {
      state[s] = static_cast<uint8_t>(1 + (bits.second[k / 8] >> (k % 8) & 1));
      ++k;
    }
  };
  uint32_t s = 0;
#if defined(__SSE2__)
  // Sixteen codes at a time, visiting only the heterozygous calls among them.
  const __m128i one = _mm_set1_epi8(1);
  for (; s + 16 <= sampleCount; s += 16) {
    unsigned mask = unsigned(_mm_movemask_epi8(
        _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(codes + s)), one)));
    for (; mask != 0; mask &= mask - 1) visit(s + uint32_t(__builtin_ctz(mask)));
  }
#endif
  for (; s < sampleCount; ++s)
    if (codes[s] == 1) visit(s);
}

}  // namespace korvane
