// Compact mode of the main track (see base_diff.h): the word-at-a-time comparison of a
// variant's codes with the base. base_diff_reference.cpp does the same one sample at a
// time, for the tests.
#include "pgen/base_diff.h"

#include "pgen/byte_lanes.h"
#include "pgen/track_encoders.h"

namespace korvane {

namespace {

constexpr uint64_t kOnes = 0x0101010101010101ull;

// Codes are 0 to 3: a byte of the XOR of two code words is non-zero exactly when its
// bit 0 or bit 1 is set, and 0 and 2 swap by flipping bit 1 where bit 0 is clear.
inline uint64_t SwapHomozygousWord(uint64_t codes) { return codes ^ ((~codes & kOnes) << 1); }

#if defined(__SSE2__)

inline __m128i SwapHomozygous16(__m128i codes) {
  const __m128i evenBit = _mm_andnot_si128(codes, _mm_set1_epi8(1));
  return _mm_xor_si128(codes, _mm_add_epi8(evenBit, evenBit));
}

// Bit i set where the (swapped) code of sample i differs from the base, 16 samples.
inline uint32_t DifferMask16(const uint8_t *codes, const uint8_t *base, bool swapped) {
  __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(codes));
  if (swapped) x = SwapHomozygous16(x);
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(base));
  return ~static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, b))) & 0xFFFF;
}

#else

inline uint32_t DifferMask8(const uint8_t *codes, const uint8_t *base, bool swapped) {
  uint64_t x = lanes::LoadLE64(codes);
  if (swapped) x = SwapHomozygousWord(x);
  const uint64_t t = x ^ lanes::LoadLE64(base);
  const uint64_t differ = (t | t >> 1) & kOnes;
  return static_cast<uint32_t>((differ * 0x0102040810204080ull) >> 56);
}

inline uint32_t DifferMask16(const uint8_t *codes, const uint8_t *base, bool swapped) {
  return DifferMask8(codes, base, swapped) | DifferMask8(codes + 8, base + 8, swapped) << 8;
}

#endif

struct WordLoops {
  static BaseDiffCounts CountBaseDiffs(const uint8_t *codes, const uint8_t *base, uint32_t n) {
    BaseDiffCounts counts;
    uint32_t i = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    auto sumBytes = [&](__m128i v) {
      const __m128i s = _mm_sad_epu8(v, zero);
      return static_cast<uint32_t>(_mm_cvtsi128_si32(s) + _mm_cvtsi128_si32(_mm_srli_si128(s, 8)));
    };
    uint32_t plainSame = 0, swappedSame = 0;
    while (n - i >= 16) {
      // Byte counters hold up to 255: at most 255 vectors per round.
      __m128i plainBytes = zero, swappedBytes = zero;
      for (uint32_t vectors = 0; vectors < 255 && n - i >= 16; ++vectors, i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(codes + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(base + i));
        plainBytes = _mm_sub_epi8(plainBytes, _mm_cmpeq_epi8(x, b));  // +1 where equal
        swappedBytes = _mm_sub_epi8(swappedBytes, _mm_cmpeq_epi8(SwapHomozygous16(x), b));
      }
      plainSame += sumBytes(plainBytes);
      swappedSame += sumBytes(swappedBytes);
    }
    counts.plain = i - plainSame;
    counts.swapped = i - swappedSame;
#else
    auto sumBytes = [](uint64_t v) {
      v = (v & 0x00FF00FF00FF00FFull) + ((v >> 8) & 0x00FF00FF00FF00FFull);
      return static_cast<uint32_t>((v * 0x0001000100010001ull) >> 48);
    };
    while (n - i >= 8) {
      uint64_t plainBytes = 0, swappedBytes = 0;  // +1 where different
      for (uint32_t words = 0; words < 255 && n - i >= 8; ++words, i += 8) {
        const uint64_t x = lanes::LoadLE64(codes + i), b = lanes::LoadLE64(base + i);
        const uint64_t plain = x ^ b, swapped = SwapHomozygousWord(x) ^ b;
        plainBytes += (plain | plain >> 1) & kOnes;
        swappedBytes += (swapped | swapped >> 1) & kOnes;
      }
      counts.plain += sumBytes(plainBytes);
      counts.swapped += sumBytes(swappedBytes);
    }
#endif
    for (; i < n; ++i) {
      counts.plain += codes[i] != base[i];
      counts.swapped += SwapHomozygousCode(codes[i]) != base[i];
    }
    return counts;
  }

  static uint32_t CollectBaseDiffs(const uint8_t *codes, const uint8_t *base, uint32_t n,
                                   bool swapped, uint32_t *samples, uint8_t *values) {
    uint32_t count = 0;
    for (uint32_t start = 0; start < n; start += 64) {
      const uint32_t width = n - start < 64 ? n - start : 64;
      uint64_t differ = 0;
      uint32_t i = 0;
      for (; width - i >= 16; i += 16)
        differ |= uint64_t(DifferMask16(codes + start + i, base + start + i, swapped)) << i;
      for (; i < width; ++i) {
        const uint8_t code = swapped ? SwapHomozygousCode(codes[start + i]) : codes[start + i];
        differ |= uint64_t(code != base[start + i]) << i;
      }
      for (; differ != 0; differ &= differ - 1) {
        const uint32_t s = start + lanes::LowestBit(differ);
        samples[count] = s;
        values[count] = swapped ? SwapHomozygousCode(codes[s]) : codes[s];
        ++count;
      }
    }
    return count;
  }

  static constexpr auto AppendDifflist = korvane::AppendDifflist;
};

}  // namespace

void SetCompactMode(PgenWriter &w, bool compact) {
  w.compact = compact;
  w.hasBase = false;
}

uint8_t EncodeMainTrackCompact(PgenWriter &w, const CodeTally *tally) {
  return EncodeMainTrackCompactWith<WordLoops>(
      w, [tally](PgenWriter &writer) { return EncodeOwnMainTrack(writer, tally); });
}

}  // namespace korvane
