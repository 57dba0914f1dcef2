#include "import/allele_fold.h"
#include "host/processor.h"
#include "pgen/allele_codes.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
// Where the compiler can build code for AVX2 processors, the first allele is
// folded 32 samples at a time on those that have it.
#if defined(__SSE2__) && defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define KORVANE_FOLD_AVX2 1
#endif

namespace korvane {

namespace {

// Dosages are folded in blocks of samples through small local arrays: the
// compiler turns the fixed-length, branch-free inner loops into vector code.
constexpr int kFoldBlock = 16;

// One sample of the first alternate allele: dosage 0, 1 or 2 is split over the two
// slots (the second takes half of it), anything else marks both missing.
inline void FoldFirstSample(uint8_t *pair, uint32_t dosage) {
  const uint32_t two = dosage >> 1;
  const uint8_t missing = static_cast<uint8_t>(-static_cast<int>(dosage > 2));
  pair[0] = static_cast<uint8_t>((dosage - two) | missing);
  pair[1] = static_cast<uint8_t>(two | missing);
}

#if defined(__SSE2__)

// Dosages packed to signed bytes with saturation: 0, 1 and 2 keep their value and
// everything else stays outside 0..2 (INT_MIN becomes -128, 300 becomes 127), so as
// unsigned bytes a missing call is exactly a value above 2. From such bytes, the two
// slots: the first is min(d, 1), the second d - 1 saturated at 0, both 255 if missing.
inline void FoldFirstBytes(__m128i packed, __m128i &first, __m128i &second) {
  const __m128i one = _mm_set1_epi8(1), three = _mm_set1_epi8(3);
  const __m128i missing = _mm_cmpeq_epi8(_mm_max_epu8(packed, three), packed);
  first = _mm_or_si128(_mm_min_epu8(packed, one), missing);
  second = _mm_or_si128(_mm_subs_epu8(packed, one), missing);
}

inline __m128i LoadDosages(const int *dosage) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i *>(dosage));
}

#if defined(KORVANE_FOLD_AVX2)
// FoldFirstBytes on 32 dosages at a time; returns the samples done. The packs work
// within 128-bit halves: a permutation puts the 32 bytes back in sample order,
// and the halves of the two unpacks are put together the same way.
__attribute__((target("avx2"))) int64_t FoldFirstAvx2(uint8_t *pairs, const int *dosage,
                                                     int64_t sampleCount) {
  const __m256i one = _mm256_set1_epi8(1), three = _mm256_set1_epi8(3);
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  int64_t j = 0;
  for (; j + 32 <= sampleCount; j += 32) {
    const __m256i *in = reinterpret_cast<const __m256i *>(dosage + j);
    const __m256i words = _mm256_packs_epi16(
        _mm256_packs_epi32(_mm256_loadu_si256(in), _mm256_loadu_si256(in + 1)),
        _mm256_packs_epi32(_mm256_loadu_si256(in + 2), _mm256_loadu_si256(in + 3)));
    const __m256i packed = _mm256_permutevar8x32_epi32(words, order);
    const __m256i missing = _mm256_cmpeq_epi8(_mm256_max_epu8(packed, three), packed);
    const __m256i first = _mm256_or_si256(_mm256_min_epu8(packed, one), missing);
    const __m256i second = _mm256_or_si256(_mm256_subs_epu8(packed, one), missing);
    const __m256i low = _mm256_unpacklo_epi8(first, second), high = _mm256_unpackhi_epi8(first, second);
    __m256i *out = reinterpret_cast<__m256i *>(pairs + 2 * j);
    _mm256_storeu_si256(out, _mm256_permute2x128_si256(low, high, 0x20));
    _mm256_storeu_si256(out + 1, _mm256_permute2x128_si256(low, high, 0x31));
  }
  return j;
}
#endif

// 16 samples per step, then 8; the last few go through the scalar form.
int64_t FoldFirstVector(uint8_t *pairs, const int *dosage, int64_t sampleCount) {
  int64_t j = 0;
#if defined(KORVANE_FOLD_AVX2)
  if (ProcessorHasAvx2()) j = FoldFirstAvx2(pairs, dosage, sampleCount);
#endif
  __m128i first, second;
  for (; j + 16 <= sampleCount; j += 16) {
    const __m128i low = _mm_packs_epi32(LoadDosages(dosage + j), LoadDosages(dosage + j + 4));
    const __m128i high = _mm_packs_epi32(LoadDosages(dosage + j + 8), LoadDosages(dosage + j + 12));
    FoldFirstBytes(_mm_packs_epi16(low, high), first, second);
    __m128i *out = reinterpret_cast<__m128i *>(pairs + 2 * j);
    _mm_storeu_si128(out, _mm_unpacklo_epi8(first, second));
    _mm_storeu_si128(out + 1, _mm_unpackhi_epi8(first, second));
  }
  if (j + 8 <= sampleCount) {
    const __m128i low = _mm_packs_epi32(LoadDosages(dosage + j), LoadDosages(dosage + j + 4));
    FoldFirstBytes(_mm_packs_epi16(low, low), first, second);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(pairs + 2 * j), _mm_unpacklo_epi8(first, second));
    j += 8;
  }
  return j;
}

#else

int64_t FoldFirstVector(uint8_t *pairs, const int *dosage, int64_t sampleCount) {
  int64_t j = 0;
  for (; j + kFoldBlock <= sampleCount; j += kFoldBlock) {
    uint8_t block[2 * kFoldBlock];
    for (int k = 0; k < kFoldBlock; ++k)
      FoldFirstSample(block + 2 * k, static_cast<uint32_t>(dosage[j + k]));
    std::memcpy(pairs + 2 * j, block, sizeof block);
  }
  return j;
}

#endif

// One sample of a later alternate allele, branch-free: each condition becomes an
// all-ones or all-zero byte mask.
inline void FoldLaterSample(uint8_t *pair, uint32_t dosage, uint8_t allele) {
  const uint8_t first = pair[0], second = pair[1];
  auto all = [](bool condition) { return static_cast<uint8_t>(-static_cast<int>(condition)); };
  const uint8_t one = all(dosage == 1), both = all(dosage == 2), missing = all(dosage > 2);
  const uint8_t toFirst = both | (one & all(first == 0));
  const uint8_t toSecond =
      both | (one & all(first != 0 && first != kMissingByte) & all(second == 0));
  pair[0] = static_cast<uint8_t>((first & ~toFirst) | (allele & toFirst) | missing);
  pair[1] = static_cast<uint8_t>((second & ~toSecond) | (allele & toSecond) | missing);
}

}  // namespace

void FoldFirstAllele(int8_t *slots, const int *dosage, int64_t sampleCount) {
  auto *pairs = reinterpret_cast<uint8_t *>(slots);
  for (int64_t j = FoldFirstVector(pairs, dosage, sampleCount); j < sampleCount; ++j)
    FoldFirstSample(pairs + 2 * j, static_cast<uint32_t>(dosage[j]));
}

void FoldLaterAllele(int8_t *slots, const int *dosage, int64_t sampleCount, int8_t allele) {
  const auto alleleByte = static_cast<uint8_t>(allele);
  auto *pairs = reinterpret_cast<uint8_t *>(slots);
  int64_t j = 0;
  for (; j + kFoldBlock <= sampleCount; j += kFoldBlock) {
    uint8_t block[2 * kFoldBlock];
    std::memcpy(block, pairs + 2 * j, sizeof block);
    for (int k = 0; k < kFoldBlock; ++k)
      FoldLaterSample(block + 2 * k, static_cast<uint32_t>(dosage[j + k]), alleleByte);
    std::memcpy(pairs + 2 * j, block, sizeof block);
  }
  for (; j < sampleCount; ++j)
    FoldLaterSample(pairs + 2 * j, static_cast<uint32_t>(dosage[j]), alleleByte);
}

// Eight bytes at a time: the low six bits of each come from the plain shift, the
// top two copy its sign bit.
void ShiftSlots(int8_t *slots, int64_t count) {
  constexpr uint64_t kLowSix = 0x3F3F3F3F3F3F3F3Fu, kSign = 0x8080808080808080u;
  int64_t i = 0;
  for (; i + 8 <= count; i += 8) {
    uint64_t word;
    std::memcpy(&word, slots + i, sizeof word);
    word = ((word >> 2) & kLowSix) | ((word & kSign) >> 7) * 0xC0;
    std::memcpy(slots + i, &word, sizeof word);
  }
  for (; i < count; ++i) slots[i] = static_cast<int8_t>(slots[i] >> 2);
}

}  // namespace korvane
