// Packed genotype codes (code_words.h): packing, counting and comparing with the base,
// in a baseline build (SSE2 on x86-64, 64-bit integer code elsewhere) and an AVX2 build
// with the hardware population count, chosen once from what the CPU reports.
#include "pgen/code_words.h"

#include <cstring>

#include "host/processor.h"
#include "pgen/allele_codes.h"
#include "pgen/block_input.h"
#include "pgen/byte_lanes.h"

#if defined(__SSE2__) && defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define KORVANE_AVX2_BUILD 1
#include <immintrin.h>
#endif

namespace korvane::words {

namespace {

// The numbers of fields with bit 0, with bit 1 and with both into counts[c].
inline void CountsFromBits(uint32_t sampleCount, uint32_t odd, uint32_t high, uint32_t both,
                           uint32_t counts[4]) {
  counts[3] = both;
  counts[1] = odd - both;
  counts[2] = high - both;
  counts[0] = sampleCount - counts[1] - counts[2] - counts[3];
}

// Numbers of fields with bit 0, with bit 1 and with both, word after word. Padding
// fields are code 0 and count for nothing.
template <class PopCount>
struct FieldCounter {
  uint32_t odd = 0, high = 0, both = 0;
  void Add(uint64_t word) {
    const uint64_t low = word & kLowBits, upper = (word >> 1) & kLowBits;
    odd += PopCount::Of(low);
    high += PopCount::Of(upper);
    both += PopCount::Of(low & upper);
  }
  void Finish(uint32_t sampleCount, uint32_t counts[4]) const {
    CountsFromBits(sampleCount, odd, high, both, counts);
  }
};

// The word loops of both builds; PopCount is the build's population count. Inlined into
// each build's own functions, so that they compile to its instructions.
template <class PopCount>
inline void CountCodesWith(const uint64_t *words, uint32_t sampleCount, uint32_t counts[4]) {
  FieldCounter<PopCount> counter;
  const uint32_t wordCount = WordCount(sampleCount);
  for (uint32_t k = 0; k < wordCount; ++k) counter.Add(words[k]);
  counter.Finish(sampleCount, counts);
}

template <class PopCount>
inline DiffCounts CountDiffsWith(const uint64_t *words, const uint64_t *base,
                                 uint32_t sampleCount) {
  DiffCounts counts;
  const uint32_t wordCount = WordCount(sampleCount);
  for (uint32_t k = 0; k < wordCount; ++k) {
    const uint64_t plain = words[k] ^ base[k];
    uint64_t swapped = SwapHomozygousFields(words[k]) ^ base[k];
    if (k + 1 == wordCount) swapped &= LastWordFields(sampleCount);  // padding swaps to 2
    counts.plain += PopCount::Of((plain | plain >> 1) & kLowBits);
    counts.swapped += PopCount::Of((swapped | swapped >> 1) & kLowBits);
  }
  return counts;
}

// The samples whose code is neither keepA nor keepB, with their codes, in ascending
// order (room for sampleCount + kListSlack entries); returns how many.
template <class PopCount>
inline uint32_t CollectOtherCodesWith(const uint64_t *words, uint32_t sampleCount, uint8_t keepA,
                                      uint8_t keepB, uint32_t *samples, uint8_t *values) {
  const uint32_t wordCount = WordCount(sampleCount);
  uint32_t count = 0;
  for (uint32_t k = 0; k < wordCount; ++k) {
    const uint64_t x = words[k];
    uint64_t other = ~(FieldsEqual(x, keepA) | FieldsEqual(x, keepB)) & kLowBits;
    if (k + 1 == wordCount) other &= LastWordFields(sampleCount);
    count = AppendFlaggedFields(other, x, k * kCodesPerWord, samples, values, count,
                                PopCount::Of(other));
  }
  return count;
}

// The samples whose code (with 0 and 2 swapped, when `swapped`) differs from the base's,
// with that code, in ascending order; returns how many.
template <class PopCount>
inline uint32_t CollectBaseDiffsWith(const uint64_t *words, const uint64_t *base,
                                     uint32_t sampleCount, bool swapped, uint32_t *samples,
                                     uint8_t *values) {
  const uint32_t wordCount = WordCount(sampleCount);
  uint32_t count = 0;
  for (uint32_t k = 0; k < wordCount; ++k) {
    const uint64_t codes = swapped ? SwapHomozygousFields(words[k]) : words[k];
    const uint64_t t = codes ^ base[k];
    uint64_t differ = (t | t >> 1) & kLowBits;
    if (k + 1 == wordCount) differ &= LastWordFields(sampleCount);
    count = AppendFlaggedFields(differ, codes, k * kCodesPerWord, samples, values, count,
                                PopCount::Of(differ));
  }
  return count;
}

struct SoftwarePopCount {
  static uint32_t Of(uint64_t x) { return lanes::PopCount64(x); }
};

namespace baseline {

void PackCodes(const uint8_t *codes, uint32_t sampleCount, uint64_t *words) {
  const uint32_t wordCount = WordCount(sampleCount);
  uint32_t k = 0;
  for (; (k + 1) * kCodesPerWord <= sampleCount; ++k) {
    const uint8_t *at = codes + k * kCodesPerWord;
    words[k] = uint64_t(lanes::PackTwoBit16(at)) | uint64_t(lanes::PackTwoBit16(at + 16)) << 32;
  }
  if (k < wordCount) {
    uint64_t word = 0;
    for (uint32_t i = k * kCodesPerWord; i < sampleCount; ++i)
      word |= uint64_t(codes[i] & 3) << (2 * (i % kCodesPerWord));
    words[k] = word;
  }
}

// Code of one R integer dosage; bad collects values other than 0, 1, 2 and NA.
inline uint64_t DosageField(int d, uint32_t &bad) {
  const uint32_t missing = d == kIntegerNA;
  bad |= (missing ^ 1) & (uint32_t(d) > 2);
  return missing ? kMissingCode : uint64_t(d & 3);
}

#if defined(__SSE2__)
// 16 dosages as 16 code bytes; bad collects lanes that are not 0, 1, 2 or NA.
inline __m128i DosageBytes(const int *at, __m128i &bad) {
  __m128i lanes[4];
  for (int q = 0; q < 4; ++q) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(at) + q);
    const __m128i na = _mm_cmpeq_epi32(x, _mm_set1_epi32(kIntegerNA));
    const __m128i code = _mm_xor_si128(x, _mm_and_si128(na, _mm_set1_epi32(kIntegerNA ^ 3)));
    // A code with bits above the lowest two, or a 3 that was not NA.
    bad = _mm_or_si128(bad, _mm_or_si128(_mm_andnot_si128(_mm_set1_epi32(3), code),
                                         _mm_cmpeq_epi32(x, _mm_set1_epi32(3))));
    lanes[q] = code;
  }
  return _mm_packus_epi16(_mm_packs_epi32(lanes[0], lanes[1]), _mm_packs_epi32(lanes[2], lanes[3]));
}

// The low two bits of 16 code bytes as 32 bits, code i in bits 2i and 2i + 1.
inline uint32_t TwoBitFields(__m128i bytes) {
  const __m128i low = _mm_slli_epi16(bytes, 7), high = _mm_slli_epi16(bytes, 6);
  const uint32_t first = uint32_t(_mm_movemask_epi8(_mm_unpacklo_epi8(low, high)));
  const uint32_t last = uint32_t(_mm_movemask_epi8(_mm_unpackhi_epi8(low, high)));
  return first | last << 16;
}
#endif

bool PackDosages(const int *column, uint32_t sampleCount, uint64_t *words, uint32_t counts[4]) {
  uint32_t bad = 0;
  uint32_t k = 0;
  FieldCounter<SoftwarePopCount> counter;
#if defined(__SSE2__)
  __m128i badLanes = _mm_setzero_si128();
  for (; (k + 1) * kCodesPerWord <= sampleCount; ++k) {
    const int *at = column + k * kCodesPerWord;
    const uint32_t first = TwoBitFields(DosageBytes(at, badLanes));
    const uint32_t second = TwoBitFields(DosageBytes(at + 16, badLanes));
    words[k] = uint64_t(first) | uint64_t(second) << 32;
    counter.Add(words[k]);
  }
  bad = _mm_movemask_epi8(_mm_cmpeq_epi32(badLanes, _mm_setzero_si128())) != 0xFFFF;
#endif
  for (; k < WordCount(sampleCount); ++k) {
    uint64_t word = 0;
    const uint32_t end = (k + 1) * kCodesPerWord < sampleCount ? (k + 1) * kCodesPerWord : sampleCount;
    for (uint32_t i = k * kCodesPerWord; i < end; ++i)
      word |= DosageField(column[i], bad) << (2 * (i % kCodesPerWord));
    words[k] = word;
    counter.Add(word);
  }
  counter.Finish(sampleCount, counts);
  return bad == 0;
}

void CountCodes(const uint64_t *words, uint32_t sampleCount, uint32_t counts[4]) {
  CountCodesWith<SoftwarePopCount>(words, sampleCount, counts);
}

uint64_t CountHalfMissingRuns(const uint8_t *alleles, uint32_t sampleCount) {
  uint64_t count = 0;
  for (uint32_t run = 0; run < sampleCount / kCodesPerWord; ++run) {
    const uint8_t *at = alleles + 2 * kCodesPerWord * run;
    uint64_t missing = 0;  // bits 2i and 2i + 1: the two alleles of call i
#if defined(__SSE2__)
    const __m128i missingByte = _mm_set1_epi8(char(kMissingByte));
    for (int q = 0; q < 4; ++q) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(at) + q);
      missing |= uint64_t(uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(x, missingByte)))) << (16 * q);
    }
#else
    for (uint32_t b = 0; b < 2 * kCodesPerWord; ++b) missing |= uint64_t(at[b] == kMissingByte) << b;
#endif
    count += lanes::PopCount64((missing ^ (missing >> 1)) & kLowBits);
  }
  return count;
}

DiffCounts CountDiffs(const uint64_t *words, const uint64_t *base, uint32_t sampleCount) {
  return CountDiffsWith<SoftwarePopCount>(words, base, sampleCount);
}

uint32_t CollectOtherCodes(const uint64_t *words, uint32_t sampleCount, uint8_t keepA,
                           uint8_t keepB, uint32_t *samples, uint8_t *values) {
  return CollectOtherCodesWith<SoftwarePopCount>(words, sampleCount, keepA, keepB, samples, values);
}

uint32_t CollectBaseDiffs(const uint64_t *words, const uint64_t *base, uint32_t sampleCount,
                          bool swapped, uint32_t *samples, uint8_t *values) {
  return CollectBaseDiffsWith<SoftwarePopCount>(words, base, sampleCount, swapped, samples, values);
}

}  // namespace baseline

#if defined(KORVANE_AVX2_BUILD)
namespace avx2 {

#define KORVANE_AVX2 __attribute__((target("avx2,popcnt")))

// Expanded where it is inlined: the popcnt instruction inside this build's functions.
struct HardwarePopCount {
  static uint32_t Of(uint64_t x) { return uint32_t(__builtin_popcountll(x)); }
};

// The low two bits of 32 code bytes as one word, code i in bits 2i and 2i + 1.
KORVANE_AVX2 inline uint64_t TwoBitFields(__m256i bytes) {
  const __m256i low = _mm256_slli_epi16(bytes, 7), high = _mm256_slli_epi16(bytes, 6);
  // Within each 128-bit half: codes 0-7 (16-23) from the low unpack, 8-15 (24-31) from
  // the high one.
  const uint32_t a = uint32_t(_mm256_movemask_epi8(_mm256_unpacklo_epi8(low, high)));
  const uint32_t b = uint32_t(_mm256_movemask_epi8(_mm256_unpackhi_epi8(low, high)));
  return uint64_t(a & 0xFFFF) | uint64_t(b & 0xFFFF) << 16 | uint64_t(a >> 16) << 32 |
         uint64_t(b >> 16) << 48;
}

KORVANE_AVX2 void PackCodes(const uint8_t *codes, uint32_t sampleCount, uint64_t *words) {
  uint32_t k = 0;
  for (; (k + 1) * kCodesPerWord <= sampleCount; ++k)
    words[k] = TwoBitFields(
        _mm256_loadu_si256(reinterpret_cast<const __m256i *>(codes + k * kCodesPerWord)));
  if (k < WordCount(sampleCount)) {
    uint64_t word = 0;
    for (uint32_t i = k * kCodesPerWord; i < sampleCount; ++i)
      word |= uint64_t(codes[i] & 3) << (2 * (i % kCodesPerWord));
    words[k] = word;
  }
}

KORVANE_AVX2 bool PackDosages(const int *column, uint32_t sampleCount, uint64_t *words,
                              uint32_t counts[4]) {
  FieldCounter<HardwarePopCount> counter;
  const __m256i na = _mm256_set1_epi32(kIntegerNA), two = _mm256_set1_epi32(2),
                three = _mm256_set1_epi32(3);
  // Lanes 0-3 of the two packs hold dwords 0-1 and 4-5 of the bytes; this puts the
  // 32 code bytes back in sample order.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  __m256i good = _mm256_set1_epi32(-1);
  uint32_t k = 0;
  for (; (k + 1) * kCodesPerWord <= sampleCount; ++k) {
    const __m256i *at = reinterpret_cast<const __m256i *>(column + k * kCodesPerWord);
    __m256i codes[4];
    for (int q = 0; q < 4; ++q) {
      const __m256i x = _mm256_loadu_si256(at + q);
      // As unsigned numbers NA and the negative values are above 3: min gives 3.
      codes[q] = _mm256_min_epu32(x, three);
      const __m256i ok = _mm256_or_si256(_mm256_cmpeq_epi32(_mm256_max_epu32(x, two), two),
                                         _mm256_cmpeq_epi32(x, na));
      good = _mm256_and_si256(good, ok);
    }
    const __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(codes[0], codes[1]),
                                              _mm256_packs_epi32(codes[2], codes[3]));
    words[k] = TwoBitFields(_mm256_permutevar8x32_epi32(bytes, order));
    counter.Add(words[k]);
  }
  uint32_t bad = uint32_t(_mm256_movemask_epi8(good)) != 0xFFFFFFFFu;
  if (k < WordCount(sampleCount)) {
    uint64_t word = 0;
    for (uint32_t i = k * kCodesPerWord; i < sampleCount; ++i)
      word |= baseline::DosageField(column[i], bad) << (2 * (i % kCodesPerWord));
    words[k] = word;
    counter.Add(word);
  }
  counter.Finish(sampleCount, counts);
  return bad == 0;
}

// Codes of 16 calls held as 16-bit lanes (first allele in the low byte), each allele
// byte 0, 1 or 255: the number of 1 alleles, or 3 when either is missing (bit 7 set).
KORVANE_AVX2 inline __m256i CallCodes(__m256i calls) {
  const __m256i one = _mm256_set1_epi16(1);
  const __m256i alt = _mm256_add_epi16(_mm256_and_si256(calls, one),
                                       _mm256_and_si256(_mm256_srli_epi16(calls, 8), one));
  const __m256i missing = _mm256_srai_epi16(_mm256_or_si256(calls, _mm256_slli_epi16(calls, 8)), 15);
  return _mm256_or_si256(alt, _mm256_and_si256(missing, _mm256_set1_epi16(3)));
}

KORVANE_AVX2 uint32_t PackBiallelicCalls(const uint8_t *alleles, uint32_t sampleCount,
                                         uint8_t byteLimit, uint8_t *codes, uint64_t *words,
                                         uint32_t *otherRuns) {
  const __m256i one = _mm256_set1_epi8(1), limit = _mm256_set1_epi8(char(byteLimit));
  uint32_t others = 0;
  for (uint32_t run = 0; run < sampleCount / kCodesPerWord; ++run) {
    const __m256i *at = reinterpret_cast<const __m256i *>(alleles + 2 * kCodesPerWord * run);
    const __m256i first = _mm256_loadu_si256(at), second = _mm256_loadu_si256(at + 1);
    // byte + 1 wraps 255 to 0: the allowed bytes become 0 to byteLimit.
    const __m256i outside =
        _mm256_or_si256(_mm256_subs_epu8(_mm256_add_epi8(first, one), limit),
                        _mm256_subs_epu8(_mm256_add_epi8(second, one), limit));
    if (!_mm256_testz_si256(outside, outside)) {
      otherRuns[others++] = run;
      continue;
    }
    // The pack holds calls 0-7, 16-23, 8-15 and 24-31 in its quarters: put them in order.
    const __m256i bytes = _mm256_permute4x64_epi64(
        _mm256_packus_epi16(CallCodes(first), CallCodes(second)), _MM_SHUFFLE(3, 1, 2, 0));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(codes + kCodesPerWord * run), bytes);
    words[run] = TwoBitFields(bytes);
  }
  return others;
}

KORVANE_AVX2 void CountCodes(const uint64_t *words, uint32_t sampleCount, uint32_t counts[4]) {
  CountCodesWith<HardwarePopCount>(words, sampleCount, counts);
}

KORVANE_AVX2 uint64_t CountHalfMissingRuns(const uint8_t *alleles, uint32_t sampleCount) {
  const __m256i missingByte = _mm256_set1_epi8(char(kMissingByte));
  uint64_t count = 0;
  for (uint32_t run = 0; run < sampleCount / kCodesPerWord; ++run) {
    const __m256i *at = reinterpret_cast<const __m256i *>(alleles + 2 * kCodesPerWord * run);
    const uint64_t missing =
        uint64_t(uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_loadu_si256(at), missingByte)))) |
        uint64_t(uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_loadu_si256(at + 1), missingByte))))
            << 32;
    count += HardwarePopCount::Of((missing ^ (missing >> 1)) & kLowBits);
  }
  return count;
}

KORVANE_AVX2 DiffCounts CountDiffs(const uint64_t *words, const uint64_t *base,
                                   uint32_t sampleCount) {
  return CountDiffsWith<HardwarePopCount>(words, base, sampleCount);
}

#define KORVANE_AVX2_BMI __attribute__((target("avx2,popcnt,bmi")))

KORVANE_AVX2_BMI uint32_t CollectOtherCodes(const uint64_t *words, uint32_t sampleCount,
                                            uint8_t keepA, uint8_t keepB, uint32_t *samples,
                                            uint8_t *values) {
  return CollectOtherCodesWith<HardwarePopCount>(words, sampleCount, keepA, keepB, samples, values);
}

KORVANE_AVX2_BMI uint32_t CollectBaseDiffs(const uint64_t *words, const uint64_t *base,
                                           uint32_t sampleCount, bool swapped, uint32_t *samples,
                                           uint8_t *values) {
  return CollectBaseDiffsWith<HardwarePopCount>(words, base, sampleCount, swapped, samples,
                                                values);
}

#undef KORVANE_AVX2_BMI

#undef KORVANE_AVX2

}  // namespace avx2
#endif

bool DetectAvx2() {
#if defined(KORVANE_AVX2_BUILD)
  return ProcessorHasAvx2();
#else
  return false;
#endif
}

const bool kCpuHasAvx2 = DetectAvx2();
bool useAvx2 = kCpuHasAvx2;

}  // namespace

bool CpuHasAvx2() { return kCpuHasAvx2; }

Isa ActiveIsa() { return useAvx2 ? Isa::kAvx2 : Isa::kBaseline; }

void UseIsa(Isa isa) { useAvx2 = isa == Isa::kAvx2 && kCpuHasAvx2; }

#if defined(KORVANE_AVX2_BUILD)
#define KORVANE_DISPATCH(call) return useAvx2 ? avx2::call : baseline::call
#else
#define KORVANE_DISPATCH(call) return baseline::call
#endif

void PackCodes(const uint8_t *codes, uint32_t sampleCount, uint64_t *words) {
  KORVANE_DISPATCH(PackCodes(codes, sampleCount, words));
}

void CountCodes(const uint64_t *words, uint32_t sampleCount, uint32_t counts[4]) {
  KORVANE_DISPATCH(CountCodes(words, sampleCount, counts));
}

DiffCounts CountDiffs(const uint64_t *words, const uint64_t *base, uint32_t sampleCount) {
  KORVANE_DISPATCH(CountDiffs(words, base, sampleCount));
}

uint32_t CollectOtherCodes(const uint64_t *words, uint32_t sampleCount, uint8_t keepA,
                           uint8_t keepB, uint32_t *samples, uint8_t *values) {
  KORVANE_DISPATCH(CollectOtherCodes(words, sampleCount, keepA, keepB, samples, values));
}

uint32_t CollectBaseDiffs(const uint64_t *words, const uint64_t *base, uint32_t sampleCount,
                          bool swapped, uint32_t *samples, uint8_t *values) {
  KORVANE_DISPATCH(CollectBaseDiffs(words, base, sampleCount, swapped, samples, values));
}

uint64_t CountHalfMissingRuns(const uint8_t *alleles, uint32_t sampleCount) {
  KORVANE_DISPATCH(CountHalfMissingRuns(alleles, sampleCount));
}

bool PackDosages(const int *column, uint32_t sampleCount, uint64_t *words, uint32_t counts[4]) {
  KORVANE_DISPATCH(PackDosages(column, sampleCount, words, counts));
}

uint32_t PackBiallelicCalls(const uint8_t *alleles, uint32_t sampleCount, uint8_t byteLimit,
                            uint8_t *codes, uint64_t *words, uint32_t *otherRuns) {
#if defined(KORVANE_AVX2_BUILD)
  if (useAvx2)
    return avx2::PackBiallelicCalls(alleles, sampleCount, byteLimit, codes, words, otherRuns);
#endif
  (void)alleles, (void)byteLimit, (void)codes, (void)words;
  const uint32_t runs = sampleCount / kCodesPerWord;
  for (uint32_t run = 0; run < runs; ++run) otherRuns[run] = run;
  return runs;
}

#undef KORVANE_DISPATCH


}  // namespace korvane::words
