// Input conversion for the block writer. Each variant is converted in one branch-free
// pass that also gathers whether any value was bad; only then is the variant scanned
// again, value by value, to find and describe the first bad one.
#include "pgen/block_input.h"

#include <cmath>

namespace korvane {

namespace {

constexpr uint8_t kMissingByte = 255;
constexpr uint8_t kMissingCode = 3;

// Allele indices a variant may hold: below its count, or below 255 when the count is
// out of range (the writer refuses such a variant itself).
uint32_t AlleleLimit(int alleleCount) {
  return alleleCount >= 1 && alleleCount <= 255 ? uint32_t(alleleCount) : 255u;
}

// Largest dosage of a variant: 0 without an ALT allele, else 2.
uint32_t DosageLimit(int alleleCount) { return alleleCount == 1 ? 0u : 2u; }

// Returns the fault of one allele index, None for a good one or a missing mark.
InputFault AlleleIndexFault(double x, uint32_t limit) {
  if (std::isnan(x) || x == 255) return InputFault::None;
  if (std::isfinite(x) && x != std::floor(x)) return InputFault::NotWhole;
  if (x < 0) return InputFault::Negative;
  if (x > 254) return InputFault::AboveLimit;
  if (x >= limit) return InputFault::NotBelowAlleles;
  return InputFault::None;
}

double AsValue(int x) { return x == kIntegerNA ? NAN : double(x); }
double AsValue(double x) { return x; }

template <class Value>
bool ScanAlleleFault(const Value *alleles, uint32_t sampleCount, uint64_t variant,
                     int alleleCount, InputFaultAt &fault) {
  const uint32_t limit = AlleleLimit(alleleCount);
  for (uint64_t i = 0; i < 2 * uint64_t(sampleCount); ++i) {
    const double x = AsValue(alleles[i]);
    const InputFault found = AlleleIndexFault(x, limit);
    if (found == InputFault::None) continue;
    fault = {found, variant, i / 2, x, alleleCount};
    return true;
  }
  return false;
}

// One variant's allele bytes; true when every value was good.
bool AlleleBytes(const int *in, uint64_t n, uint32_t limit, uint8_t *out) {
  uint32_t bad = 0;
  for (uint64_t i = 0; i < n; ++i) {
    const int x = in[i];
    const uint32_t missing = (x == kIntegerNA) | (x == 255);
    const uint32_t u = uint32_t(x);  // negative values become huge
    bad |= (missing ^ 1) & (u >= limit);
    out[i] = missing ? kMissingByte : uint8_t(u);
  }
  return bad == 0;
}

bool AlleleBytes(const double *in, uint64_t n, uint32_t limit, uint8_t *out) {
  const double top = double(limit);
  uint32_t bad = 0;
  for (uint64_t i = 0; i < n; ++i) {
    const double x = in[i];
    const uint32_t missing = (x != x) | (x == 255.0);
    const uint32_t inRange = (x >= 0.0) & (x < top);
    const int32_t whole = inRange ? int32_t(x) : 0;
    bad |= (missing ^ 1) & ((inRange & (double(whole) == x)) ^ 1);
    out[i] = missing ? kMissingByte : uint8_t(whole);
  }
  return bad == 0;
}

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

// Dosage d as a code: d itself for 0..limit, 3 for NA; bad otherwise.
inline uint8_t DosageCode(int d, uint32_t limit, uint32_t &bad) {
  const uint32_t missing = d == kIntegerNA;
  bad |= (missing ^ 1) & (uint32_t(d) > limit);
  return missing ? kMissingCode : uint8_t(d & 3);
}

inline uint8_t DosageCode(double d, uint32_t limit, uint32_t &bad) {
  const uint32_t missing = d != d;
  const uint32_t inRange = (d >= 0.0) & (d <= double(limit));
  const int32_t whole = inRange ? int32_t(d) : 0;
  bad |= (missing ^ 1) & ((inRange & (double(whole) == d)) ^ 1);
  return missing ? kMissingCode : uint8_t(whole);
}

template <class Value>
bool ConvertDosageValues(const Value *input, uint32_t sampleCount, uint64_t variantTotal,
                         bool variantsInRows, uint64_t first, uint32_t count,
                         const int *alleleCounts, uint8_t *out, InputFaultAt &fault) {
  const uint64_t sampleStride = variantsInRows ? variantTotal : 1;
  const uint64_t variantStride = variantsInRows ? 1 : sampleCount;
  uint32_t bad = 0;
  if (variantsInRows) {
    // Sample after sample, so that the variants of the chunk are read side by side.
    for (uint32_t s = 0; s < sampleCount; ++s) {
      const Value *row = input + s * sampleStride + first;
      for (uint32_t k = 0; k < count; ++k)
        out[uint64_t(k) * sampleCount + s] =
            DosageCode(row[k], DosageLimit(alleleCounts[first + k]), bad);
    }
  } else {
    for (uint32_t k = 0; k < count; ++k) {
      const Value *column = input + (first + k) * variantStride;
      const uint32_t limit = DosageLimit(alleleCounts[first + k]);
      uint8_t *codes = out + uint64_t(k) * sampleCount;
      for (uint32_t s = 0; s < sampleCount; ++s) codes[s] = DosageCode(column[s], limit, bad);
    }
  }
  if (bad == 0) return true;
  for (uint32_t k = 0; k < count; ++k) {
    const uint64_t v = first + k;
    const uint32_t limit = DosageLimit(alleleCounts[v]);
    for (uint32_t s = 0; s < sampleCount; ++s) {
      uint32_t one = 0;
      const Value d = input[v * variantStride + s * sampleStride];
      DosageCode(d, limit, one);
      if (one == 0) continue;
      fault = {InputFault::BadDosage, v, s, AsValue(d), alleleCounts[v]};
      return false;
    }
  }
  return false;  // not reached: some value was bad
}

}  // namespace

bool ConvertAlleleIndices(const int *input, uint32_t sampleCount, uint64_t first, uint32_t count,
                          const int *alleleCounts, uint8_t *out, InputFaultAt &fault) {
  return ConvertAlleles(input, sampleCount, first, count, alleleCounts, out, fault);
}

bool ConvertAlleleIndices(const double *input, uint32_t sampleCount, uint64_t first,
                          uint32_t count, const int *alleleCounts, uint8_t *out,
                          InputFaultAt &fault) {
  return ConvertAlleles(input, sampleCount, first, count, alleleCounts, out, fault);
}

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

void ConvertPhaseFlags(const int *input, uint64_t count, uint8_t *out) {
  // NA is the smallest int, so only TRUE (1) is positive.
  for (uint64_t i = 0; i < count; ++i) out[i] = uint8_t(input[i] > 0);
}

void AlleleBytesFromPlanes(const int *values, uint32_t slotCount, const int *planes,
                           const int *alleleCounts, uint32_t count, uint8_t *out) {
  for (uint32_t v = 0; v < count; ++v) {
    const uint32_t planeCount = planes[v] > 0 ? uint32_t(planes[v]) : 0;
    const uint32_t limit = AlleleLimit(alleleCounts[v]);
    uint8_t *bytes = out + uint64_t(v) * slotCount;
    for (uint32_t i = 0; i < slotCount; ++i) {
      uint32_t index = uint32_t(values[i]) & 3;
      for (uint32_t p = 1; p < planeCount; ++p) {
        const uint32_t bits = uint32_t(values[uint64_t(p) * slotCount + i]) & 3;
        // Indices stay below 255, so from the fifth plane on any set bit means missing.
        index |= p < 4 ? bits << (2 * p) : uint32_t(bits != 0) << 8;
      }
      bytes[i] = index < limit ? uint8_t(index) : kMissingByte;
    }
    values += uint64_t(planeCount) * slotCount;
  }
}

void GenotypeCodesFromPlane(const int *values, uint32_t slotCount, int alleleCount,
                            uint8_t *out) {
  const uint32_t limit = AlleleLimit(alleleCount);
  for (uint32_t s = 0; s < slotCount / 2; ++s) {
    const uint32_t a = uint32_t(values[2 * s]) & 3, b = uint32_t(values[2 * s + 1]) & 3;
    const uint32_t missing = (a >= limit) | (b >= limit);
    out[s] = missing ? kMissingCode : uint8_t(a + b);
  }
}

}  // namespace korvane
