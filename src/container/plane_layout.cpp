/*
 * Turns one variant's calls into plane bytes and phase-flag bytes, and rebuilds allele indices
 * from plane values. Slot order and bit placement come from the inline helpers of the header,
 * which the scalar loops call directly. The SSE2 loops restate the same rules in vector form, so a
 * change to a helper has to be made there too. Each vector loop takes whole blocks and hands its
 * position to a scalar loop, which does all the work where SSE2 is absent. Callers own the buffers
 * and must size them for every plane or flag.
 */
#include "container/plane_layout.h"

#include <cstdint>

#include "pgen/allele_codes.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace korvane {

void PlaneBytesFromCallsPlain(const int *alleles, const int *phase, uint32_t sampleCount,
                              uint32_t planeCount, uint8_t *out) {
  const uint64_t slotCount = 2 * uint64_t(sampleCount);
  for (uint32_t s = 0; s < sampleCount; ++s) {
    int first = alleles[2 * s], second = alleles[2 * s + 1];
    // Only a flag of exactly 1 keeps the order, so R's NA counts as unphased. Unphased 0/2 is
    // stored as 2, 0, because 0 - 1 wraps to the largest unsigned value.
    if (phase == nullptr || phase[s] != 1) StoreUnphasedOrder(first, second);
    for (uint32_t p = 0; p < planeCount; ++p) {
      // Index 6 (binary 110) gives 2 in plane 0 and 1 in plane 1.
      out[p * slotCount + 2 * s] = PlaneValue(first, p);
      out[p * slotCount + 2 * s + 1] = PlaneValue(second, p);
    }
  }
}

void PhaseFlagBytesPlain(const int *phase, uint32_t sampleCount, uint8_t *out) {
  for (uint32_t i = 0; i < sampleCount; ++i) out[i] = phase[i] == 1 ? 1 : 0;
}

#if defined(__SSE2__)
namespace {

// Two calls (four slots) in stored order: an unphased call of two present alleles
// is swapped where its first allele sorts after its second (index 0 last).
inline __m128i StoredPair(__m128i slots, __m128i phasedPairs, __m128i missing) {
  const __m128i sign = _mm_set1_epi32(INT32_MIN), one = _mm_set1_epi32(1);
  const __m128i swapped = _mm_shuffle_epi32(slots, _MM_SHUFFLE(2, 3, 0, 1));
  // (index - 1) compared unsigned: flip the sign bit, compare signed.
  const __m128i key = _mm_xor_si128(_mm_sub_epi32(slots, one), sign);
  // Each slot is compared with its partner, so only lanes 0 and 2 answer whether the first allele
  // sorts after the second.
  const __m128i greater = _mm_cmpgt_epi32(key, _mm_shuffle_epi32(key, _MM_SHUFFLE(2, 3, 0, 1)));
  // Spreads that answer over both slots of the call, so they move together or not at all.
  const __m128i firstGreater = _mm_shuffle_epi32(greater, _MM_SHUFFLE(2, 2, 0, 0));
  // One missing slot blocks the swap for both. Without this, NA/1 would be swapped, as NA - 1 is a
  // large key.
  const __m128i anyMissing = _mm_or_si128(missing, _mm_shuffle_epi32(missing, _MM_SHUFFLE(2, 3, 0, 1)));
  const __m128i swap = _mm_andnot_si128(_mm_or_si128(anyMissing, phasedPairs), firstGreater);
  return _mm_or_si128(_mm_and_si128(swap, swapped), _mm_andnot_si128(swap, slots));
}

}  // namespace
#endif

void PlaneBytesFromCalls(const int *alleles, const int *phase, uint32_t sampleCount,
                         uint32_t planeCount, uint8_t *out) {
  const uint64_t slotCount = 2 * uint64_t(sampleCount);
  uint32_t s = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128(), three = _mm_set1_epi32(3), one = _mm_set1_epi32(1);
  // Eight calls (sixteen slots, one output byte each) at a time.
  for (; s + 8 <= sampleCount; s += 8) {
    __m128i stored[4], missing[4];
    __m128i phased[2] = {zero, zero};
    if (phase != nullptr) {
      phased[0] = _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(phase + s)), one);
      phased[1] = _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(phase + s + 4)), one);
    }
    for (int q = 0; q < 4; ++q) {
      const __m128i slots = _mm_loadu_si128(reinterpret_cast<const __m128i *>(alleles + 2 * s + 4 * q));
      // The flags of calls 2q and 2q + 1 of the eight, each over its two slots.
      const __m128i flags = (q & 1) ? _mm_unpackhi_epi32(phased[q >> 1], phased[q >> 1])
                                    : _mm_unpacklo_epi32(phased[q >> 1], phased[q >> 1]);
      missing[q] = _mm_cmplt_epi32(slots, zero);
      stored[q] = StoredPair(slots, flags, missing[q]);
    }
    for (uint32_t p = 0; p < planeCount; ++p) {
      __m128i values[4];
      for (int q = 0; q < 4; ++q) {
        // From the fifth plane on a present allele reads 0, as in PlaneValue.
        const __m128i bits = p < 4 ? _mm_and_si128(_mm_srl_epi32(stored[q], _mm_cvtsi32_si128(int(2 * p))), three)
                                   : zero;
        // A missing index still has stray bits after the shift, so its lanes are replaced by 3 in
        // every plane.
        values[q] = _mm_or_si128(_mm_and_si128(missing[q], three), _mm_andnot_si128(missing[q], bits));
      }
      // Values of 0 to 3 pass through the saturating packs unchanged and in slot order.
      const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(values[0], values[1]),
                                             _mm_packs_epi32(values[2], values[3]));
      _mm_storeu_si128(reinterpret_cast<__m128i *>(out + p * slotCount + 2 * s), bytes);
    }
  }
#endif
  // The calls left over, as the plain form lays them out.
  for (; s < sampleCount; ++s) {
    int first = alleles[2 * s], second = alleles[2 * s + 1];
    if (phase == nullptr || phase[s] != 1) StoreUnphasedOrder(first, second);
    for (uint32_t p = 0; p < planeCount; ++p) {
      out[p * slotCount + 2 * s] = PlaneValue(first, p);
      out[p * slotCount + 2 * s + 1] = PlaneValue(second, p);
    }
  }
}

void PhaseFlagBytes(const int *phase, uint32_t sampleCount, uint8_t *out) {
  uint32_t i = 0;
#if defined(__SSE2__)
  const __m128i one = _mm_set1_epi32(1);
  for (; i + 16 <= sampleCount; i += 16) {
    __m128i flags[4];
    // The comparison yields -1 for a match, which the unsigned pack would clamp to 0; masking with
    // 1 first keeps the flag.
    for (int q = 0; q < 4; ++q)
      flags[q] = _mm_and_si128(
          _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(phase + i + 4 * q)), one), one);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i),
                     _mm_packus_epi16(_mm_packs_epi32(flags[0], flags[1]), _mm_packs_epi32(flags[2], flags[3])));
  }
#endif
  for (; i < sampleCount; ++i) out[i] = phase[i] == 1 ? 1 : 0;
}

void AlleleIndicesFromPlanes(const int *values, uint32_t sampleCount, uint32_t planeCount,
                             int alleleCount, const int *sampleIndex, uint32_t selectedCount,
                             int *out) {
  const uint64_t slotCount = 2 * uint64_t(sampleCount);
  const uint32_t limit = AlleleLimit(alleleCount);
  for (uint32_t j = 0; j < selectedCount; ++j) {
    // Listed samples may repeat or come in any order, but each must be below sampleCount, as
    // nothing here checks them.
    const uint64_t sample = sampleIndex != nullptr ? uint64_t(sampleIndex[j]) : j;
    for (int slot = 0; slot < 2; ++slot) {
      const uint64_t at = 2 * sample + slot;
      uint32_t index = 0;
      // Values 2 and 1 from planes 0 and 1 rebuild 2 + 4 = 6; a missing allele's 3, 3 rebuilds 15,
      // which the limit below turns into NA.
      for (uint32_t p = 0; p < planeCount; ++p)
        index = WithPlaneValue(index, p, uint32_t(values[p * slotCount + at]) & 3);
      out[2 * j + slot] = index < limit ? int(index) : kIntegerNA;
    }
  }
}

}  // namespace korvane
