#include "read/pgen_reader.h"

#include <algorithm>
#include <cstdlib>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "host/failure.h"
#include "host/processor.h"
#include "read/phase_states.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
// Where the compiler can build code for AVX2 processors, codes are widened to
// integers eight at a time on those that have it.
#if defined(__SSE2__) && defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define KORVANE_WIDEN_AVX2 1
#endif

namespace korvane {

namespace {

constexpr uint32_t kGroupSize = 64;
constexpr uint16_t kMissingDosage = PgenReader::kMissingUnits;
constexpr uint16_t kMaxDosage = 32768;          // 2.0 in units of 1/16384
constexpr double kDosagePerUnit = 1.0 / 16384;

uint32_t WidthOf(uint64_t x) { return x <= 0xFF ? 1 : x <= 0xFFFF ? 2 : x <= 0xFFFFFF ? 3 : 4; }

// The four codes of one byte of a 2-bit array, as four bytes.
struct UnpackTable {
  uint32_t entry[256];
  UnpackTable() {
    for (uint32_t b = 0; b < 256; ++b) {
      uint8_t codes[4] = {uint8_t(b & 3), uint8_t(b >> 2 & 3), uint8_t(b >> 4 & 3), uint8_t(b >> 6)};
      std::memcpy(&entry[b], codes, 4);
    }
  }
};
const UnpackTable kUnpack;

// The eight bits of one byte of a 1-bit array as eight bytes, 0xFF where set.
struct BitMaskTable {
  uint64_t entry[256];
  BitMaskTable() {
    for (uint32_t b = 0; b < 256; ++b) {
      entry[b] = 0;
      for (int k = 0; k < 8; ++k)
        if (b >> k & 1) entry[b] |= uint64_t(0xFF) << (8 * k);
    }
  }
};
const BitMaskTable kBitMasks;

// The codes of a whole 2-bit array of `count` codes.
void UnpackCodes(const uint8_t *bytes, uint32_t count, uint8_t *codes) {
  uint32_t j = 0;
  const uint32_t whole = count / 4;
#if defined(__SSE2__)
  // Sixteen bytes, 64 codes: each bit pair of every byte masked out, then the four
  // results interleaved byte by byte and pair by pair into sample order.
  const __m128i three = _mm_set1_epi8(3);
  for (; j + 16 <= whole; j += 16) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + j));
    const __m128i c0 = _mm_and_si128(b, three), c1 = _mm_and_si128(_mm_srli_epi16(b, 2), three),
                  c2 = _mm_and_si128(_mm_srli_epi16(b, 4), three),
                  c3 = _mm_and_si128(_mm_srli_epi16(b, 6), three);
    const __m128i lo01 = _mm_unpacklo_epi8(c0, c1), hi01 = _mm_unpackhi_epi8(c0, c1);
    const __m128i lo23 = _mm_unpacklo_epi8(c2, c3), hi23 = _mm_unpackhi_epi8(c2, c3);
    __m128i *out = reinterpret_cast<__m128i *>(codes + 4 * j);
    _mm_storeu_si128(out, _mm_unpacklo_epi16(lo01, lo23));
    _mm_storeu_si128(out + 1, _mm_unpackhi_epi16(lo01, lo23));
    _mm_storeu_si128(out + 2, _mm_unpacklo_epi16(hi01, hi23));
    _mm_storeu_si128(out + 3, _mm_unpackhi_epi16(hi01, hi23));
  }
#endif
  for (; j < whole; ++j) std::memcpy(codes + 4 * j, &kUnpack.entry[bytes[j]], 4);
  for (uint32_t s = 4 * whole; s < count; ++s) codes[s] = bytes[s / 4] >> (2 * (s % 4)) & 3;
}

// The codes of a 1-bit array of `count` bits: `high` where a bit is set, else `low`.
void ExpandBits(const uint8_t *bits, uint32_t count, uint8_t low, uint8_t high, uint8_t *codes) {
  const uint64_t lows = uint64_t(low) * 0x0101010101010101u;
  const uint64_t flips = uint64_t(low ^ high) * 0x0101010101010101u;
  const uint32_t whole = count / 8;
  for (uint32_t j = 0; j < whole; ++j) {
    const uint64_t word = lows ^ (kBitMasks.entry[bits[j]] & flips);
    std::memcpy(codes + 8 * j, &word, 8);
  }
  for (uint32_t s = 8 * whole; s < count; ++s) codes[s] = (bits[s / 8] >> (s % 8) & 1) ? high : low;
}

// .bed codes (00 two A1 alleles, 01 missing, 10 het, 11 two A2) as PGEN codes,
// the .bim's A2 being the reference allele.
constexpr uint8_t kBedToPgen[4] = {2, 3, 1, 0};

// Swaps codes 0 and 2 (the homozygous ones) of `count` codes in place: an even code
// flips its bit 1. Eight codes a word.
void SwapHomozygous(uint8_t *codes, size_t count) {
  constexpr uint64_t kLowBits = 0x0101010101010101u;
  size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    uint64_t word;
    std::memcpy(&word, codes + i, 8);
    word ^= (~word & kLowBits) << 1;
    std::memcpy(codes + i, &word, 8);
  }
  for (; i < count; ++i) codes[i] = uint8_t(codes[i] ^ ((~codes[i] & 1u) << 1));
}

// The two codes of a 1-bit array from its pair byte, 3 * low + high for codes
// low < high (1, 2, 3, 5, 6 or 9); false for any other byte.
bool CodePair(uint8_t pair, uint8_t *lowCode, uint8_t *highCode) {
  if (pair == 0 || pair == 4 || pair == 7 || pair == 8 || pair > 9) return false;
  *lowCode = pair <= 3 ? 0 : pair <= 6 ? 1 : 2;
  *highCode = static_cast<uint8_t>(pair - 3 * *lowCode);
  return true;
}

#if defined(__SSE2__)
// Sixteen bytes as sixteen 32-bit integers, `missing` where `mask` is set.
inline void WidenBytes(__m128i bytes, __m128i mask, __m128i missing, int32_t *out) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i halves[2] = {_mm_unpacklo_epi8(bytes, zero), _mm_unpackhi_epi8(bytes, zero)};
  const __m128i masks[2] = {_mm_unpacklo_epi8(mask, mask), _mm_unpackhi_epi8(mask, mask)};
  for (int h = 0; h < 2; ++h) {
    const __m128i words[2] = {_mm_unpacklo_epi16(halves[h], zero), _mm_unpackhi_epi16(halves[h], zero)};
    const __m128i wordMasks[2] = {_mm_unpacklo_epi16(masks[h], masks[h]),
                                  _mm_unpackhi_epi16(masks[h], masks[h])};
    for (int q = 0; q < 2; ++q) {
      const __m128i value = _mm_or_si128(_mm_andnot_si128(wordMasks[q], words[q]),
                                         _mm_and_si128(wordMasks[q], missing));
      _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 8 * h + 4 * q), value);
    }
  }
}
#endif

#if defined(KORVANE_WIDEN_AVX2)
// The codes [0, a multiple of 8) of CodesToCopies; returns how many.
__attribute__((target("avx2"))) size_t CodesToCopiesAvx2(const uint8_t *codes, size_t count,
                                                         bool firstAlt, int32_t missing,
                                                         int32_t *out) {
  const __m256i three = _mm256_set1_epi32(3), missingWord = _mm256_set1_epi32(missing);
  const __m256i keep = firstAlt ? _mm256_set1_epi32(-1) : _mm256_setzero_si256();
  size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m256i c =
        _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(codes + i)));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + i),
                        _mm256_blendv_epi8(_mm256_and_si256(c, keep), missingWord,
                                           _mm256_cmpeq_epi32(c, three)));
  }
  return i;
}
#endif

// Copies of the first ALT per code (`firstAlt`), or 0 for every code but the
// missing one; `missing` for code 3.
void CodesToCopies(const uint8_t *codes, size_t count, bool firstAlt, int32_t missing, int32_t *out) {
  size_t i = 0;
#if defined(KORVANE_WIDEN_AVX2)
  if (ProcessorHasAvx2()) i = CodesToCopiesAvx2(codes, count, firstAlt, missing, out);
#endif
#if defined(__SSE2__)
  const __m128i three = _mm_set1_epi8(3), missingWord = _mm_set1_epi32(missing);
  for (; i + 16 <= count; i += 16) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(codes + i));
    WidenBytes(firstAlt ? c : _mm_setzero_si128(), _mm_cmpeq_epi8(c, three), missingWord, out + i);
  }
#endif
  for (; i < count; ++i) out[i] = codes[i] == 3 ? missing : firstAlt ? int32_t(codes[i]) : 0;
}

// Codes 0, 1, 2 as the allele pairs 0/0, 0/1, 1/1; 3 as `missing` twice. Where
// `states` is not null, a state of 2 puts the pair's alleles the other way round
// and `phased` gets 1 where the state is not 0.
void CodesToPairs(const uint8_t *codes, const uint8_t *states, size_t count, int32_t missing,
                  int32_t *pairs, int32_t *phased) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi8(1), two = _mm_set1_epi8(2),
                three = _mm_set1_epi8(3), missingWord = _mm_set1_epi32(missing);
  for (; i + 16 <= count; i += 16) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(codes + i));
    __m128i low = _mm_and_si128(_mm_cmpeq_epi8(c, two), one);
    __m128i high = _mm_andnot_si128(_mm_cmpeq_epi8(c, zero), one);
    if (states != nullptr) {
      const __m128i state = _mm_loadu_si128(reinterpret_cast<const __m128i *>(states + i));
      const __m128i flip = _mm_cmpeq_epi8(state, two);
      const __m128i first = _mm_or_si128(_mm_and_si128(flip, high), _mm_andnot_si128(flip, low));
      high = _mm_or_si128(_mm_and_si128(flip, low), _mm_andnot_si128(flip, high));
      low = first;
      WidenBytes(_mm_andnot_si128(_mm_cmpeq_epi8(state, zero), one), zero, missingWord, phased + i);
    }
    const __m128i isMissing = _mm_cmpeq_epi8(c, three);
    WidenBytes(_mm_unpacklo_epi8(low, high), _mm_unpacklo_epi8(isMissing, isMissing), missingWord,
               pairs + 2 * i);
    WidenBytes(_mm_unpackhi_epi8(low, high), _mm_unpackhi_epi8(isMissing, isMissing), missingWord,
               pairs + 2 * i + 16);
  }
#endif
  for (; i < count; ++i) {
    const int32_t code = codes[i];
    int32_t first = code == 3 ? missing : code >> 1;
    int32_t second = code == 3 ? missing : int32_t(code != 0);
    if (states != nullptr) {
      if (states[i] == 2) std::swap(first, second);
      phased[i] = states[i] != 0;
    }
    pairs[2 * i] = first;
    pairs[2 * i + 1] = second;
  }
}

#if defined(__SSE2__)
// Four 32-bit integers times `scale` as four doubles, `missingValue` where an
// integer equals `missingKey`.
inline void StoreAsDoubles(__m128i x, __m128i missingKey, __m128d scale, __m128d missingValue,
                           double *out) {
  const __m128i isMissing = _mm_cmpeq_epi32(x, missingKey);
  const __m128d low = _mm_mul_pd(_mm_cvtepi32_pd(x), scale);
  const __m128d high = _mm_mul_pd(_mm_cvtepi32_pd(_mm_shuffle_epi32(x, 0xEE)), scale);
  const __m128d lowMissing = _mm_castsi128_pd(_mm_unpacklo_epi32(isMissing, isMissing));
  const __m128d highMissing = _mm_castsi128_pd(_mm_unpackhi_epi32(isMissing, isMissing));
  _mm_storeu_pd(out, _mm_or_pd(_mm_andnot_pd(lowMissing, low), _mm_and_pd(lowMissing, missingValue)));
  _mm_storeu_pd(out + 2,
                _mm_or_pd(_mm_andnot_pd(highMissing, high), _mm_and_pd(highMissing, missingValue)));
}
#endif

// The hardcalls of genotype codes as doubles: 0, 1, 2, and `missing` for code 3.
void HardcallsToDoubles(const uint8_t *codes, size_t count, double missing, double *out) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128(), three = _mm_set1_epi32(3);
  const __m128d one = _mm_set1_pd(1), missingValue = _mm_set1_pd(missing);
  for (; i + 16 <= count; i += 16) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(codes + i));
    const __m128i halves[2] = {_mm_unpacklo_epi8(c, zero), _mm_unpackhi_epi8(c, zero)};
    for (int h = 0; h < 2; ++h) {
      StoreAsDoubles(_mm_unpacklo_epi16(halves[h], zero), three, one, missingValue, out + i + 8 * h);
      StoreAsDoubles(_mm_unpackhi_epi16(halves[h], zero), three, one, missingValue,
                     out + i + 8 * h + 4);
    }
  }
#endif
  const double byCode[4] = {0, 1, 2, missing};
  for (; i < count; ++i) out[i] = byCode[codes[i]];
}

// `count` little-endian dosage units as ALT dosages, `missing` for kMissingDosage.
void UnitsToDoubles(const uint8_t *units, size_t count, double missing, double *out) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128(), missingKey = _mm_set1_epi32(kMissingDosage);
  const __m128d scale = _mm_set1_pd(kDosagePerUnit), missingValue = _mm_set1_pd(missing);
  for (; i + 8 <= count; i += 8) {
    const __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i *>(units + 2 * i));
    StoreAsDoubles(_mm_unpacklo_epi16(u, zero), missingKey, scale, missingValue, out + i);
    StoreAsDoubles(_mm_unpackhi_epi16(u, zero), missingKey, scale, missingValue, out + i + 4);
  }
#endif
  for (; i < count; ++i) {
    const uint16_t u = static_cast<uint16_t>(units[2 * i] | units[2 * i + 1] << 8);
    out[i] = u == kMissingDosage ? missing : u * kDosagePerUnit;
  }
}

// Whether any of `count` little-endian units is above 2.0 (32768) without being
// `allowed`.
bool AnyUnitsBeyondTwo(const uint8_t *units, size_t count, uint16_t allowed) {
  size_t i = 0;
  bool beyond = false;
#if defined(__SSE2__)
  // Units with the top bit flipped are above 32768 where they compare above 0 as
  // signed 16-bit integers.
  const __m128i flip = _mm_set1_epi16(int16_t(0x8000)), zero = _mm_setzero_si128(),
                allowedUnits = _mm_set1_epi16(int16_t(allowed));
  __m128i found = zero;
  for (; i + 8 <= count; i += 8) {
    const __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i *>(units + 2 * i));
    const __m128i above = _mm_cmpgt_epi16(_mm_xor_si128(u, flip), zero);
    found = _mm_or_si128(found, _mm_andnot_si128(_mm_cmpeq_epi16(u, allowedUnits), above));
  }
  beyond = _mm_movemask_epi8(found) != 0;
#endif
  for (; i < count; ++i) {
    const uint16_t u = static_cast<uint16_t>(units[2 * i] | units[2 * i + 1] << 8);
    beyond |= u > kMaxDosage && u != allowed;
  }
  return beyond;
}

// Up to 8 bytes of a bit array as one word, the first byte lowest.
inline uint64_t BitWord(const uint8_t *bytes, size_t count) {
  uint64_t word = 0;
  for (size_t k = 0; k < count; ++k) word |= uint64_t(bytes[k]) << (8 * k);
  return word;
}

// The dosages of `count` samples whose carriers of a dosage are the set bits of
// `carrierBits`: the carriers' units (in sample order, never missing) as doubles,
// the hardcalls of `codes` elsewhere. A word of 64 samples at a time: where most
// carry a dosage, the runs of carriers and of the others in turn; else the
// hardcalls, with the carriers' dosages put over them.
void CarrierDosagesToDoubles(const uint8_t *carrierBits, const uint8_t *units,
                             const uint8_t *codes, uint32_t count, double missing, double *out) {
  for (uint32_t first = 0; first < count; first += 64) {
    const uint32_t width = std::min<uint32_t>(64, count - first);
    uint64_t carriers = BitWord(carrierBits + first / 8, (width + 7) / 8);
    if (__builtin_popcountll(~carriers) > 4) {
      HardcallsToDoubles(codes + first, width, missing, out + first);
      for (; carriers != 0; carriers &= carriers - 1, units += 2)
        out[first + uint32_t(__builtin_ctzll(carriers))] =
            (units[0] | units[1] << 8) * kDosagePerUnit;
      continue;
    }
    for (uint32_t i = 0; i < width;) {
      // The run from sample first + i: carriers while the bits are set, else others.
      const uint64_t rest = carriers >> i;  // the bits past the word's samples are 0
      const uint32_t left = width - i;
      if (rest & 1) {
        const uint32_t run = ~rest == 0 ? left : std::min(left, uint32_t(__builtin_ctzll(~rest)));
        UnitsToDoubles(units, run, missing, out + first + i);
        units += 2 * run;
        i += run;
      } else {
        const uint32_t run = rest == 0 ? left : std::min(left, uint32_t(__builtin_ctzll(rest)));
        HardcallsToDoubles(codes + first + i, run, missing, out + first + i);
        i += run;
      }
    }
  }
}

}  // namespace

// Reads the varint at q and moves q past it; false where the bytes end inside it
// (q is then `end`) or it exceeds 32 bits (q is then at the byte that does).
inline bool NextVarint(const uint8_t *&q, const uint8_t *end, uint32_t *value) {
  uint32_t v = 0;
  for (int shift = 0;; shift += 7) {
    if (q == end || (shift == 28 && *q > 0x0F)) return false;
    const uint8_t b = *q++;
    v |= uint32_t(b & 0x7F) << shift;
    if (b < 0x80) break;
  }
  *value = v;
  return true;
}

// A difflist group filter that visits every group.
struct AnySamples {
  bool operator()(uint32_t, uint32_t) const { return true; }
};

// Reads one record; every read checks that the record holds the bytes.
struct PgenReader::Cursor {
  const PgenReader &reader;
  uint32_t variant;
  const uint8_t *p;
  const uint8_t *end;

  void Need(size_t bytes, const char *what) const {
    if (static_cast<size_t>(end - p) < bytes)
      reader.Damaged(variant, "its record ends inside %s", what);
  }
  uint8_t Byte(const char *what) {
    Need(1, what);
    return *p++;
  }
  uint32_t Varint(const char *what) {
    uint32_t value = 0;
    if (!NextVarint(p, end, &value)) {
      Need(1, what);  // the record ends inside it
      reader.Damaged(variant, "a varint of %s exceeds 32 bits", what);
    }
    return value;
  }
  uint32_t Unsigned(uint32_t width, const char *what) {
    Need(width, what);
    uint32_t value = 0;
    for (uint32_t i = 0; i < width; ++i) value |= uint32_t(p[i]) << (8 * i);
    p += width;
    return value;
  }
  // A bit array of `bits` bits; its unused high bits must be zero where
  // `zeroPadding` says so.
  const uint8_t *Bits(uint64_t bits, const char *what, bool zeroPadding = true) {
    const size_t bytes = static_cast<size_t>((bits + 7) / 8);
    Need(bytes, what);
    const uint8_t *start = p;
    if (zeroPadding && bits % 8 != 0 && (start[bytes - 1] >> (bits % 8)) != 0)
      reader.Damaged(variant, "the padding bits of %s are not zero", what);
    p += bytes;
    return start;
  }

  // A difflist of sample indices below `sampleCount`, with 2-bit values when
  // `values` is set; calls visit(sample, value) in ascending sample order.
  // `forbidden` has bit c set when no entry may hold value c (the visit reports
  // one that does); wants(first, last) says whether a group spanning those
  // samples needs visiting at all: its entries are checked either way.
  template <class Visit, class Wants = AnySamples>
  uint32_t Difflist(uint32_t sampleCount, uint32_t width, bool values, const char *what,
                    Visit &&visit, unsigned forbidden = 0, Wants &&wants = Wants()) {
    const uint32_t count = Varint(what);
    if (count == 0) return 0;
    if (count > sampleCount)
      reader.Damaged(variant, "%s lists %u samples, more than the %u of the file", what, count,
                     sampleCount);
    const uint32_t groups = (count + kGroupSize - 1) / kGroupSize;
    Need(size_t(groups) * width + groups - 1, what);
    const uint8_t *headers = p;
    p += size_t(groups) * width;
    const uint8_t *extra = p;
    p += groups - 1;
    const uint8_t *valueBytes = values ? Bits(uint64_t(count) * 2, what) : nullptr;
    const auto valueAt = [&](uint32_t j) {
      return values ? uint8_t(valueBytes[j / 4] >> (2 * (j % 4)) & 3) : uint8_t(0);
    };
    // Where groups may be passed over, a sound group is checked as a whole first,
    // and walked without checks on each entry only when a wanted sample lies in
    // it. (Visiting every group, one pass that checks as it goes is faster.)
    constexpr bool kPassesOver = !std::is_same<std::decay_t<Wants>, AnySamples>::value;
    int64_t previous = -1;
    for (uint32_t g = 0; g < groups; ++g) {
      uint32_t sample = 0;
      for (uint32_t i = 0; i < width; ++i) sample |= uint32_t(headers[g * width + i]) << (8 * i);
      const uint32_t members = std::min(kGroupSize, count - g * kGroupSize);
      if (sample >= sampleCount)
        reader.Damaged(variant, "%s lists sample %u of %u", what, sample + 1, sampleCount);
      if (int64_t(sample) <= previous)
        reader.Damaged(variant, "the groups of %s are out of order (sample %u after %lld)", what,
                       sample + 1, (long long)previous + 1);
      const uint32_t first = g * kGroupSize;
      const size_t expectedBytes = g + 1 < groups ? size_t(63) + extra[g] : SIZE_MAX;
      uint32_t last = 0;
      size_t bytes = 0;
      if (kPassesOver && SoundGroup(sample, members, sampleCount, expectedBytes, &last, &bytes) &&
          (forbidden == 0 || !values || !HoldsValue(valueBytes, first, members, forbidden))) {
        if (wants(sample, last)) {
          visit(sample, valueAt(first));
          const uint8_t *q = p;
          for (uint32_t i = 1; i < members; ++i) {
            uint32_t delta = 0;
            NextVarint(q, end, &delta);  // sound: SoundGroup() has read them
            visit(sample += delta, valueAt(first + i));
          }
        }
        p += bytes;
        previous = last;
        continue;
      }
      const uint8_t *groupStart = p;
      uint32_t k = first;
      visit(sample, valueAt(k++));
      const auto member = [&](uint32_t delta) {
        if (delta == 0) reader.Damaged(variant, "%s lists sample %u twice", what, sample + 1);
        if (uint64_t(sample) + delta >= sampleCount)
          reader.Damaged(variant, "%s lists sample %llu of %u", what,
                         (unsigned long long)(uint64_t(sample) + delta + 1), sampleCount);
        sample += delta;
        visit(sample, valueAt(k++));
      };
      // One-byte deltas read straight, longer ones through the checked varint.
      const uint8_t *q = p;
      for (uint32_t i = 1; i < members; ++i) {
        uint32_t delta;
        if (q < end && *q < 0x80) {
          delta = *q++;
        } else {
          p = q;
          delta = Varint(what);
          q = p;
        }
        member(delta);
      }
      p = q;
      previous = sample;
      if (g + 1 < groups && size_t(p - groupStart) != expectedBytes)
        reader.Damaged(variant, "group %u of %s takes %zu bytes, not the %u its size byte gives",
                       g + 1, what, size_t(p - groupStart), 63u + extra[g]);
    }
    return count;
  }

  // Whether the group from `sample` with `members` entries is sound: its deltas
  // nonzero, its last sample below `sampleCount`, and as many bytes as
  // `expectedBytes` (when known). Then *last is its last sample and *bytes its
  // length. Anything else is left to the entry-by-entry walk, which names what is
  // wrong.
  bool SoundGroup(uint32_t sample, uint32_t members, uint32_t sampleCount, size_t expectedBytes,
                  uint32_t *last, size_t *bytes) const {
    const size_t deltas = members - 1;
    uint64_t sum = 0;
    bool sound = SumShortDeltas(deltas, expectedBytes, &sum, bytes);
    if (!sound) {  // deltas of three bytes or more, or a zero byte
      const uint8_t *q = p;
      bool bad = false;
      sum = 0;
      for (size_t i = 0; i < deltas && !bad; ++i) {
        uint32_t delta = 0;
        bad = !NextVarint(q, end, &delta) || delta == 0;
        sum += delta;
      }
      *bytes = static_cast<size_t>(q - p);
      sound = !bad && (expectedBytes == SIZE_MAX || expectedBytes == *bytes);
    }
    if (!sound || sample + sum >= sampleCount) return false;
    *last = static_cast<uint32_t>(sample + sum);
    return true;
  }

  // Sums `deltas` deltas of one or two bytes from p, eight bytes at a time: none
  // may be zero, and they take `expectedBytes` (when known). False when they are
  // not so or the record ends first (longer varints and zero bytes are left to
  // the byte-by-byte walk: a zero byte is a zero delta or an odd encoding).
  bool SumShortDeltas(size_t deltas, size_t expectedBytes, uint64_t *sum, size_t *bytes) const {
    constexpr uint64_t kLow = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
    constexpr uint64_t kPayload = 0x7F7F7F7F7F7F7F7Full;
    const auto byteSum = [](uint64_t word) {  // of bytes below 0x80
      return ((word & 0x00FF00FF00FF00FFull) + (word >> 8 & 0x00FF00FF00FF00FFull)) *
                 0x0001000100010001ull >> 48;
    };
    const size_t left = static_cast<size_t>(end - p);
    const size_t limit = expectedBytes == SIZE_MAX ? left : expectedBytes;
    if (limit > left) return false;
    uint64_t low = 0, high = 0;  // payloads of first bytes and of second bytes
    uint64_t carry = 0;           // bit 7 set when the byte before is a continuation
    size_t i = 0, found = 0;
    while (found < deltas) {
      if (i >= limit) return false;
      const size_t take = std::min<size_t>(8, limit - i);
      uint64_t word = 0;
      if (left - i >= 8)
        std::memcpy(&word, p + i, 8);  // one load; what lies past `take` is masked
      else
        std::memcpy(&word, p + i, take);
      uint64_t keep = take == 8 ? ~0ull : (1ull << (8 * take)) - 1;
      uint64_t ends = ~word & kHigh & keep;  // bytes that end a delta
      const size_t count = static_cast<size_t>((ends >> 7) * kLow >> 56);
      size_t used = take;
      if (found + count >= deltas) {
        for (size_t k = deltas - found; k > 1; --k) ends &= ends - 1;
        used = static_cast<size_t>(__builtin_ctzll(ends)) / 8 + 1;
        keep = used == 8 ? ~0ull : (1ull << (8 * used)) - 1;
        found = deltas;
      } else {
        found += count;
      }
      word = (word & keep) | (kLow & ~keep);
      const uint64_t continues = word & kHigh & keep;
      const uint64_t second = continues << 8 | carry;  // bytes after a continuation
      if ((continues & second) != 0 || ((word - kLow) & ~word & kHigh) != 0) return false;
      const uint64_t payload = word & kPayload & keep;
      low += byteSum(payload);
      high += byteSum(payload & (second >> 7) * 0xFF);
      carry = continues >> 56;
      i += used;
    }
    if (expectedBytes != SIZE_MAX && i != expectedBytes) return false;
    *sum = low + 127 * high;
    *bytes = i;
    return true;
  }

  // Whether any of the 2-bit values of entries [first, first + members) is one
  // whose bit `forbidden` sets; `first` is a multiple of 64.
  static bool HoldsValue(const uint8_t *valueBytes, uint32_t first, uint32_t members,
                         unsigned forbidden) {
    const uint8_t *bytes = valueBytes + first / 4;
    for (uint32_t half = 0; half * 32 < members; ++half) {
      const uint32_t lanes = std::min<uint32_t>(32, members - half * 32);
      uint64_t word = 0;
      std::memcpy(&word, bytes + half * 8, (lanes + 3) / 4);
      const uint64_t used = lanes == 32 ? ~0ull : (1ull << (2 * lanes)) - 1;
      for (unsigned code = 0; code < 4; ++code) {
        if ((forbidden >> code & 1) == 0) continue;
        const uint64_t x = word ^ (0x5555555555555555ull * code);
        if (~(x | x >> 1) & 0x5555555555555555ull & used) return true;
      }
    }
    return false;
  }

  // The pair byte that opens a 1-bit array: its two codes.
  void CodePairByte(uint8_t *lowCode, uint8_t *highCode) {
    const uint8_t pair = Byte("its 1-bit array");
    if (!CodePair(pair, lowCode, highCode))
      reader.Damaged(variant, "the code pair byte of its 1-bit array is %u", pair);
  }

  // The difflist after a 1-bit array: set(sample, code) for each entry, none of
  // which may give a sample one of the array's own codes.
  template <class Set, class Wants = AnySamples>
  void OneBitDifflist(uint32_t sampleCount, uint32_t width, uint8_t lowCode, uint8_t highCode,
                      Set &&set, Wants &&wants = Wants()) {
    Difflist(
        sampleCount, width, true, "the difflist of its 1-bit array",
        [&](uint32_t s, uint8_t value) {
          if (value == lowCode || value == highCode)
            reader.Damaged(variant, "its 1-bit array's difflist gives sample %u a code of "
                                    "the array itself", s + 1);
          set(s, value);
        },
        1u << lowCode | 1u << highCode, wants);
  }
};

PgenReader::PgenReader(const std::string &path, uint32_t variantCount, uint32_t sampleCount,
                       const int32_t *alleleCounts, bool plink1, VariantNamer namer)
    : index_(ReadPgenIndex(path, variantCount, sampleCount, alleleCounts, plink1)),
      file_(new SourceFile(path)),
      namer_(std::move(namer)) {
  const uint32_t n = index_.sampleCount;
  alleleCounts_.assign(index_.variantCount, 2);
  if (alleleCounts != nullptr) std::copy(alleleCounts, alleleCounts + index_.variantCount, alleleCounts_.begin());
  indexBytes_ = WidthOf(n);
  codes_.resize(n);
  base_.resize(n);
  altLow_.resize(n);
  altHigh_.resize(n);
  hasAlleles_.assign(n, 0);
  phaseState_.assign(n, 0);
  alleleSamples_.reserve(n);
  dosageList_.reserve(n);
  scratch_.reserve(n);
  SelectSamples({});
}

void PgenReader::SelectSamples(const std::vector<uint32_t> &samples) {
  const uint32_t n = index_.sampleCount;
  selection_ = samples;
  outputOf_.assign(n, -1);
  for (size_t i = 0; i < selection_.size(); ++i) {
    if (selection_[i] >= n || outputOf_[selection_[i]] != -1)
      throw Failure(FailureKind::kInput, "The sample selection holds a sample twice or one beyond "
                                         "the file's samples.");
    outputOf_[selection_[i]] = static_cast<int32_t>(i);
  }
  selectedBefore_.assign(selection_.empty() ? 0 : size_t(n) + 1, 0);
  if (!selection_.empty())
    for (uint32_t s = 0; s < n; ++s) selectedBefore_[s + 1] = selectedBefore_[s] + (outputOf_[s] >= 0);
  outputCount_ = selection_.empty() ? n : selection_.size();
  outputCodes_.resize(outputCount_);
  outputStates_.resize(outputCount_);
  selectedBase_.resize(selection_.size());
  selectedBaseVariant_ = UINT32_MAX;
  loaded_ = UINT32_MAX;
}

void PgenReader::Damaged(uint32_t variant, const char *format, ...) const {
  char what[320];
  va_list args;
  va_start(args, format);
  std::vsnprintf(what, sizeof what, format, args);
  va_end(args);
  std::string name = namer_ ? namer_(variant) : std::string();
  char where[96];
  std::snprintf(where, sizeof where, "variant %u", variant + 1);
  std::string message = "'" + index_.path + "' is damaged at " + where;
  if (!name.empty()) message += " ('" + name + "')";
  message += ": ";
  message += what;
  message += ".";
  throw Failure(FailureKind::kDamagedSource, message);
}

const uint8_t *PgenReader::Record(uint32_t variant, uint32_t runEnd, bool selected) {
  if (variant >= bufferFirst_ && variant < bufferEnd_)
    return buffer_.data() + (index_.recordStarts[variant] - index_.recordStarts[bufferFirst_]);
  // The record, and those of the run after it as far as runBytes_ allows; a
  // record against an earlier one comes with the records from its base on, which
  // are near it.
  uint32_t first = variant;
  const unsigned form = index_.recordTypes[variant] & 7;
  if (form == 2 || form == 3) {
    uint32_t base = variant;
    while (base > 0 && base % kPgenVariantsPerBlock != 0) {
      --base;
      const unsigned baseForm = index_.recordTypes[base] & 7;
      if (baseForm != 2 && baseForm != 3) break;
    }
    const bool cached = base == baseVariant_ || (selected && base == selectedBaseVariant_);
    if (!cached && index_.recordStarts[variant + 1] - index_.recordStarts[base] <= runBytes_)
      first = base;
  }
  const uint64_t start = index_.recordStarts[first];
  uint32_t end = variant + 1;
  if (runEnd > index_.variantCount) runEnd = index_.variantCount;
  while (end < runEnd && index_.recordStarts[end + 1] - start <= runBytes_) ++end;
  const uint64_t bytes = index_.recordStarts[end] - start;
  if (buffer_.size() < bytes) buffer_.resize(bytes);
  bufferFirst_ = bufferEnd_ = 0;
  file_->ReadAt(start, bytes, buffer_.data());
  bufferFirst_ = first;
  bufferEnd_ = end;
  return buffer_.data() + (index_.recordStarts[variant] - start);
}

uint32_t PgenReader::BaseOf(uint32_t variant) const {
  uint32_t base = variant;
  while (true) {
    if (base == 0 || base % kPgenVariantsPerBlock == 0)
      Damaged(variant, "it is stored against an earlier variant, but none precedes it in its block");
    --base;
    const unsigned form = index_.recordTypes[base] & 7;
    if (form != 2 && form != 3) return base;
  }
}

const uint8_t *PgenReader::BaseRecord(uint32_t base) {
  if (base >= bufferFirst_ && base < bufferEnd_)
    return buffer_.data() + (index_.recordStarts[base] - index_.recordStarts[bufferFirst_]);
  const uint64_t length = index_.RecordLength(base);
  if (baseRecord_.size() < length) baseRecord_.resize(length);
  file_->ReadAt(index_.recordStarts[base], length, baseRecord_.data());
  return baseRecord_.data();
}

const uint8_t *PgenReader::BaseCodes(uint32_t variant) {
  const uint32_t base = BaseOf(variant);
  if (baseVariant_ == base) return base_.data();
  baseVariant_ = UINT32_MAX;
  DecodeMainTrack(base, BaseRecord(base), index_.RecordLength(base), base_.data());
  baseVariant_ = base;
  return base_.data();
}

const uint8_t *PgenReader::SelectedBaseCodes(uint32_t variant) {
  const uint32_t base = BaseOf(variant);
  if (selectedBaseVariant_ == base) return selectedBase_.data();
  selectedBaseVariant_ = UINT32_MAX;
  if (baseVariant_ == base) {
    for (size_t i = 0; i < outputCount_; ++i) selectedBase_[i] = base_[selection_[i]];
  } else {
    // Only the base's main track: its other tracks say nothing about the codes.
    DecodeSelectedMainTrack(base, BaseRecord(base), index_.RecordLength(base), selectedBase_.data());
  }
  selectedBaseVariant_ = base;
  return selectedBase_.data();
}

size_t PgenReader::DecodeMainTrack(uint32_t variant, const uint8_t *record, size_t length,
                                   uint8_t *codes) {
  const uint32_t n = index_.sampleCount;
  Cursor cursor{*this, variant, record, record + length};
  const unsigned form = index_.recordTypes[variant] & 7;
  if (index_.storageMode == 0x01) {
    cursor.Need((n + 3) / 4, "its 2-bit array");
    const uint8_t *bytes = record;
    for (uint32_t s = 0; s < n; ++s) codes[s] = kBedToPgen[bytes[s / 4] >> (2 * (s % 4)) & 3];
    return (n + 3) / 4;
  }
  switch (form) {
    case 0: {
      UnpackCodes(cursor.Bits(uint64_t(n) * 2, "its 2-bit array"), n, codes);
      break;
    }
    case 1: {
      uint8_t lowCode = 0, highCode = 0;
      cursor.CodePairByte(&lowCode, &highCode);
      // PLINK 2 reads the array's padding bits without looking at them.
      ExpandBits(cursor.Bits(n, "its 1-bit array", false), n, lowCode, highCode, codes);
      cursor.OneBitDifflist(n, indexBytes_, lowCode, highCode,
                            [&](uint32_t s, uint8_t value) { codes[s] = value; });
      break;
    }
    case 2:
    case 3: {
      const uint8_t *base = BaseCodes(variant);
      // Form 3 lists its codes with 0 and 2 swapped, against the base swapped the
      // same way: patch the base as it is, then swap the whole result.
      const bool inverted = form == 3;
      if (n > 0) std::memcpy(codes, base, n);
      cursor.Difflist(n, indexBytes_, true, "its difflist against the earlier variant",
                      [&](uint32_t s, uint8_t value) { codes[s] = value; });
      if (inverted)
        SwapHomozygous(codes, n);
      break;
    }
    case 4:
    case 6:
    case 7: {
      const uint8_t common = static_cast<uint8_t>(form - 4);
      if (n > 0) std::memset(codes, common, n);
      cursor.Difflist(n, indexBytes_, true, "its difflist",
                      [&](uint32_t s, uint8_t value) { codes[s] = value; });
      break;
    }
    default:
      Damaged(variant, "it has the reserved main-track form 5");
  }
  return static_cast<size_t>(cursor.p - record);
}

size_t PgenReader::DecodeSelectedMainTrack(uint32_t variant, const uint8_t *record,
                                           size_t length, uint8_t *out) {
  const uint32_t n = index_.sampleCount;
  Cursor cursor{*this, variant, record, record + length};
  const unsigned form = index_.recordTypes[variant] & 7;
  const int32_t *outputOf = outputOf_.data();
  const auto patch = [out, outputOf](uint32_t s, uint8_t value) {
    const int32_t position = outputOf[s];
    if (position >= 0) out[position] = value;
  };
  const uint32_t *selectedBefore = selectedBefore_.data();
  const auto holdsSelected = [selectedBefore](uint32_t first, uint32_t last) {
    return selectedBefore[last + 1] != selectedBefore[first];
  };
  switch (form) {
    case 0: {
      const uint8_t *bytes = cursor.Bits(uint64_t(n) * 2, "its 2-bit array");
      for (size_t i = 0; i < outputCount_; ++i) {
        const uint32_t s = selection_[i];
        out[i] = bytes[s / 4] >> (2 * (s % 4)) & 3;
      }
      break;
    }
    case 1: {
      uint8_t lowCode = 0, highCode = 0;
      cursor.CodePairByte(&lowCode, &highCode);
      const uint8_t *bits = cursor.Bits(n, "its 1-bit array", false);
      for (size_t i = 0; i < outputCount_; ++i) {
        const uint32_t s = selection_[i];
        out[i] = (bits[s / 8] >> (s % 8) & 1) ? highCode : lowCode;
      }
      cursor.OneBitDifflist(n, indexBytes_, lowCode, highCode, patch, holdsSelected);
      break;
    }
    case 2:
    case 3: {
      // The base's codes of the output samples, patched where the difflist lists
      // one of them; every entry is read and checked all the same.
      const uint8_t *base = SelectedBaseCodes(variant);
      std::memcpy(out, base, outputCount_);
      cursor.Difflist(n, indexBytes_, true, "its difflist against the earlier variant", patch, 0,
                      holdsSelected);
      if (form == 3)
        SwapHomozygous(out, outputCount_);
      break;
    }
    case 4:
    case 6:
    case 7: {
      std::memset(out, static_cast<uint8_t>(form - 4), outputCount_);
      cursor.Difflist(n, indexBytes_, true, "its difflist", patch, 0, holdsSelected);
      break;
    }
    default:
      Damaged(variant, "it has the reserved main-track form 5");
  }
  return static_cast<size_t>(cursor.p - record);
}

void PgenReader::ClearTracks() {
  for (uint32_t s : alleleSamples_) hasAlleles_[s] = 0;
  alleleSamples_.clear();
  if (phaseLoaded_ && !phaseState_.empty()) std::memset(phaseState_.data(), 0, phaseState_.size());
  phaseLoaded_ = false;
  dosageForm_ = DosageForm::kNone;
  dosageCount_ = 0;
  dosageList_.clear();
}

void PgenReader::Load(uint32_t variant, uint32_t runEnd) {
  if (variant >= index_.variantCount)
    throw Failure(FailureKind::kInput, "A variant beyond the file's variants was asked for.");
  loaded_ = UINT32_MAX;
  ClearTracks();
  const uint8_t type = index_.recordTypes[variant];
  const unsigned form = type & 7;
  // A record without other tracks is decoded for the output samples only.
  selectedOnly_ = !selection_.empty() && (type & 0xF8) == 0 && index_.storageMode == 0x10;
  const uint8_t *record = Record(variant, runEnd, selectedOnly_);
  const size_t length = static_cast<size_t>(index_.RecordLength(variant));
  const bool nextNeedsBase = variant + 1 < index_.variantCount &&
                             ((index_.recordTypes[variant + 1] & 7) == 2 ||
                              (index_.recordTypes[variant + 1] & 7) == 3);
  if ((type & kPhasedDosageBit) && !skipPhasedDosages_) {
    const std::string name = namer_ ? namer_(variant) : std::string();
    throw Failure(FailureKind::kDamagedSource,
                  "'" + index_.path + "' stores phased dosages at variant " +
                      std::to_string(variant + 1) + (name.empty() ? "" : " ('" + name + "')") +
                      ", which this reader does not decode.");
  }

  if (selectedOnly_) {
    mainTrackBytes_ = DecodeSelectedMainTrack(variant, record, length, outputCodes_.data());
    if (mainTrackBytes_ != length)
      Damaged(variant, "its record has %zu bytes after its last track", length - mainTrackBytes_);
    if (form != 2 && form != 3 && nextNeedsBase) {
      std::memcpy(selectedBase_.data(), outputCodes_.data(), outputCount_);
      selectedBaseVariant_ = variant;
    }
    loaded_ = variant;
    return;
  }
  Cursor cursor{*this, variant, record, record + length};
  mainTrackBytes_ = DecodeMainTrack(variant, record, length, codes_.data());
  cursor.p += mainTrackBytes_;
  if (form != 2 && form != 3 && nextNeedsBase) {
    std::memcpy(base_.data(), codes_.data(), codes_.size());
    baseVariant_ = variant;
  }
  if (index_.storageMode == 0x01) {
    cursor.p = cursor.end;
  } else {
    if (type & kMultiallelicTrackBit) DecodeMultiallelicTrack(cursor);
    if (type & kPhaseTrackBit) DecodePhaseTrack(cursor);
    if (type & (kDosageListBit | kDosageAllBit)) DecodeDosageTrack(cursor, type);
    if (type & kPhasedDosageBit) SkipPhasedDosageTrack(cursor, type);
  }
  if (cursor.p != cursor.end)
    Damaged(variant, "its record has %zu bytes after its last track", size_t(cursor.end - cursor.p));
  if (!selection_.empty())
    for (size_t i = 0; i < outputCount_; ++i) outputCodes_[i] = codes_[selection_[i]];
  loaded_ = variant;
}

void PgenReader::DecodeMultiallelicTrack(Cursor &cursor) {
  const uint32_t variant = cursor.variant;
  const uint32_t n = index_.sampleCount;
  const int alleles = alleleCounts_[variant];
  if (alleles < 3) Damaged(variant, "it has a multiallelic track but %d alleles", alleles);
  const uint8_t format = cursor.Byte("its multiallelic track");
  const unsigned altXForm = format & 0x0F, pairForm = format >> 4;
  if ((altXForm != 0 && altXForm != 1 && altXForm != 15) ||
      (pairForm != 0 && pairForm != 1 && pairForm != 15))
    Damaged(variant, "its multiallelic track has the format byte 0x%02x", format);
  if (altXForm == 15 && pairForm == 15)
    Damaged(variant, "its multiallelic track lists no call");

  // The members of one set: samples of code `code`, as a bit array over them or a difflist.
  const auto readSet = [&](unsigned form, uint8_t code, const char *what) {
    scratch_.clear();
    if (form == 0) {
      uint32_t population = 0;
      for (uint32_t s = 0; s < n; ++s) population += codes_[s] == code;
      const uint8_t *bits = cursor.Bits(population, what);
      uint32_t rank = 0;
      for (uint32_t s = 0; s < n; ++s) {
        if (codes_[s] != code) continue;
        if (bits[rank / 8] >> (rank % 8) & 1) scratch_.push_back(s);
        ++rank;
      }
    } else {
      cursor.Difflist(n, indexBytes_, false, what, [&](uint32_t s, uint8_t) {
        if (codes_[s] != code)
          Damaged(variant, "%s lists sample %u, whose main-track code is %u", what, s + 1,
                  codes_[s]);
        scratch_.push_back(s);
      });
    }
    if (scratch_.empty()) Damaged(variant, "%s lists no sample", what);
  };
  const auto note = [&](uint32_t s, uint32_t low, uint32_t high) {
    altLow_[s] = static_cast<uint8_t>(low);
    altHigh_[s] = static_cast<uint8_t>(high);
    if (!hasAlleles_[s]) {
      hasAlleles_[s] = 1;
      alleleSamples_.push_back(s);
    }
  };

  if (altXForm != 15) {
    readSet(altXForm, 1, "the alt-X set of its multiallelic track");
    const uint32_t width = alleles == 3 ? 0 : alleles == 4 ? 1 : alleles <= 6 ? 2 : alleles <= 18 ? 4 : 8;
    const uint8_t *bits = width ? cursor.Bits(uint64_t(scratch_.size()) * width,
                                              "the alt-X allele codes of its multiallelic track")
                                : nullptr;
    for (size_t i = 0; i < scratch_.size(); ++i) {
      uint32_t code = 0;
      if (width == 8) code = bits[i];
      else if (width) code = bits[i * width / 8] >> (i * width % 8) & ((1u << width) - 1);
      const uint32_t allele = code + 2;
      if (allele >= uint32_t(alleles))
        Damaged(variant, "its multiallelic track gives sample %u allele %u of %d", scratch_[i] + 1,
                allele, alleles);
      note(scratch_[i], 0, allele);
    }
  }
  if (pairForm != 15) {
    readSet(pairForm, 2, "the alt-pair set of its multiallelic track");
    const size_t m = scratch_.size();
    const char *what = "the alt-pair allele codes of its multiallelic track";
    const uint8_t *bytes;
    if (alleles == 3) bytes = cursor.Bits(m, what);
    else if (alleles <= 5) bytes = cursor.Bits(uint64_t(m) * 4, what);
    else if (alleles <= 17) bytes = cursor.Bits(uint64_t(m) * 8, what);
    else bytes = cursor.Bits(uint64_t(m) * 16, what);
    for (size_t i = 0; i < m; ++i) {
      uint32_t low, high;
      if (alleles == 3) {
        const bool twoSecond = bytes[i / 8] >> (i % 8) & 1;
        low = twoSecond ? 2 : 1;
        high = 2;
      } else if (alleles <= 5) {
        const uint32_t entry = bytes[i / 2] >> (4 * (i % 2)) & 0x0F;
        low = (entry & 3) + 1;
        high = (entry >> 2) + 1;
      } else if (alleles <= 17) {
        low = (bytes[i] & 0x0F) + 1;
        high = (bytes[i] >> 4) + 1;
      } else {
        low = uint32_t(bytes[2 * i]) + 1;
        high = uint32_t(bytes[2 * i + 1]) + 1;
      }
      if (low > high || high >= uint32_t(alleles) || (low == 1 && high == 1))
        Damaged(variant, "its multiallelic track gives sample %u the alleles %u/%u of %d",
                scratch_[i] + 1, low, high, alleles);
      note(scratch_[i], low, high);
    }
  }
}

void PgenReader::DecodePhaseTrack(Cursor &cursor) {
  const uint32_t variant = cursor.variant;
  const uint32_t n = index_.sampleCount;
  const uint8_t *codes = codes_.data();
  // The heterozygous calls: code 1, or code 2 with two different alternate alleles.
  const uint8_t *hasAlleles = hasAlleles_.data(), *low = altLow_.data(), *high = altHigh_.data();
  const auto isHet = [&](uint32_t s) -> uint32_t {
    return (codes[s] == 1) | ((codes[s] == 2) & hasAlleles[s] & (low[s] != high[s]));
  };
  size_t hets = CountCode1(codes, n);
  for (uint32_t s : alleleSamples_) hets += codes[s] == 2 && altLow_[s] != altHigh_[s];
  if (hets == 0) Damaged(variant, "it has a phase track but no heterozygous call");
  cursor.Need(1, "its phase track");
  const bool someUnphased = (cursor.p[0] & 1) != 0;
  const uint8_t *first = cursor.Bits(hets + 1, "its phase track");
  PhaseBits bits{first, hets, nullptr, 0};
  if (someUnphased) {
    for (size_t j = 1; j <= hets; ++j) bits.phasedCount += first[j / 8] >> (j % 8) & 1;
    if (bits.phasedCount == 0) Damaged(variant, "its phase track marks no call as phased");
    bits.second = cursor.Bits(bits.phasedCount, "the phase bits of its phase track");
  }
  phaseLoaded_ = true;
  // phaseState_ is all zero here (ClearTracks).
  if (alleleSamples_.empty()) PhaseStatesOfCode1(codes, n, bits, phaseState_.data());
  else PhaseStatesPlain(isHet, n, bits, phaseState_.data());
}

void PgenReader::DecodeDosageTrack(Cursor &cursor, uint8_t type) {
  const uint32_t variant = cursor.variant;
  const uint32_t n = index_.sampleCount;
  const bool list = (type & kDosageListBit) != 0, all = (type & kDosageAllBit) != 0;
  if (list && !all) {
    cursor.Difflist(n, indexBytes_, false, "the sample list of its dosage track",
                    [&](uint32_t s, uint8_t) { dosageList_.push_back(s); });
    dosageForm_ = DosageForm::kList;
    dosageCount_ = dosageList_.size();
  } else if (list && all) {
    dosageBits_ = cursor.Bits(n, "the sample bits of its dosage track");
    const size_t bytes = (size_t(n) + 7) / 8;
    size_t listed = 0;
    for (size_t k = 0; k < bytes; k += 8)
      listed += size_t(
          __builtin_popcountll(BitWord(dosageBits_ + k, std::min<size_t>(8, bytes - k))));
    dosageForm_ = DosageForm::kBits;
    dosageCount_ = listed;
  } else {
    dosageForm_ = DosageForm::kEvery;
    dosageCount_ = n;
  }
  if (dosageCount_ == 0 && dosageForm_ != DosageForm::kEvery)
    Damaged(variant, "its dosage track lists no sample");
  cursor.Need(dosageCount_ * 2, "the values of its dosage track");
  dosageValues_ = cursor.p;
  cursor.p += dosageCount_ * 2;
  // Missing (0xFFFF) only where every sample carries a value.
  const uint16_t missingAllowed = dosageForm_ == DosageForm::kEvery ? kMissingDosage : 0;
  if (!AnyUnitsBeyondTwo(dosageValues_, dosageCount_, missingAllowed)) return;
  ForEachDosage([&](uint32_t s, uint16_t value) {
    if (value > kMaxDosage && value != missingAllowed)
      Damaged(variant, "its dosage track gives sample %u the dosage %u/16384, beyond 2", s + 1,
              value);
  });
}

// The phased-dosage track: after a dosage track of every sample (type bit 6 alone),
// one value per sample; after a listed one, a bit array over the listed samples (1
// where the dosage is phased), then one value per phased sample. A value is the
// signed difference of the two haplotype dosages in units, at most the dosage and
// at most 2 minus it.
void PgenReader::SkipPhasedDosageTrack(Cursor &cursor, uint8_t type) {
  const uint32_t variant = cursor.variant;
  if (dosageCount_ == 0) Damaged(variant, "it has a phased-dosage track but no dosage track");
  const size_t carriers = dosageCount_;
  const bool every = (type & kDosageListBit) == 0;
  const uint8_t *bits = every ? nullptr : cursor.Bits(carriers, "the sample bits of its phased-dosage track");
  const auto phasedAt = [&](size_t j) { return every || (bits[j / 8] >> (j % 8) & 1) != 0; };
  size_t phased = 0;
  for (size_t j = 0; j < carriers; ++j) phased += phasedAt(j);
  if (phased == 0) Damaged(variant, "its phased-dosage track marks no dosage as phased");
  cursor.Need(phased * 2, "the values of its phased-dosage track");
  size_t j = 0;
  ForEachDosage([&](uint32_t s, uint16_t units) {
    if (!phasedAt(j++)) return;
    const int difference = static_cast<int16_t>(cursor.p[0] | cursor.p[1] << 8);
    cursor.p += 2;
    const int dosage = units;
    if (dosage != kMissingDosage && std::abs(difference) > std::min(dosage, int(kMaxDosage) - dosage))
      Damaged(variant, "its phased-dosage track gives sample %u haplotype dosages beyond 0 to 1",
              s + 1);
  });
}

void PgenReader::AlleleCopies(int allele, int32_t missing, int32_t *out) const {
  const uint8_t *codes = selection_.empty() ? codes_.data() : outputCodes_.data();
  if (alleleSamples_.empty()) {
    CodesToCopies(codes, outputCount_, allele == 1, missing, out);
    return;
  }
  for (size_t i = 0; i < outputCount_; ++i) {
    const uint32_t s = SampleOf(i);
    const uint8_t code = codes[i];
    if (code == 3) {
      out[i] = missing;
    } else if (code == 0) {
      out[i] = 0;
    } else if (hasAlleles_[s]) {
      out[i] = (altHigh_[s] == allele) + (altLow_[s] == allele);
    } else {
      out[i] = allele == 1 ? code : 0;
    }
  }
}

void PgenReader::Dosages(double missing, double *out) const {
  const uint32_t n = index_.sampleCount;
  if (selection_.empty() && alleleSamples_.empty()) {
    // Every sample, in file order: straight from the codes and the record's units.
    switch (dosageForm_) {
      case DosageForm::kNone:
        HardcallsToDoubles(codes_.data(), n, missing, out);
        return;
      case DosageForm::kEvery:
        UnitsToDoubles(dosageValues_, n, missing, out);
        return;
      case DosageForm::kList:
        HardcallsToDoubles(codes_.data(), n, missing, out);
        for (size_t j = 0; j < dosageList_.size(); ++j)
          out[dosageList_[j]] = ListedUnits(j) * kDosagePerUnit;
        return;
      case DosageForm::kBits:
        CarrierDosagesToDoubles(dosageBits_, dosageValues_, codes_.data(), n, missing, out);
        return;
    }
  }
  const uint8_t *codes = selection_.empty() ? codes_.data() : outputCodes_.data();
  HardcallsToDoubles(codes, outputCount_, missing, out);
  if (selectedOnly_) return;
  // A call beyond the first ALT has no copies of it.
  for (uint32_t s : alleleSamples_) {
    const int32_t i = selection_.empty() ? int32_t(s) : outputOf_[s];
    if (i >= 0) out[i] = (altLow_[s] == 1) + (altHigh_[s] == 1);
  }
  ForEachDosage([&](uint32_t s, uint16_t units) {
    const int32_t i = selection_.empty() ? int32_t(s) : outputOf_[s];
    if (i >= 0) out[i] = units == kMissingDosage ? missing : units * kDosagePerUnit;
  });
}

void PgenReader::StoredSlots(int8_t *slots, uint8_t *phased) {
  const size_t n = outputCount_;
  if (!selection_.empty() || !alleleSamples_.empty()) {
    // Multiallelic calls, or a selection: through the allele pairs.
    pairScratch_.resize(2 * n);
    phasedScratch_.resize(n);
    AllelePairs(-1, pairScratch_.data(), phasedScratch_.data());
    for (size_t i = 0; i < n; ++i) {
      int first = pairScratch_[2 * i], second = pairScratch_[2 * i + 1];
      const bool isPhased = phasedScratch_[i] != 0;
      // Index 0 sorts last: index - 1 wraps it to the largest unsigned value.
      if (!isPhased && first >= 0 && second >= 0 && uint32_t(first - 1) > uint32_t(second - 1))
        std::swap(first, second);
      slots[2 * i] = int8_t(first);
      slots[2 * i + 1] = int8_t(second);
      phased[i] = isPhased;
    }
    return;
  }
  // Biallelic calls of every sample: code 0 is 0/0, 2 is 1/1, 3 missing; code 1 is
  // 1/0 unless phased with the reference allele first (state 1), then 0/1.
  const uint8_t *codes = codes_.data();
  const uint8_t *states = phaseLoaded_ ? phaseState_.data() : nullptr;
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i one = _mm_set1_epi8(1), two = _mm_set1_epi8(2), three = _mm_set1_epi8(3),
                zero = _mm_setzero_si128();
  for (; i + 16 <= n; i += 16) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(codes + i));
    const __m128i state =
        states ? _mm_loadu_si128(reinterpret_cast<const __m128i *>(states + i)) : zero;
    const __m128i het = _mm_cmpeq_epi8(c, one), hom = _mm_cmpeq_epi8(c, two);
    const __m128i missing = _mm_cmpeq_epi8(c, three);
    const __m128i refFirst = _mm_and_si128(het, _mm_cmpeq_epi8(state, one));
    const __m128i first = _mm_or_si128(
        _mm_and_si128(_mm_or_si128(_mm_andnot_si128(refFirst, het), hom), one), missing);
    const __m128i second = _mm_or_si128(_mm_and_si128(_mm_or_si128(refFirst, hom), one), missing);
    __m128i *out = reinterpret_cast<__m128i *>(slots + 2 * i);
    _mm_storeu_si128(out, _mm_unpacklo_epi8(first, second));
    _mm_storeu_si128(out + 1, _mm_unpackhi_epi8(first, second));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(phased + i),
                     _mm_andnot_si128(_mm_cmpeq_epi8(state, zero), one));
  }
#endif
  for (; i < n; ++i) {
    const uint8_t code = codes[i], state = states ? states[i] : 0;
    const bool refFirst = code == 1 && state == 1;
    slots[2 * i] = code == 3 ? -1 : int8_t((code == 1 && !refFirst) || code == 2);
    slots[2 * i + 1] = code == 3 ? -1 : int8_t(refFirst || code == 2);
    phased[i] = state != 0;
  }
}

void PgenReader::AllelePairs(int32_t missing, int32_t *pairs, int32_t *phased) {
  const uint8_t *codes = selection_.empty() ? codes_.data() : outputCodes_.data();
  // The phase states in output order; a call of a multiallelic variant is
  // patched below, so its phase is applied there.
  const uint8_t *states = nullptr;
  if (phaseLoaded_ && phased != nullptr && alleleSamples_.empty()) {
    if (selection_.empty()) {
      states = phaseState_.data();
    } else {
      for (size_t i = 0; i < outputCount_; ++i) outputStates_[i] = phaseState_[selection_[i]];
      states = outputStates_.data();
    }
  }
  CodesToPairs(codes, states, outputCount_, missing, pairs, phased);
  if (states != nullptr) return;
  if (phased != nullptr) std::memset(phased, 0, outputCount_ * sizeof *phased);
  if (selectedOnly_) return;
  for (uint32_t s : alleleSamples_) {
    const int32_t i = selection_.empty() ? int32_t(s) : outputOf_[s];
    if (i < 0) continue;
    pairs[2 * i] = altLow_[s];
    pairs[2 * i + 1] = altHigh_[s];
  }
  if (!phaseLoaded_) return;
  for (size_t i = 0; i < outputCount_; ++i) {
    const uint8_t state = phaseState_[SampleOf(i)];
    const int32_t a = pairs[2 * i], b = pairs[2 * i + 1];
    const bool highFirst = state == 2;
    pairs[2 * i] = highFirst ? b : a;
    pairs[2 * i + 1] = highFirst ? a : b;
    if (phased != nullptr) phased[i] = state != 0;
  }
}

}  // namespace korvane
