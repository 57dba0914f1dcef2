// Word-at-a-time scans over per-sample byte arrays (genotype codes, flags): masks of
// the bytes equal to a value, 2-bit packing of codes and code counts. SSE2, which every
// x86-64 compiler targets by default, is used where the compiler offers it; the
// `portable` versions use 64-bit integer arithmetic and give the same results.
#pragma once

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace korvane::lanes {

inline uint64_t LoadLE64(const uint8_t *p) {
  uint64_t x;
  std::memcpy(&x, p, sizeof x);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  x = __builtin_bswap64(x);
#endif
  return x;
}

inline void StoreLE64(uint8_t *p, uint64_t x) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  x = __builtin_bswap64(x);
#endif
  std::memcpy(p, &x, sizeof x);
}

inline void StoreLE32(uint8_t *p, uint32_t x) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  x = __builtin_bswap32(x);
#endif
  std::memcpy(p, &x, sizeof x);
}

// The hardware instruction is not part of the x86-64 baseline; this is a handful of
// operations instead of a library call.
inline uint32_t PopCount64(uint64_t x) {
  x -= (x >> 1) & 0x5555555555555555ull;
  x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
  return static_cast<uint32_t>((x * 0x0101010101010101ull) >> 56);
}

// Index of the lowest set bit; x must not be 0.
inline uint32_t LowestBit(uint64_t x) { return static_cast<uint32_t>(__builtin_ctzll(x)); }

// Bits below bit `count` (count 0 to 64).
inline uint64_t LowMask(uint32_t count) { return count >= 64 ? ~0ull : (1ull << count) - 1; }

// The end of CountCodes: adds codes i to n - 1 to the numbers of codes with bit 0
// (odd), with bit 1 (high) and with both, and turns those into counts[c].
inline void FinishCodeCounts(const uint8_t *codes, uint32_t i, uint32_t n, uint32_t odd,
                             uint32_t high, uint32_t both, uint32_t counts[4]) {
  for (; i < n; ++i) {
    const uint32_t c = codes[i];
    odd += c & 1, high += (c >> 1) & 1, both += (c & (c >> 1)) & 1;
  }
  counts[3] = both;
  counts[1] = odd - both;
  counts[2] = high - both;
  counts[0] = n - counts[1] - counts[2] - counts[3];
}

namespace portable {

constexpr uint64_t kOnes = 0x0101010101010101ull;

// Bit i set where p[i] == value, for the 8 bytes at p.
inline uint32_t EqualMask8(const uint8_t *p, uint8_t value) {
  const uint64_t t = LoadLE64(p) ^ (kOnes * value);
  // Bit 7 of a byte ends up set exactly where that byte of t is zero.
  const uint64_t zero = ~(((t & 0x7F7F7F7F7F7F7F7Full) + 0x7F7F7F7F7F7F7F7Full) | t) &
                        0x8080808080808080ull;
  return static_cast<uint32_t>(((zero >> 7) * 0x0102040810204080ull) >> 56);
}

inline uint32_t EqualMask16(const uint8_t *p, uint8_t value) {
  return EqualMask8(p, value) | EqualMask8(p + 8, value) << 8;
}

// The low two bits of the 8 codes at p, code i in bits 2i and 2i + 1.
inline uint32_t PackTwoBit8(const uint8_t *p) {
  uint64_t x = LoadLE64(p) & 0x0303030303030303ull;
  x = (x | x >> 6) & 0x000F000F000F000Full;
  x = (x | x >> 12) & 0x000000FF000000FFull;
  return static_cast<uint32_t>((x | x >> 24) & 0xFFFF);
}

inline uint32_t PackTwoBit16(const uint8_t *p) {
  return PackTwoBit8(p) | PackTwoBit8(p + 8) << 16;
}

// counts[c] = number of the n codes whose low two bits are c.
inline void CountCodes(const uint8_t *codes, uint32_t n, uint32_t counts[4]) {
  uint32_t odd = 0, high = 0, both = 0;  // codes with bit 0, with bit 1, with both
  uint32_t i = 0;
  while (n - i >= 8) {
    // Byte counters hold up to 255: at most 255 words per round.
    uint64_t oddBytes = 0, highBytes = 0, bothBytes = 0;
    for (uint32_t words = 0; words < 255 && n - i >= 8; ++words, i += 8) {
      const uint64_t x = LoadLE64(codes + i);
      const uint64_t lo = x & kOnes, hi = (x >> 1) & kOnes;
      oddBytes += lo, highBytes += hi, bothBytes += lo & hi;
    }
    auto sumBytes = [](uint64_t v) {
      v = (v & 0x00FF00FF00FF00FFull) + ((v >> 8) & 0x00FF00FF00FF00FFull);
      return static_cast<uint32_t>((v * 0x0001000100010001ull) >> 48);
    };
    odd += sumBytes(oddBytes), high += sumBytes(highBytes), both += sumBytes(bothBytes);
  }
  FinishCodeCounts(codes, i, n, odd, high, both, counts);
}

}  // namespace portable

#if defined(__SSE2__)

namespace sse2 {

inline uint32_t EqualMask16(const uint8_t *p, uint8_t value) {
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
  return static_cast<uint32_t>(
      _mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8(static_cast<char>(value)))));
}

inline uint32_t PackTwoBit16(const uint8_t *p) {
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
  // Bit 7 of each byte: bit 0 of the code in `low`, bit 1 in `high`; interleaving the
  // bytes puts them in the order of the packed array.
  const __m128i low = _mm_slli_epi16(x, 7), high = _mm_slli_epi16(x, 6);
  const uint32_t first = static_cast<uint32_t>(_mm_movemask_epi8(_mm_unpacklo_epi8(low, high)));
  const uint32_t last = static_cast<uint32_t>(_mm_movemask_epi8(_mm_unpackhi_epi8(low, high)));
  return first | last << 16;
}

inline void CountCodes(const uint8_t *codes, uint32_t n, uint32_t counts[4]) {
  const __m128i ones = _mm_set1_epi8(1), zero = _mm_setzero_si128();
  uint32_t odd = 0, high = 0, both = 0;
  auto sumBytes = [&](__m128i v) {
    const __m128i s = _mm_sad_epu8(v, zero);
    return static_cast<uint32_t>(_mm_cvtsi128_si32(s) + _mm_cvtsi128_si32(_mm_srli_si128(s, 8)));
  };
  uint32_t i = 0;
  while (n - i >= 16) {
    __m128i oddBytes = zero, highBytes = zero, bothBytes = zero;
    for (uint32_t vectors = 0; vectors < 255 && n - i >= 16; ++vectors, i += 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(codes + i));
      const __m128i lo = _mm_and_si128(x, ones);
      const __m128i hi = _mm_and_si128(_mm_srli_epi16(x, 1), ones);
      oddBytes = _mm_add_epi8(oddBytes, lo);
      highBytes = _mm_add_epi8(highBytes, hi);
      bothBytes = _mm_add_epi8(bothBytes, _mm_and_si128(lo, hi));
    }
    odd += sumBytes(oddBytes), high += sumBytes(highBytes), both += sumBytes(bothBytes);
  }
  FinishCodeCounts(codes, i, n, odd, high, both, counts);
}

}  // namespace sse2

using sse2::CountCodes;
using sse2::EqualMask16;
using sse2::PackTwoBit16;

#else

using portable::CountCodes;
using portable::EqualMask16;
using portable::PackTwoBit16;

#endif

// The low two bits of the count codes at p, code i in bits 2 * (i mod 4) and up of
// out[i / 4], into (count + 3) / 4 zeroed bytes.
inline void PackTwoBitCodes(uint8_t *out, const uint8_t *p, uint32_t count) {
  uint32_t i = 0;
  for (; count - i >= 16; i += 16) StoreLE32(out + i / 4, PackTwoBit16(p + i));
  for (; i < count; ++i) out[i / 4] |= static_cast<uint8_t>((p[i] & 3u) << (2 * (i & 3)));
}

// Bit i set where p[i] == value, for the count (at most 64) bytes at p.
inline uint64_t EqualMask64(const uint8_t *p, uint32_t count, uint8_t value) {
  if (count == 64) {
    return uint64_t(EqualMask16(p, value)) | uint64_t(EqualMask16(p + 16, value)) << 16 |
           uint64_t(EqualMask16(p + 32, value)) << 32 | uint64_t(EqualMask16(p + 48, value)) << 48;
  }
  uint64_t mask = 0;
  uint32_t i = 0;
  for (; count - i >= 16; i += 16) mask |= uint64_t(EqualMask16(p + i, value)) << i;
  for (; i < count; ++i) mask |= uint64_t(p[i] == value) << i;
  return mask;
}

// Bit i set where p[i] is not zero, for the count (at most 64) bytes at p.
inline uint64_t NonZeroMask64(const uint8_t *p, uint32_t count) {
  return ~EqualMask64(p, count, 0) & LowMask(count);
}

}  // namespace korvane::lanes
