#include "read/phase_states.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
// Where the compiler can build code for processors with BMI2 (bit deposit), the
// walk takes 64 calls a step on those that have it.
#if defined(__SSE2__) && defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define KORVANE_PHASE_BY_WORDS 1
#endif

namespace korvane {

#if defined(KORVANE_PHASE_BY_WORDS)
namespace {

// Each of the eight bits of a byte as a byte of 0 or 1.
struct SpreadTable {
  uint64_t entry[256];
  SpreadTable() {
    for (uint32_t b = 0; b < 256; ++b) {
      entry[b] = 0;
      for (int k = 0; k < 8; ++k) entry[b] |= uint64_t(b >> k & 1) << (8 * k);
    }
  }
};
const SpreadTable kSpread;

// Bits [position, position + count) of a bit array of `arrayBytes` bytes, count at
// most 64, the first in bit 0; reads no byte past the array.
inline uint64_t BitsAt(const uint8_t *array, size_t arrayBytes, size_t position, unsigned count) {
  if (count == 0) return 0;
  const size_t firstByte = position / 8;
  const unsigned shift = unsigned(position % 8);
  uint64_t word = 0, next = 0;
  if (firstByte + 9 <= arrayBytes) {
    std::memcpy(&word, array + firstByte, 8);
    next = array[firstByte + 8];
  } else {
    // Near the end: the bytes that are there (the bits asked for are among them).
    const size_t left = arrayBytes - firstByte;
    std::memcpy(&word, array + firstByte, left < 8 ? left : 8);
    if (left > 8) next = array[firstByte + 8];
  }
  uint64_t value = word >> shift;
  if (shift != 0) value |= next << (64 - shift);
  return count < 64 ? value & ((uint64_t(1) << count) - 1) : value;
}

// Calls [0, the last whole 64) of PhaseStatesOfCode1: the heterozygous calls of 64
// samples as a bit mask, their flags and orders deposited on its set bits. Returns
// the samples done; j and k move on as in the per-call walk.
__attribute__((target("bmi2,popcnt"))) uint32_t PhaseStatesByWords(
    const uint8_t *codes, uint32_t sampleCount, const PhaseBits &bits, uint8_t *state, size_t &j,
    size_t &k) {
  const __m128i one = _mm_set1_epi8(1);
  const size_t firstBytes = (bits.hets + 1 + 7) / 8, secondBytes = (bits.phasedCount + 7) / 8;
  uint32_t s = 0;
  for (; s + 64 <= sampleCount; s += 64) {
    uint64_t hets = 0;
    for (int q = 0; q < 4; ++q)
      hets |= uint64_t(unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(
                  _mm_loadu_si128(reinterpret_cast<const __m128i *>(codes + s + 16 * q)), one))))
              << (16 * q);
    const unsigned hetCount = unsigned(_mm_popcnt_u64(hets));
    uint64_t phased = hets, order;
    if (bits.second == nullptr) {
      order = _pdep_u64(BitsAt(bits.first, firstBytes, j, hetCount), hets);
    } else {
      phased = _pdep_u64(BitsAt(bits.first, firstBytes, j, hetCount), hets);
      const unsigned phasedCount = unsigned(_mm_popcnt_u64(phased));
      order = _pdep_u64(BitsAt(bits.second, secondBytes, k, phasedCount), phased);
      k += phasedCount;
    }
    j += hetCount;
    // State 1 + order where phased, 0 elsewhere.
    for (int b = 0; b < 8; ++b) {
      const uint64_t word = kSpread.entry[phased >> (8 * b) & 0xFF] + kSpread.entry[order >> (8 * b) & 0xFF];
      std::memcpy(state + s + 8 * b, &word, 8);
    }
  }
  return s;
}

bool HasBitDeposit() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
  }();
  return has;
}

}  // namespace
#endif

size_t CountCode1(const uint8_t *codes, uint32_t sampleCount) {
  size_t count = 0;
  uint32_t s = 0;
#if defined(__SSE2__)
  // Byte counters (each match subtracts -1), summed before any can pass 255.
  const __m128i one = _mm_set1_epi8(1), zero = _mm_setzero_si128();
  while (s + 16 <= sampleCount) {
    __m128i counters = zero;
    for (int step = 0; step < 255 && s + 16 <= sampleCount; ++step, s += 16)
      counters = _mm_sub_epi8(counters, _mm_cmpeq_epi8(
                                            _mm_loadu_si128(reinterpret_cast<const __m128i *>(codes + s)), one));
    const __m128i sums = _mm_sad_epu8(counters, zero);
    count += size_t(_mm_cvtsi128_si32(sums)) + size_t(_mm_cvtsi128_si32(_mm_unpackhi_epi64(sums, sums)));
  }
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
#if defined(KORVANE_PHASE_BY_WORDS)
  if (HasBitDeposit()) s = PhaseStatesByWords(codes, sampleCount, bits, state, j, k);
#endif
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
