// Input conversion for the block writer. Each variant is converted in one branch-free
// pass that also gathers whether any value was bad; only then is the variant scanned
// again, value by value, to find and describe the first bad one.
#include "pgen/block_input.h"
#include "pgen/allele_codes.h"
#include "pgen/code_words.h"
#include "pgen/variant_rows.h"

#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace korvane {

namespace {

// Largest dosage of a variant: 0 without an ALT allele, else 2.
uint32_t DosageLimit(int alleleCount) { return alleleCount == 1 ? 0u : 2u; }

// Returns the fault of one allele index, None for a good one or a missing mark.
InputFault AlleleIndexFault(double x, uint32_t limit) {
  // The tests run in order and the first match names the fault. 255 must leave here as a missing
  // mark, since further down it would count as above the limit.
  if (std::isnan(x) || x == kMissingByte) return InputFault::None;
  // A fraction is reported as not whole even when it is also out of range, so -0.5 gives NotWhole,
  // not Negative. Infinities go on to the next two tests: -Inf is Negative and Inf is AboveLimit.
  if (std::isfinite(x) && x != std::floor(x)) return InputFault::NotWhole;
  if (x < 0) return InputFault::Negative;
  // 254 is the largest index a byte can hold beside the missing mark 255. With a limit of 3, the
  // value 300 is AboveLimit and the value 7 is NotBelowAlleles.
  if (x > 254) return InputFault::AboveLimit;
  if (x >= limit) return InputFault::NotBelowAlleles;
  return InputFault::None;
}

// Integer NA becomes NaN, so one fault test on doubles serves both input types.
double AsValue(int x) { return x == kIntegerNA ? NAN : double(x); }
double AsValue(double x) { return x; }

// Called after a conversion has failed, to turn "some value was bad" into the first bad value in
// storage order. The fault is filled only when true is returned; the callers here ignore the
// result because they already know that a bad value exists.
template <class Value>
bool ScanAlleleFault(const Value *alleles, uint32_t sampleCount, uint64_t variant,
                     int alleleCount, InputFaultAt &fault) {
  const uint32_t limit = AlleleLimit(alleleCount);
  for (uint64_t i = 0; i < 2 * uint64_t(sampleCount); ++i) {
    const double x = AsValue(alleles[i]);
    const InputFault found = AlleleIndexFault(x, limit);
    if (found == InputFault::None) continue;
    // Each sample has two values side by side, so i / 2 is the sample: i = 7 is the second allele
    // of sample 3.
    fault = {found, variant, i / 2, x, alleleCount};
    return true;
  }
  return false;
}

#if defined(__SSE2__)

// Four R integers from in, each checked to be a missing mark (NA, 255) or within
// [0, limit); bad collects the lanes that are neither. Missing lanes become `mark`.
inline __m128i CheckedLanes(const int *in, int k, __m128i limit, __m128i mark, __m128i &bad) {
  // k counts groups of four integers, not single values: k = 2 loads in[8] to in[11].
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in) + k);
  const __m128i missing = _mm_or_si128(_mm_cmpeq_epi32(x, _mm_set1_epi32(kIntegerNA)),
                                       _mm_cmpeq_epi32(x, _mm_set1_epi32(kMissingByte)));
  // The comparisons are signed, so the lower bound needs its own test; in the scalar code one
  // unsigned comparison covers both ends.
  const __m128i ok = _mm_and_si128(_mm_cmpgt_epi32(x, _mm_set1_epi32(-1)), _mm_cmplt_epi32(x, limit));
  // Bad lanes turn to all ones and stay so through later calls, which lets the caller test once
  // after its loop. The value of a bad lane is still returned, so the output has no meaning once
  // bad is set.
  bad = _mm_or_si128(bad, _mm_andnot_si128(_mm_or_si128(ok, missing), _mm_set1_epi32(-1)));
  return _mm_or_si128(_mm_andnot_si128(missing, x), _mm_and_si128(missing, mark));
}

// Narrows sixteen 32-bit lanes to bytes in their original order. Both steps saturate, so 0 to 255
// pass unchanged, while larger or negative values are clamped; those must already have been marked
// bad by the caller's checks.
inline __m128i PackBytes(__m128i a, __m128i b, __m128i c, __m128i d) {
  return _mm_packus_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d));
}

// A lane counts as bad if any of its bits is set, not only when it is a full mask. Callers depend
// on this when they gather leftover bits or 16-bit masks.
inline bool NoneBad(__m128i bad) {
  return _mm_movemask_epi8(_mm_cmpeq_epi32(bad, _mm_setzero_si128())) == 0xFFFF;
}

#endif

// One variant's allele bytes; true when every value was good.
bool AlleleBytes(const int *in, uint64_t n, uint32_t limit, uint8_t *out) {
  // Nothing stops at a bad value: each one is still written in some form and only recorded in bad,
  // so out may be used only when the result is true.
  uint32_t bad = 0;
  uint64_t i = 0;
#if defined(__SSE2__)
  const __m128i top = _mm_set1_epi32(int(limit)), mark = _mm_set1_epi32(kMissingByte);
  __m128i badLanes = _mm_setzero_si128();
  // n counts allele values, so one step covers eight calls. Since i never passes n, the
  // subtraction cannot wrap.
  for (; n - i >= 16; i += 16) {
    const int *at = in + i;
    const __m128i bytes = PackBytes(CheckedLanes(at, 0, top, mark, badLanes),
                                    CheckedLanes(at, 1, top, mark, badLanes),
                                    CheckedLanes(at, 2, top, mark, badLanes),
                                    CheckedLanes(at, 3, top, mark, badLanes));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), bytes);
  }
  bad = !NoneBad(badLanes);
#endif
  // Takes the last n % 16 values, or all of them without SSE2, and adds to the verdict of the
  // lanes.
  for (; i < n; ++i) {
    const int x = in[i];
    const uint32_t missing = (x == kIntegerNA) | (x == kMissingByte);
    const uint32_t u = uint32_t(x);  // negative values become huge
    // The single unsigned comparison rejects negative and too large values together: -1 becomes
    // 4294967295. NA would fail it too, which is why missing values are masked out first.
    bad |= (missing ^ 1) & (u >= limit);
    out[i] = missing ? kMissingByte : uint8_t(u);
  }
  return bad == 0;
}

// Allele byte of a double: 255 for NaN and 255; bad collects values that are not a
// whole number in [0, top).
inline uint8_t AlleleByte(double x, double top, uint32_t &bad) {
  // x != x holds only for NaN, which includes R's NA for doubles.
  const uint32_t missing = (x != x) | (x == double(kMissingByte));
  const uint32_t inRange = (x >= 0.0) & (x < top);
  // Converting a NaN or an out-of-range double to an integer is undefined, so such values are
  // replaced by 0 before the cast.
  const int32_t whole = inRange ? int32_t(x) : 0;
  // Truncation changes a fraction, so comparing back finds it: 1.5 becomes 1, which differs from
  // 1.5, and the value is marked bad.
  bad |= (missing ^ 1) & ((inRange & (double(whole) == x)) ^ 1);
  return missing ? kMissingByte : uint8_t(whole);
}

bool AlleleBytes(const double *in, uint64_t n, uint32_t limit, uint8_t *out) {
  const double top = double(limit);
  uint32_t bad = 0;
  for (uint64_t i = 0; i < n; ++i) out[i] = AlleleByte(in[i], top, bad);
  return bad == 0;
}

// Input and alleleCounts are indexed by the absolute variant number v, while out is indexed by k
// and starts with variant `first`. Conversion stops at the first variant with a bad value; the
// variants before it are already in out, and the bytes of the failing one must not be used.
template <class Value>
bool ConvertAlleles(const Value *input, uint32_t sampleCount, uint64_t first, uint32_t count,
                    const int *alleleCounts, uint8_t *out, InputFaultAt &fault) {
  const uint64_t stride = 2 * uint64_t(sampleCount);
  for (uint32_t k = 0; k < count; ++k) {
    const uint64_t v = first + k;
    const Value *alleles = input + v * stride;
    if (!AlleleBytes(alleles, stride, AlleleLimit(alleleCounts[v]), out + k * stride)) {
      ScanAlleleFault(alleles, sampleCount, v, alleleCounts[v], fault);
      return false;
    }
  }
  return true;
}

// Codes of one variant's calls; true when every allele index was good.
// Codes of one variant's calls; true when every allele index was good. halfCalls
// counts the calls with exactly one missing allele (coded missing).
template <class Value>
bool BiallelicCodesOneByOne(const Value *in, uint32_t sampleCount, uint32_t limit,
                            uint8_t *out, uint64_t &halfCalls) {
  // The sum of the two alleles is the code, which needs a limit of at most 2: 0 and 0 give 0, 0
  // and 1 give 1, 1 and 1 give 2. A larger limit would let sums run into the missing code or past
  // it.
  uint32_t bad = 0;
  for (uint32_t s = 0; s < sampleCount; ++s) {
    uint8_t pair[2];
    // A length of 2 is below the 16 values of the lane loop, so this takes the scalar path of
    // AlleleBytes.
    bad |= !AlleleBytes(in + 2 * uint64_t(s), 2, limit, pair);
    const bool missingA = pair[0] == kMissingByte, missingB = pair[1] == kMissingByte;
    out[s] = missingA || missingB ? kMissingCode : uint8_t(pair[0] + pair[1]);
    halfCalls += missingA != missingB;
  }
  return bad == 0;
}

// Declared without a body on purpose of dispatch: the specializations below supply the int and
// double versions, and another value type would fail to link.
template <class Value>
bool BiallelicCodes(const Value *in, uint32_t sampleCount, uint32_t limit, uint8_t *out,
                    uint64_t &halfCalls);

template <>
bool BiallelicCodes(const double *in, uint32_t sampleCount, uint32_t limit, uint8_t *out,
                    uint64_t &halfCalls) {
  const double top = double(limit);
  uint32_t bad = 0;
  for (uint32_t s = 0; s < sampleCount; ++s) {
    // Both alleles report into the same bad flag, so the two calls replace a separate check of the
    // pair.
    const uint32_t a = AlleleByte(in[2 * uint64_t(s)], top, bad);
    const uint32_t b = AlleleByte(in[2 * uint64_t(s) + 1], top, bad);
    const uint32_t missingA = a == kMissingByte, missingB = b == kMissingByte;
    // Bitwise operators keep the loop free of short-circuit branches. A half-missing call gets the
    // missing code here and is counted on the next line.
    out[s] = missingA | missingB ? kMissingCode : uint8_t(a + b);
    halfCalls += missingA ^ missingB;
  }
  return bad == 0;
}

#if defined(__SSE2__)
// Four R integers with NA turned into 255; bad collects any value outside 0..255.
inline __m128i NaAs255(__m128i x, __m128i &bad) {
  const __m128i na = _mm_cmpeq_epi32(x, _mm_set1_epi32(kIntegerNA));
  // Where the lane is NA, XOR with NA ^ 255 leaves exactly 255; elsewhere the mask is zero and the
  // value stays as it is.
  const __m128i y = _mm_xor_si128(x, _mm_and_si128(na, _mm_set1_epi32(kIntegerNA ^ kMissingByte)));
  // Any bit above the low eight marks the value bad, which catches negative numbers as well: -1
  // leaves 0xFFFFFF00. The limit itself is checked later, on the 16-bit lanes.
  bad = _mm_or_si128(bad, _mm_andnot_si128(_mm_set1_epi32(0xFF), y));
  return y;
}

// Works on 16 calls at a time, eight vectors of four integers, and hands the rest to
// BiallelicCodesOneByOne. Traced sums: 1 and 1 give 2; 0 and missing give 255, capped to 3; two
// missing alleles give 510, also capped to 3.
template <>
bool BiallelicCodes(const int *in, uint32_t sampleCount, uint32_t limit, uint8_t *out,
                    uint64_t &halfCalls) {
  // Allele values as 16-bit lanes, a call's two side by side: multiplying by one and
  // adding pairs gives each call's sum, which is its code when both alleles are below
  // the limit and 255 or more (capped to 3) when either is missing: below 510 when
  // only one is.
  const __m128i atLeastLimit = _mm_set1_epi16(int16_t(limit - 1));
  const __m128i missing = _mm_set1_epi16(kMissingByte), ones = _mm_set1_epi16(1);
  const __m128i three = _mm_set1_epi16(kMissingCode), one = _mm_set1_epi32(1);
  __m128i bad = _mm_setzero_si128();
  __m128i halfLanes = _mm_setzero_si128();  // minus the half calls of each lane
  // Both bounds are strict. One missing allele gives 255 or 256 for a present allele of 0 or 1,
  // which lies between 254 and 510; two missing alleles give exactly 510 and are not counted.
  const __m128i halfLow = _mm_set1_epi32(254), bothMissing = _mm_set1_epi32(2 * kMissingByte);
  uint32_t s = 0;
  for (; sampleCount - s >= 16; s += 16) {
    const __m128i *at = reinterpret_cast<const __m128i *>(in + 2 * uint64_t(s));
    __m128i x[8];
    __m128i notBit0 = _mm_setzero_si128();
    for (int k = 0; k < 8; ++k) {
      x[k] = _mm_loadu_si128(at + k);
      // Gathers every bit other than bit 0 over the 32 alleles. It stays zero only if each is 0 or
      // 1, since NA, 255 and negative values all have other bits set.
      notBit0 = _mm_or_si128(notBit0, _mm_andnot_si128(one, x[k]));
    }
    __m128i sums[4];
    // The shortcut also needs a limit of 2: with a smaller one an allele of 1 is bad and has to
    // reach the check below.
    if (limit == 2 && NoneBad(notBit0)) {
      // Every allele 0 or 1, the common case: no missing allele to mark or check.
      for (int q = 0; q < 4; ++q)
        sums[q] = _mm_madd_epi16(_mm_packs_epi32(x[2 * q], x[2 * q + 1]), ones);
      // These sums are at most 2, so they need no cap before being narrowed to bytes.
      _mm_storeu_si128(reinterpret_cast<__m128i *>(out + s),
                       _mm_packus_epi16(_mm_packs_epi32(sums[0], sums[1]),
                                        _mm_packs_epi32(sums[2], sums[3])));
      continue;
    }
    for (int q = 0; q < 4; ++q) {
      const __m128i alleles = _mm_packs_epi32(NaAs255(x[2 * q], bad), NaAs255(x[2 * q + 1], bad));
      // An allele is bad if it is above limit - 1 and is not 255. The masks are 16 bits wide here,
      // which the final 32-bit test for zero still sees.
      bad = _mm_or_si128(bad, _mm_andnot_si128(_mm_cmpeq_epi16(alleles, missing),
                                               _mm_cmpgt_epi16(alleles, atLeastLimit)));
      sums[q] = _mm_madd_epi16(alleles, ones);
      // A true comparison is -1, so adding the mask counts downwards. A lane gains at most four
      // per 16 calls, so it cannot overflow for a 32-bit sample count.
      halfLanes = _mm_add_epi32(halfLanes, _mm_and_si128(_mm_cmpgt_epi32(sums[q], halfLow),
                                                         _mm_cmplt_epi32(sums[q], bothMissing)));
    }
    // The cap has to come before the bytes are packed: 255 and 510 must both end as code 3, and
    // saturation alone would leave them at 255.
    const __m128i first = _mm_min_epi16(_mm_packs_epi32(sums[0], sums[1]), three);
    const __m128i second = _mm_min_epi16(_mm_packs_epi32(sums[2], sums[3]), three);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + s), _mm_packus_epi16(first, second));
  }
  // Kept aside rather than returned at once, because the tail still has to be converted and its
  // half calls counted.
  const bool good = NoneBad(bad);
  alignas(16) int32_t lanes[4];
  _mm_store_si128(reinterpret_cast<__m128i *>(lanes), halfLanes);
  // The lanes hold negative counts, so their sum is negated: -1, 0, -2 and 0 give 3. The first
  // operand is widened so that the additions are done in 64 bits.
  halfCalls += uint64_t(-(int64_t(lanes[0]) + lanes[1] + lanes[2] + lanes[3]));
  // The call stands to the left of && so that it runs even when the lanes found a bad value;
  // halfCalls then covers the whole variant in either case.
  return BiallelicCodesOneByOne(in + 2 * uint64_t(s), sampleCount - s, limit, out + s,
                                halfCalls) && good;
}
#else
template <>
bool BiallelicCodes(const int *in, uint32_t sampleCount, uint32_t limit, uint8_t *out,
                    uint64_t &halfCalls) {
  return BiallelicCodesOneByOne(in, sampleCount, limit, out, halfCalls);
}
#endif

// Dosage d as a code: d itself for 0..limit, 3 for NA; bad otherwise.
inline uint8_t DosageCode(int d, uint32_t limit, uint32_t &bad) {
  const uint32_t missing = d == kIntegerNA;
  // The limit is itself allowed, unlike the limit of an allele index: with a limit of 2 the dosage
  // 2 is good, and with a limit of 0 only 0 is. Negative values become huge as unsigned numbers
  // and fail.
  bad |= (missing ^ 1) & (uint32_t(d) > limit);
  // The mask keeps even a bad value within 0 to 3, so 5 is stored as 1; the flag, not the code,
  // tells that it was bad.
  return uint8_t((d & 3) | (missing * kMissingCode));  // NA has its low bits clear
}

inline uint8_t DosageCode(double d, uint32_t limit, uint32_t &bad) {
  const uint32_t missing = d != d;
  // Both comparisons are false for NaN, so the cast below sees 0 instead of a value it cannot
  // represent.
  const uint32_t inRange = (d >= 0.0) & (d <= double(limit));
  const int32_t whole = inRange ? int32_t(d) : 0;
  bad |= (missing ^ 1) & ((inRange & (double(whole) == d)) ^ 1);
  return missing ? kMissingCode : uint8_t(whole);
}

// One variant's codes from a column of dosages; true when every value was good.
template <class Value>
bool DosageColumn(const Value *column, uint32_t sampleCount, uint32_t limit, uint8_t *codes) {
  uint32_t bad = 0;
  for (uint32_t s = 0; s < sampleCount; ++s) codes[s] = DosageCode(column[s], limit, bad);
  return bad == 0;
}

#if defined(__SSE2__)
// Four R integer dosages with NA turned into code 3; bad collects any value other
// than 0, 1, 2 and NA.
inline __m128i DosageLanes(const int *in, int k, __m128i &bad) {
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in) + k);
  const __m128i three = _mm_set1_epi32(kMissingCode);
  const __m128i na = _mm_cmpeq_epi32(x, _mm_set1_epi32(kIntegerNA));
  // The same XOR exchange as in NaAs255, here with the missing code 3 as the result for NA.
  const __m128i code = _mm_xor_si128(x, _mm_and_si128(na, _mm_set1_epi32(kIntegerNA ^ kMissingCode)));
  // A plain 3 in the input fits in two bits and would pass for a missing call, so it is tested for
  // by itself. The test reads x and not code, because in code an NA is 3 as well.
  bad = _mm_or_si128(bad, _mm_or_si128(_mm_andnot_si128(three, code), _mm_cmpeq_epi32(x, three)));
  return code;
}

template <>
bool DosageColumn(const int *column, uint32_t sampleCount, uint32_t limit, uint8_t *codes) {
  uint32_t s = 0;
  uint32_t bad = 0;
  // DosageLanes accepts 0, 1 and 2 whatever the limit is, so a variant without an ALT allele must
  // go through the scalar loop, where a dosage of 1 or 2 is bad.
  if (limit == 2) {
    __m128i badLanes = _mm_setzero_si128();
    for (; sampleCount - s >= 16; s += 16) {
      const int *at = column + s;
      const __m128i first = _mm_packs_epi32(DosageLanes(at, 0, badLanes), DosageLanes(at, 1, badLanes));
      const __m128i second = _mm_packs_epi32(DosageLanes(at, 2, badLanes), DosageLanes(at, 3, badLanes));
      _mm_storeu_si128(reinterpret_cast<__m128i *>(codes + s), _mm_packus_epi16(first, second));
    }
    bad = !NoneBad(badLanes);
  }
  for (; s < sampleCount; ++s) codes[s] = DosageCode(column[s], limit, bad);
  return bad == 0;
}
#endif

// Converts the whole chunk first and looks for the fault only if some value was bad. The output
// has one layout for both inputs: sampleCount codes per variant, starting with variant `first`.
template <class Value>
bool ConvertDosageValues(const Value *input, uint32_t sampleCount, uint64_t variantTotal,
                         bool variantsInRows, uint64_t first, uint32_t count,
                         const int *alleleCounts, uint8_t *out, InputFaultAt &fault) {
  // The two strides place sample s of variant v at v * variantStride + s * sampleStride. With 10
  // variants in rows, sample 3 of variant 2 is at index 32; with variants in columns of 100
  // samples it is at 203.
  const uint64_t sampleStride = variantsInRows ? variantTotal : 1;
  const uint64_t variantStride = variantsInRows ? 1 : sampleCount;
  uint32_t bad = 0;
  if (variantsInRows) {
    // Shifted to the chunk, since the callback receives k counted from `first`.
    const int *chunkCounts = alleleCounts + first;
    ForEachVariantRowValue(input, sampleCount, variantTotal, first, count,
                           [&](Value d, uint32_t k, uint32_t s) {
      // The place in out follows from k and s alone, so the order in which the values are visited
      // does not matter.
      out[uint64_t(k) * sampleCount + s] = DosageCode(d, DosageLimit(chunkCounts[k]), bad);
    });
  } else {
    for (uint32_t k = 0; k < count; ++k) {
      const Value *column = input + (first + k) * variantStride;
      const uint32_t limit = DosageLimit(alleleCounts[first + k]);
      uint8_t *codes = out + uint64_t(k) * sampleCount;
      bad |= !DosageColumn(column, sampleCount, limit, codes);
    }
  }
  if (bad == 0) return true;
  // Searches by variant and then by sample for either layout, so the reported fault does not
  // depend on how the input is stored.
  for (uint32_t k = 0; k < count; ++k) {
    const uint64_t v = first + k;
    const uint32_t limit = DosageLimit(alleleCounts[v]);
    for (uint32_t s = 0; s < sampleCount; ++s) {
      uint32_t one = 0;
      const Value d = input[v * variantStride + s * sampleStride];
      // Only the flag is wanted here; using DosageCode again applies the same rule as the
      // conversion did.
      DosageCode(d, limit, one);
      if (one == 0) continue;
      fault = {InputFault::BadDosage, v, s, AsValue(d), alleleCounts[v]};
      return false;
    }
  }
  return false;  // not reached: some value was bad
}

// Numbers of a column's codes with bit 0, with bit 1 and with both.
struct ColumnTally {
  // Three counters are enough for four codes. Code 1 sets bit 0, code 2 sets bit 1, and code 3
  // sets both and so is counted in all three; FinishTally separates them.
  uint32_t odd = 0, high = 0, both = 0;
};

inline void TallyCode(uint8_t code, ColumnTally &t) {
  t.odd += code & 1u, t.high += (code >> 1) & 1u, t.both += code & (code >> 1) & 1u;
}

// For the codes 0, 1, 1, 2, 3 the counters are odd 3, high 2 and both 1. That gives one 3, two 1s,
// one 2 and, from the five samples, one 0.
void FinishTally(const ColumnTally &t, uint32_t sampleCount, CodeTally &tally) {
  tally.counts[3] = t.both;
  tally.counts[1] = t.odd - t.both;
  tally.counts[2] = t.high - t.both;
  // Code 0 is what remains, so the other three counts must be set first and each sample must have
  // been tallied exactly once.
  tally.counts[0] = sampleCount - tally.counts[1] - tally.counts[2] - tally.counts[3];
}

// One variant's codes from a column of dosages with their tally; true when every
// value was good.
template <class Value>
bool TalliedDosageColumn(const Value *column, uint32_t sampleCount, uint32_t limit,
                         TalliedCodes &out) {
  // The tally is taken from the stored code, so it matches out.codes even for bad values, though
  // neither is usable when false is returned.
  ColumnTally t;
  uint32_t bad = 0;
  for (uint32_t s = 0; s < sampleCount; ++s) {
    out.codes[s] = DosageCode(column[s], limit, bad);
    TallyCode(out.codes[s], t);
  }
  FinishTally(t, sampleCount, out.tally);
  return bad == 0;
}

#if defined(__SSE2__)
// Four double dosages with NaN turned into code 3; bad collects any other value that
// is not 0, 1 or 2 (a value whose truncation does not give it back is not whole).
inline __m128i DosageLanes(const double *in, int k, __m128i &bad) {
  // Handles two doubles and leaves its results in the low two lanes, so that two calls can be
  // joined into one vector of four.
  const auto pair = [&](const double *at, __m128i &missing, __m128i &exactLanes) {
    const __m128d x = _mm_loadu_pd(at);
    // NaN and values too large for an int come out as the smallest int. The comparison back or the
    // range test below then rejects them, unless the lane is missing.
    const __m128i whole = _mm_cvttpd_epi32(x);  // in the low two lanes
    const __m128d exact = _mm_cmpeq_pd(_mm_cvtepi32_pd(whole), x);
    // The 64-bit masks down to the low two 32-bit lanes, beside the values.
    missing = _mm_shuffle_epi32(_mm_castpd_si128(_mm_cmpunord_pd(x, x)), _MM_SHUFFLE(2, 0, 2, 0));
    exactLanes = _mm_shuffle_epi32(_mm_castpd_si128(exact), _MM_SHUFFLE(2, 0, 2, 0));
    return whole;
  };
  __m128i missingA, missingB, exactA, exactB;
  const __m128i a = pair(in + 4 * k, missingA, exactA);
  const __m128i b = pair(in + 4 * k + 2, missingB, exactB);
  // Joins the low halves, so the lanes stay in input order: two values from a, then two from b.
  const __m128i value = _mm_unpacklo_epi64(a, b);
  const __m128i missing = _mm_unpacklo_epi64(missingA, missingB);
  const __m128i exact = _mm_unpacklo_epi64(exactA, exactB);
  const __m128i outside = _mm_or_si128(_mm_cmpgt_epi32(value, _mm_set1_epi32(2)),
                                       _mm_cmplt_epi32(value, _mm_setzero_si128()));
  // A value must be whole and within 0 to 2. Neither test is enough alone: -1 is exact but
  // outside, and 1.5 truncates to 1, which is inside but not exact.
  const __m128i good = _mm_andnot_si128(outside, exact);
  bad = _mm_or_si128(bad, _mm_andnot_si128(_mm_or_si128(good, missing), _mm_set1_epi32(-1)));
  return _mm_or_si128(_mm_andnot_si128(missing, value),
                      _mm_and_si128(missing, _mm_set1_epi32(kMissingCode)));
}

// The column 16 values at a time, their codes counted in byte lanes; the last values
// and columns of a variant without ALT allele go one by one.
template <class Value>
bool TalliedDosageColumnLanes(const Value *column, uint32_t sampleCount, uint32_t limit,
                              TalliedCodes &out) {
  // The counters in t are shared by the lane rounds and the scalar tail, and FinishTally runs once
  // over both.
  ColumnTally t;
  uint32_t s = 0;
  uint32_t bad = 0;
  if (limit == 2) {
    const __m128i ones = _mm_set1_epi8(1), zero = _mm_setzero_si128();
    const auto sumBytes = [&](__m128i v) {
      // Summing absolute differences from zero adds up eight bytes into each 64-bit half; the two
      // halves are then added. The most it can reach is 16 * 255 = 4080.
      const __m128i sums = _mm_sad_epu8(v, zero);
      return uint32_t(_mm_cvtsi128_si32(sums) + _mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
    };
    __m128i badLanes = zero;
    while (sampleCount - s >= 16) {
      // Byte counters hold up to 255: at most 255 runs of 16 per round.
      __m128i odd = zero, high = zero, both = zero;
      for (uint32_t runs = 0; runs < 255 && sampleCount - s >= 16; ++runs, s += 16) {
        const Value *at = column + s;
        const __m128i first = _mm_packs_epi32(DosageLanes(at, 0, badLanes), DosageLanes(at, 1, badLanes));
        const __m128i second = _mm_packs_epi32(DosageLanes(at, 2, badLanes), DosageLanes(at, 3, badLanes));
        const __m128i codes = _mm_packus_epi16(first, second);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out.codes + s), codes);
        const __m128i lo = _mm_and_si128(codes, ones);
        // There is no shift for byte lanes, so 16-bit lanes are shifted. A bit of the upper byte
        // moves into the top of the lower one, and the mask with ones removes it.
        const __m128i hi = _mm_and_si128(_mm_srli_epi16(codes, 1), ones);
        odd = _mm_add_epi8(odd, lo);
        high = _mm_add_epi8(high, hi);
        both = _mm_add_epi8(both, _mm_and_si128(lo, hi));
      }
      // The byte counters are emptied into the 32-bit totals after each round, before another run
      // could make one of them wrap.
      t.odd += sumBytes(odd), t.high += sumBytes(high), t.both += sumBytes(both);
    }
    bad = !NoneBad(badLanes);
  }
  for (; s < sampleCount; ++s) {
    out.codes[s] = DosageCode(column[s], limit, bad);
    TallyCode(out.codes[s], t);
  }
  FinishTally(t, sampleCount, out.tally);
  return bad == 0;
}

template <>
bool TalliedDosageColumn(const int *column, uint32_t sampleCount, uint32_t limit,
                         TalliedCodes &out) {
  return TalliedDosageColumnLanes(column, sampleCount, limit, out);
}

template <>
bool TalliedDosageColumn(const double *column, uint32_t sampleCount, uint32_t limit,
                         TalliedCodes &out) {
  return TalliedDosageColumnLanes(column, sampleCount, limit, out);
}
#endif

// Input has variants in columns here. The fast pass gives codes and tally together; only if it
// fails does the slower conversion of this one variant run, to fill the fault.
template <class Value>
bool ConvertTalliedColumn(const Value *input, uint32_t sampleCount, uint64_t variant,
                          const int *alleleCounts, TalliedCodes &out, InputFaultAt &fault) {
  const Value *column = input + variant * sampleCount;
  if (TalliedDosageColumn(column, sampleCount, DosageLimit(alleleCounts[variant]), out))
    return true;
  // The total of variants is passed as 0 because it is read only for variants in rows. The same
  // bad value is met again, so this returns false.
  return ConvertDosageValues(input, sampleCount, 0, false, variant, 1, alleleCounts, out.codes,
                             fault);
}

// Integer columns of biallelic diploid variants are packed straight into the writer's
// code words, counted as they go; a column with a bad value (to be located), without
// ALT allele or under the haploid rule, and double columns, go through the codes and
// their tally.
template <class Value>
bool PackedColumn(PgenWriter &, const Value *, int, CodeTally &) {
  // Chosen for double columns; false sends them to the codes and their tally. For int columns
  // overload resolution prefers the plain function below.
  return false;
}

bool PackedColumn(PgenWriter &w, const int *column, int alleleCount, CodeTally &tally) {
  // The limit is tested first, so a variant without an ALT allele never touches the code words.
  return DosageLimit(alleleCount) == 2 &&
         words::PackDosages(column, w.sampleCount, w.codeWords.data(), tally.counts);
}

// Writes each variant as soon as it is converted. If false is returned, the variants of this chunk
// before the faulty one have already been written, and the faulty one has not.
template <class Value>
bool WriteColumns(PgenWriter &w, const Value *input, uint64_t first, uint32_t count,
                  const int *alleleCounts, const HaploidRule *rule, InputFaultAt &fault) {
  // The codes go straight into the writer's own; the writer checks its state when the
  // variant is written.
  if (w.genoCodes.size() < w.sampleCount) w.genoCodes.resize(w.sampleCount);
  const uint32_t wordCount = words::WordCount(w.sampleCount);
  // PackedColumn writes through a bare pointer, so the vector must have its full size before the
  // loop.
  if (w.codeWords.size() < wordCount) w.codeWords.resize(wordCount);
  for (uint32_t k = 0; k < count; ++k) {
    const uint64_t v = first + k;
    const HaploidKind kind = rule != nullptr ? rule->Kind(v) : HaploidKind::Diploid;
    // Declared inside the loop so that each variant starts from a fresh tally. The fallback path
    // uses its own, and counts from a failed packing attempt are dropped.
    CodeTally packedTally;
    if (kind == HaploidKind::Diploid &&
        PackedColumn(w, input + v * w.sampleCount, alleleCounts[v], packedTally)) {
      w.WritePackedCodes(alleleCounts[v], packedTally);
      continue;
    }
    // The codes point into the writer's genoCodes, so WriteTalliedCodes gets only the tally and
    // needs no copy.
    TalliedCodes out{w.genoCodes.data(), {}};
    if (!ConvertTalliedColumn(input, w.sampleCount, v, alleleCounts, out, fault)) return false;
    if (kind != HaploidKind::Diploid) {
      const uint32_t changed =
          HaploidDosageCodes(out.codes, w.sampleCount, kind, rule->maleSamples);
      // Each changed call moved from code 1 to code 2, so the tally is adjusted instead of being
      // counted again. With counts 5, 3, 1, 1 and two changes it becomes 5, 1, 3, 1.
      out.tally.counts[1] -= changed;
      out.tally.counts[2] += changed;
    }
    w.WriteTalliedCodes(alleleCounts[v], out.tally);
  }
  return true;
}

inline bool IsMissingIndex(int x) { return x == kIntegerNA || x == 255; }
inline bool IsMissingIndex(double x) { return std::isnan(x) || x == 255; }

// Counts calls in raw R values, before any conversion; values that are neither missing nor valid
// count as present.
template <class Value>
uint64_t HalfCalls(const Value *alleles, uint32_t sampleCount) {
  uint64_t count = 0;
  for (uint32_t s = 0; s < sampleCount; ++s)
    count += IsMissingIndex(alleles[2 * s]) != IsMissingIndex(alleles[2 * s + 1]);
  return count;
}

}  // namespace

bool ConvertDosageColumn(const int *input, uint32_t sampleCount, uint64_t variant,
                         const int *alleleCounts, TalliedCodes &out, InputFaultAt &fault) {
  return ConvertTalliedColumn(input, sampleCount, variant, alleleCounts, out, fault);
}

bool ConvertDosageColumn(const double *input, uint32_t sampleCount, uint64_t variant,
                         const int *alleleCounts, TalliedCodes &out, InputFaultAt &fault) {
  return ConvertTalliedColumn(input, sampleCount, variant, alleleCounts, out, fault);
}

bool WriteDosageColumns(PgenWriter &w, const int *input, uint64_t first, uint32_t count,
                        const int *alleleCounts, const HaploidRule *rule, InputFaultAt &fault) {
  return WriteColumns(w, input, first, count, alleleCounts, rule, fault);
}

bool WriteDosageColumns(PgenWriter &w, const double *input, uint64_t first, uint32_t count,
                        const int *alleleCounts, const HaploidRule *rule, InputFaultAt &fault) {
  return WriteColumns(w, input, first, count, alleleCounts, rule, fault);
}

// Rewrites the bytes in place: a half-missing haploid call takes its present allele twice, while
// half calls of diploid samples stay as they are and are added to the rule's counter. That counter
// is updated even if a heterozygous haploid call then makes this return false.
bool ApplyHaploidRule(uint8_t *alleles, uint32_t sampleCount, uint64_t variant, int alleleCount,
                      HaploidRule &rule, InputFaultAt &fault) {
  const HaploidKind kind = rule.Kind(variant);
  if (kind == HaploidKind::Diploid) {
    rule.halfCallsMissing += CountHalfCalls(alleles, sampleCount);
    return true;
  }
  // One pass without a branch per call; a heterozygous haploid call is located after.
  const uint32_t everyone = kind == HaploidKind::Everyone;
  uint64_t halfCalls = 0;
  uint32_t heterozygous = 0;
  for (uint32_t s = 0; s < sampleCount; ++s) {
    const uint32_t a = alleles[2 * s], b = alleles[2 * s + 1];
    // Only the value 1 puts a sample under the rule; any other value in maleSamples leaves it
    // diploid unless the rule applies to everyone.
    const uint32_t haploid = everyone | uint32_t(rule.maleSamples[s] == 1);
    const uint32_t aMissing = a == kMissingByte, bMissing = b == kMissingByte;
    halfCalls += (haploid ^ 1) & (aMissing ^ bMissing);
    heterozygous |= haploid & (aMissing ^ 1) & (bMissing ^ 1) & uint32_t(a != b);
    // Both writes use the copies a and b, so the first cannot disturb the second: 255 and 1 become
    // 1 and 1. If both alleles are missing, both remain 255.
    alleles[2 * s] = uint8_t(haploid & aMissing ? b : a);
    alleles[2 * s + 1] = uint8_t(haploid & bMissing ? a : b);
  }
  rule.halfCallsMissing += halfCalls;
  if (heterozygous == 0) return true;
  // The pass above has already filled the half-missing haploid calls, whose alleles are now equal,
  // so this finds the same heterozygous calls that set the flag.
  for (uint32_t s = 0; s < sampleCount; ++s) {
    const uint8_t a = alleles[2 * s], b = alleles[2 * s + 1];
    if (!everyone && rule.maleSamples[s] != 1) continue;
    if (a == b || a == kMissingByte || b == kMissingByte) continue;
    fault = {InputFault::HeterozygousHaploid, variant, s, double(a), alleleCount, double(b)};
    return false;
  }
  return true;  // not reached
}

uint64_t CountHalfCalls(const uint8_t *alleles, uint32_t sampleCount) {
  uint64_t count = words::CountHalfMissingRuns(alleles, sampleCount);
  // Starts after the last whole run, which the call above has covered. With 32 calls to a run, 100
  // samples leave 96 to 99 for this loop.
  for (uint32_t s = sampleCount / words::kCodesPerWord * words::kCodesPerWord; s < sampleCount; ++s)
    count += (alleles[2 * s] == kMissingByte) != (alleles[2 * s + 1] == kMissingByte);
  return count;
}

uint64_t CountHalfCalls(const int *alleles, uint32_t sampleCount) {
  return HalfCalls(alleles, sampleCount);
}

uint64_t CountHalfCalls(const double *alleles, uint32_t sampleCount) {
  return HalfCalls(alleles, sampleCount);
}

// Turns the single-dose code 1 into 2 for haploid samples and returns how many codes changed,
// which WriteColumns uses to correct its tally. Codes 0, 2 and 3 are left alone.
uint32_t HaploidDosageCodes(uint8_t *codes, uint32_t sampleCount, HaploidKind kind,
                            const int *maleSamples) {
  if (kind == HaploidKind::Diploid) return 0;
  uint32_t changed = 0;
  // Has its own loop so that maleSamples is not read when the rule covers everyone.
  if (kind == HaploidKind::Everyone) {
    for (uint32_t s = 0; s < sampleCount; ++s) {
      const uint32_t single = codes[s] == 1;
      codes[s] = uint8_t(codes[s] + single);
      changed += single;
    }
    return changed;
  }
  for (uint32_t s = 0; s < sampleCount; ++s) {
    const uint32_t single = uint32_t(codes[s] == 1) & uint32_t(maleSamples[s] == 1);
    codes[s] = uint8_t(codes[s] + single);
    changed += single;
  }
  return changed;
}

bool ConvertAlleleIndices(const int *input, uint32_t sampleCount, uint64_t first, uint32_t count,
                          const int *alleleCounts, uint8_t *out, InputFaultAt &fault) {
  return ConvertAlleles(input, sampleCount, first, count, alleleCounts, out, fault);
}

bool ConvertAlleleIndices(const double *input, uint32_t sampleCount, uint64_t first,
                          uint32_t count, const int *alleleCounts, uint8_t *out,
                          InputFaultAt &fault) {
  return ConvertAlleles(input, sampleCount, first, count, alleleCounts, out, fault);
}

// halfCalls may be null; otherwise the count is added to it, not stored, so a caller can total
// over variants. It is added even when the conversion fails.
bool ConvertBiallelicCalls(const int *input, uint32_t sampleCount, uint64_t variant,
                           const int *alleleCounts, uint8_t *out, InputFaultAt &fault,
                           uint64_t *halfCalls) {
  const int *calls = input + 2 * uint64_t(sampleCount) * variant;
  uint64_t half = 0;
  const bool good =
      BiallelicCodes(calls, sampleCount, AlleleLimit(alleleCounts[variant]), out, half);
  if (halfCalls != nullptr) *halfCalls += half;
  if (good) return true;
  ScanAlleleFault(calls, sampleCount, variant, alleleCounts[variant], fault);
  return false;
}

bool ConvertBiallelicCalls(const double *input, uint32_t sampleCount, uint64_t variant,
                           const int *alleleCounts, uint8_t *out, InputFaultAt &fault,
                           uint64_t *halfCalls) {
  const double *calls = input + 2 * uint64_t(sampleCount) * variant;
  uint64_t half = 0;
  const bool good =
      BiallelicCodes(calls, sampleCount, AlleleLimit(alleleCounts[variant]), out, half);
  if (halfCalls != nullptr) *halfCalls += half;
  if (good) return true;
  ScanAlleleFault(calls, sampleCount, variant, alleleCounts[variant], fault);
  return false;
}

// Returns true when a fault is found, the reverse of the conversions above. The bytes start at
// variant `first`, so they are indexed by k, while alleleCounts is indexed by the absolute variant
// number.
bool FindInvalidAlleleByte(const uint8_t *alleles, uint32_t sampleCount, uint64_t first,
                           uint32_t count, const int *alleleCounts, bool haploid,
                           InputFaultAt &fault) {
  for (uint32_t k = 0; k < count; ++k) {
    const uint64_t v = first + k;
    const uint8_t *calls = alleles + 2 * uint64_t(sampleCount) * k;
    for (uint32_t s = 0; s < sampleCount; ++s) {
      const uint32_t a = calls[2 * s], b = calls[2 * s + 1];
      const bool aMissing = a == kMissingByte, bMissing = b == kMissingByte;
      // Without the haploid rule a half-missing call is missing, whatever its present allele.
      if ((aMissing && bMissing) || (!haploid && (aMissing || bMissing))) continue;
      // Checking the larger allele covers both. Under the haploid rule a half-missing call is
      // judged by its present allele: 255 and 3 with three alleles gives 3, which is reported.
      const uint32_t high = aMissing ? b : bMissing ? a : (a > b ? a : b);
      if (high < uint32_t(alleleCounts[v])) continue;
      fault = {InputFault::NotBelowAlleles, v, s, double(high), alleleCounts[v]};
      return true;
    }
  }
  return false;
}

bool ConvertDosages(const int *input, uint32_t sampleCount, uint64_t variantTotal,
                    bool variantsInRows, uint64_t first, uint32_t count,
                    const int *alleleCounts, uint8_t *out, InputFaultAt &fault) {
  return ConvertDosageValues(input, sampleCount, variantTotal, variantsInRows, first, count,
                             alleleCounts, out, fault);
}

bool ConvertDosages(const double *input, uint32_t sampleCount, uint64_t variantTotal,
                    bool variantsInRows, uint64_t first, uint32_t count,
                    const int *alleleCounts, uint8_t *out, InputFaultAt &fault) {
  return ConvertDosageValues(input, sampleCount, variantTotal, variantsInRows, first, count,
                             alleleCounts, out, fault);
}

// FALSE and NA both become 0, which the block writer treats as unphased.
void ConvertPhaseFlags(const int *input, uint64_t count, uint8_t *out) {
  // NA is the smallest int, so only TRUE (1) is positive.
  for (uint64_t i = 0; i < count; ++i) out[i] = uint8_t(input[i] > 0);
}

}  // namespace korvane
