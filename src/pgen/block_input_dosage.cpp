// Input conversion of fractional ALT dosages for the block writer: doubles into units
// of 1/16384, a variant (or a chunk of variants) at a time. As in the other converters
// a variant is converted in one branch-free pass that only gathers whether a value was
// bad; the first bad one is then looked for value by value.
#include <cmath>

#include "pgen/block_input.h"
#include "pgen/dosage_track.h"
#include "pgen/variant_rows.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace korvane {

namespace {

// Units of one dosage, kMissingDosageUnits for NA and NaN; bad collects values outside
// [0, 2] (infinities included).
inline uint16_t UnitsOf(double x, uint32_t &bad) {
  const uint32_t missing = x != x;
  const uint32_t inRange = (x >= 0.0) & (x <= 2.0);
  bad |= (missing | inRange) ^ 1;
  return missing ? kMissingDosageUnits : DosageUnits(inRange ? x : 0.0);
}

// One variant's units from a column of dosages; bad collects values outside [0, 2].
void ColumnUnits(const double *column, uint32_t sampleCount, uint16_t *units, uint32_t &bad) {
  uint32_t s = 0;
#if defined(__SSE2__)
  // Two doubles per lane pair, 8 values per store. Units are at most 32768, which a
  // signed 16-bit pack cannot hold: the lanes are packed less 32768 and shifted back.
  const __m128d zero = _mm_setzero_pd(), two = _mm_set1_pd(2.0);
  const __m128d scale = _mm_set1_pd(double(kDosageUnitsPerAllele)), half = _mm_set1_pd(0.5);
  const __m128i shift = _mm_set1_epi32(32768);
  const __m128i missingLane = _mm_set1_epi32(int(kMissingDosageUnits) - 32768);
  __m128d badLanes = _mm_setzero_pd();
  const auto four = [&](const double *at) {
    __m128i lanes[2];
    for (int h = 0; h < 2; ++h) {
      const __m128d x = _mm_loadu_pd(at + 2 * h);
      const __m128d missing = _mm_cmpunord_pd(x, x);
      const __m128d inRange = _mm_and_pd(_mm_cmpge_pd(x, zero), _mm_cmple_pd(x, two));
      badLanes = _mm_or_pd(badLanes, _mm_andnot_pd(_mm_or_pd(missing, inRange), _mm_cmpeq_pd(zero, zero)));
      const __m128d scaled = _mm_and_pd(inRange, _mm_add_pd(_mm_mul_pd(x, scale), half));
      const __m128i whole = _mm_sub_epi32(_mm_cvttpd_epi32(scaled), shift);  // low two lanes
      const __m128i mask = _mm_shuffle_epi32(_mm_castpd_si128(missing), _MM_SHUFFLE(2, 0, 2, 0));
      lanes[h] = _mm_or_si128(_mm_andnot_si128(mask, whole), _mm_and_si128(mask, missingLane));
    }
    return _mm_unpacklo_epi64(lanes[0], lanes[1]);
  };
  for (; sampleCount - s >= 8; s += 8) {
    const __m128i packed = _mm_packs_epi32(four(column + s), four(column + s + 4));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(units + s),
                     _mm_xor_si128(packed, _mm_set1_epi16(int16_t(0x8000))));
  }
  bad |= uint32_t(_mm_movemask_pd(badLanes));
#endif
  for (; s < sampleCount; ++s) units[s] = UnitsOf(column[s], bad);
}

// What a variant of alleleCount alleles refuses of a present dosage with these units.
inline InputFault AlleleFault(uint32_t units, int alleleCount) {
  if (units == kMissingDosageUnits) return InputFault::None;
  if (alleleCount == 1) return units == 0 ? InputFault::None : InputFault::BadDosage;
  // A count outside 1..255 is left to the writer to refuse.
  if (alleleCount > 2 && alleleCount <= 255) return InputFault::DosageNotBiallelic;
  return InputFault::None;
}

// Whether any unit of a variant that is not biallelic is refused by its allele count.
bool AlleleCountRefuses(const uint16_t *units, uint32_t sampleCount, int alleleCount) {
  if (alleleCount == 2) return false;
  for (uint32_t s = 0; s < sampleCount; ++s)
    if (AlleleFault(units[s], alleleCount) != InputFault::None) return true;
  return false;
}

// The first bad value of variants [first, first + count) in variant, then sample order.
void FindDosageFault(const double *input, uint32_t sampleCount, uint64_t variantStride,
                     uint64_t sampleStride, uint64_t first, uint32_t count,
                     const int *alleleCounts, InputFaultAt &fault) {
  for (uint64_t v = first; v < first + count; ++v) {
    for (uint32_t s = 0; s < sampleCount; ++s) {
      const double x = input[v * variantStride + s * sampleStride];
      uint32_t bad = 0;
      const uint16_t units = UnitsOf(x, bad);
      const InputFault found = bad ? InputFault::DosageOutOfRange : AlleleFault(units, alleleCounts[v]);
      if (found == InputFault::None) continue;
      fault = {found, v, s, x, alleleCounts[v]};
      return;
    }
  }
}

}  // namespace

bool ConvertDosageUnits(const double *input, uint32_t sampleCount, uint64_t variantTotal,
                        bool variantsInRows, uint64_t first, uint32_t count,
                        const int *alleleCounts, uint16_t *out, InputFaultAt &fault) {
  const uint64_t sampleStride = variantsInRows ? variantTotal : 1;
  const uint64_t variantStride = variantsInRows ? 1 : sampleCount;
  uint32_t bad = 0;
  if (variantsInRows) {
    ForEachVariantRowValue(input, sampleCount, variantTotal, first, count,
                           [&](double x, uint32_t k, uint32_t s) {
      out[uint64_t(k) * sampleCount + s] = UnitsOf(x, bad);
    });
  } else {
    for (uint32_t k = 0; k < count; ++k) {
      ColumnUnits(input + (first + k) * variantStride, sampleCount, out + uint64_t(k) * sampleCount,
                  bad);
    }
  }
  for (uint32_t k = 0; k < count && bad == 0; ++k)
    bad |= AlleleCountRefuses(out + uint64_t(k) * sampleCount, sampleCount, alleleCounts[first + k]);
  if (bad == 0) return true;
  FindDosageFault(input, sampleCount, variantStride, sampleStride, first, count, alleleCounts, fault);
  return false;
}

bool ApplyHaploidDosageRule(uint16_t *units, uint32_t sampleCount, uint64_t variant,
                            int alleleCount, HaploidKind kind, const int *maleSamples,
                            InputFaultAt &fault) {
  if (kind == HaploidKind::Diploid) return true;
  for (uint32_t s = 0; s < sampleCount; ++s) {
    if (kind == HaploidKind::Males && maleSamples[s] != 1) continue;
    const uint32_t u = units[s];
    if (u == kMissingDosageUnits || u == 2 * kDosageUnitsPerAllele) continue;
    if (u > kDosageUnitsPerAllele) {
      fault = {InputFault::HaploidDosage, variant, s, double(u) / kDosageUnitsPerAllele,
               alleleCount};
      return false;
    }
    units[s] = static_cast<uint16_t>(2 * u);
  }
  return true;
}

bool WriteDosageUnitColumns(PgenWriter &w, const double *input, uint64_t first, uint32_t count,
                            const int *alleleCounts, const HaploidRule *rule, InputFaultAt &fault) {
  if (w.dosageUnits.size() < w.sampleCount) w.dosageUnits.resize(w.sampleCount);
  for (uint32_t k = 0; k < count; ++k) {
    const uint64_t v = first + k;
    if (!ConvertDosageUnits(input, w.sampleCount, 0, false, v, 1, alleleCounts,
                            w.dosageUnits.data(), fault))
      return false;
    if (rule != nullptr &&
        !ApplyHaploidDosageRule(w.dosageUnits.data(), w.sampleCount, v, alleleCounts[v],
                                rule->Kind(v), rule->maleSamples, fault))
      return false;
    w.WriteDosageUnits(w.dosageUnits.data(), alleleCounts[v]);
  }
  return true;
}

bool HasFractionalValue(const double *values, uint64_t count) {
  // Whole numbers beyond the int range are no dosage either way: only the values a
  // 32-bit conversion can hold are looked at, a run at a time so the loop vectorises.
  constexpr double kIntRange = 2147483647.0;
  constexpr uint64_t kRun = 4096;
  for (uint64_t start = 0; start < count; start += kRun) {
    const uint64_t end = count - start < kRun ? count : start + kRun;
    uint32_t fractional = 0;
    for (uint64_t i = start; i < end; ++i) {
      const double x = values[i];
      const bool inRange = (x > -kIntRange) & (x < kIntRange);
      fractional |= inRange & (double(int32_t(inRange ? x : 0.0)) != x);
    }
    if (fractional != 0) return true;
  }
  return false;
}

}  // namespace korvane
