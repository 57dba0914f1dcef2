// .Call glue of the R layer's writer helpers: a block of an allele-index array or of a
// dosage matrix (0/1/2, or fractional dosages on a writer in dosage mode) is converted
// natively, a variant (or, for a
// dosage matrix with variants in rows, a chunk of variants) at a time into one reused
// buffer or straight into the writer's codes, and written. The R vectors are read in
// place, at an offset of whole variants, so the R layer never slices or copies them.
//
// A bad input value is not an R error here: the routine returns where it is
// (fault kind, 1-based variant and sample, value, allele count) and the R layer,
// which knows the IDs, words the message. The writer's own failures are raised with
// their fixed messages once everything of the call has been released.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "host/boundary.h"
#include "host/routines.h"
#include "pgen/allele_codes.h"
#include "pgen/block_input.h"
#include "pgen/dosage_track.h"
#include "pgen/writer_handle_r.h"
#include "pgen/pgen_writer.h"
#include "pgen/variant_record.h"

using korvane::InputFaultAt;
using korvane::PgenWriter;

namespace {

// Variants of a dosage matrix with variants in rows converted together, so that each
// cache line read from a sample's column is used whole.
constexpr uint32_t kRowChunkVariants = 256;

// Offsets and counts arrive as doubles; above 2^53 they are no longer exact.
constexpr double kLargestExactCount = 9007199254740992.0;

uint64_t CountArgument(SEXP x, const char *what) {
  if (!Rf_isNumeric(x) || XLENGTH(x) != 1) korvane::FailInput("'%s' should be a single count.", what);
  const double value = Rf_asReal(x);
  if (!(value >= 0 && value <= kLargestExactCount) || value != std::floor(value))
    korvane::FailInput("'%s' should be a single count.", what);
  return uint64_t(value);
}

// The variants [first, first + count) must lie within the input and the allele counts;
// compared without computing first + count, which could wrap.
void CheckRange(uint64_t first, uint64_t count, uint64_t variantTotal, SEXP alleleCounts) {
  if (TYPEOF(alleleCounts) != INTSXP)
    korvane::FailInput("The number of alleles should be an integer vector.");
  const uint64_t countTotal = uint64_t(XLENGTH(alleleCounts));
  if (first > variantTotal || count > variantTotal - first || first > countTotal ||
      count > countTotal - first || count > UINT32_MAX)
    korvane::FailInput("The variants of the block lie outside the genotype array.");
}

// R's answer: fault kind (0 for none), 1-based variant and sample, value, allele count,
// the other allele of a heterozygous haploid call, and the number of half-missing
// calls written as missing.
SEXP BlockResult(const InputFaultAt &fault, uint64_t halfCallsMissing) {
  SEXP result = Rf_allocVector(REALSXP, 7);
  double *out = REAL(result);
  const bool bad = fault.fault != korvane::InputFault::None;
  out[0] = double(int(fault.fault));
  out[1] = bad ? double(fault.variant + 1) : 0;
  out[2] = bad ? double(fault.sample + 1) : 0;
  out[3] = fault.value;  // NaN stays NaN, shown as NA/NaN by R
  out[4] = double(fault.alleleCount);
  out[5] = fault.secondValue;
  out[6] = double(halfCallsMissing);
  return result;
}

// The haploid rule: NULL, or a list of an integer kind per variant of the input
// (0 diploid, 1 haploid for males, 2 haploid for everyone) and a logical per sample,
// TRUE for a male.
korvane::HaploidRule RuleArgument(SEXP rule, uint64_t variantTotal, uint32_t sampleCount,
                                  uint64_t first, uint64_t count) {
  korvane::HaploidRule parsed;
  if (Rf_isNull(rule)) return parsed;
  if (TYPEOF(rule) != VECSXP || XLENGTH(rule) != 2) korvane::FailInput("Invalid haploid rule.");
  SEXP kinds = VECTOR_ELT(rule, 0), males = VECTOR_ELT(rule, 1);
  if (TYPEOF(kinds) != INTSXP || uint64_t(XLENGTH(kinds)) != variantTotal ||
      TYPEOF(males) != LGLSXP || uint64_t(XLENGTH(males)) != sampleCount)
    korvane::FailInput("Invalid haploid rule.");
  const int *k = INTEGER(kinds);
  for (uint64_t v = first; v < first + count; ++v)
    if (k[v] < 0 || k[v] > 2) korvane::FailInput("Invalid haploid rule.");
  parsed.variantKinds = k;
  parsed.maleSamples = LOGICAL(males);
  return parsed;
}

// Phase flags of the whole input as raw bytes or R logicals (one of them, or neither).
struct PhaseInput {
  const uint8_t *bytes = nullptr;
  const int *logicals = nullptr;
};

// The phase flags of variant v as bytes (null without phase); logicals are converted
// into buffer, sampleCount bytes.
const uint8_t *PhaseFlags(const PgenWriter &w, PhaseInput phase, uint64_t v,
                          std::vector<uint8_t> &buffer) {
  if (phase.bytes != nullptr) return phase.bytes + v * w.sampleCount;
  if (phase.logicals == nullptr) return nullptr;
  korvane::ConvertPhaseFlags(phase.logicals + v * w.sampleCount, w.sampleCount, buffer.data());
  return buffer.data();
}

// A biallelic variant without phase or haploid position is converted straight into
// its genotype codes; any other goes through allele bytes (and phase bytes), the
// haploid rule and the writer's classification. With `haploid` every half-missing
// call is haploid; otherwise those at diploid positions are counted in the rule.
template <class Value>
void WriteAlleleVariants(PgenWriter &w, const Value *input, uint64_t first, uint32_t count,
                         const int *alleleCounts, PhaseInput phase, bool haploid,
                         korvane::HaploidRule &rule, InputFaultAt &fault) {
  const uint64_t stride = 2 * uint64_t(w.sampleCount);
  std::vector<uint8_t> buffer(stride);
  std::vector<uint8_t> phaseBytes(phase.logicals != nullptr ? w.sampleCount : 0);
  const bool asCodes = phase.bytes == nullptr && phase.logicals == nullptr && !haploid;
  for (uint32_t k = 0; k < count; ++k) {
    const uint64_t v = first + k;
    if (asCodes && (alleleCounts[v] == 1 || alleleCounts[v] == 2) &&
        rule.Kind(v) == korvane::HaploidKind::Diploid) {
      if (!korvane::ConvertBiallelicCalls(input, w.sampleCount, v, alleleCounts, buffer.data(),
                                          fault, &rule.halfCallsMissing))
        return;
      w.WriteGenotypeCodes(buffer.data(), alleleCounts + v, 1);
      continue;
    }
    if (!korvane::ConvertAlleleIndices(input, w.sampleCount, v, 1, alleleCounts, buffer.data(),
                                       fault))
      return;
    if (!haploid &&
        !korvane::ApplyHaploidRule(buffer.data(), w.sampleCount, v, alleleCounts[v], rule, fault))
      return;
    w.WriteBlock(buffer.data(), PhaseFlags(w, phase, v, phaseBytes), alleleCounts + v, 1,
                 haploid);
  }
}

// Raw allele bytes go to the writer as they are, or through a copy where the haploid
// rule rewrites them; a call the writer refuses is located, so that the R layer can
// name it.
void WriteRawVariants(PgenWriter &w, const uint8_t *input, uint64_t first, uint32_t count,
                      const int *alleleCounts, PhaseInput phase, bool haploid,
                      korvane::HaploidRule &rule, InputFaultAt &fault) {
  const uint64_t stride = 2 * uint64_t(w.sampleCount);
  std::vector<uint8_t> phaseBytes(phase.logicals != nullptr ? w.sampleCount : 0);
  std::vector<uint8_t> rewritten(rule.variantKinds != nullptr ? stride : 0);
  for (uint32_t k = 0; k < count; ++k) {
    const uint64_t v = first + k;
    const uint8_t *flags = PhaseFlags(w, phase, v, phaseBytes);
    const uint8_t *alleles = input + v * stride;
    if (!haploid && rule.Kind(v) != korvane::HaploidKind::Diploid) {
      std::memcpy(rewritten.data(), alleles, stride);
      if (!korvane::ApplyHaploidRule(rewritten.data(), w.sampleCount, v, alleleCounts[v], rule,
                                     fault))
        return;
      alleles = rewritten.data();
    } else if (!haploid) {
      rule.halfCallsMissing += korvane::CountHalfCalls(alleles, w.sampleCount);
    }
    try {
      w.WriteBlock(alleles, flags, alleleCounts + v, 1, haploid);
    } catch (const korvane::InvalidAlleleIndex &) {
      if (!korvane::FindInvalidAlleleByte(alleles, w.sampleCount, v, 1, alleleCounts, haploid,
                                          fault))
        throw;
      return;
    }
  }
}

}  // namespace

extern "C" SEXP korvane_write_allele_block(SEXP writer, SEXP genotype, SEXP firstVariant,
                                           SEXP variantCount, SEXP alleleCounts, SEXP phase,
                                           SEXP haploid, SEXP haploidRule) {
  return korvane::Guarded([&] {
    PgenWriter &w = korvane::OpenWriterOrError(writer);
    const int type = TYPEOF(genotype);
    if (type != RAWSXP && type != INTSXP && type != LGLSXP && type != REALSXP)
      korvane::FailInput("'genotype' should be an integer, double or raw array of allele indices.");
    const uint64_t first = CountArgument(firstVariant, "first");
    const uint64_t count = CountArgument(variantCount, "count");
    const uint64_t stride = 2 * uint64_t(w.sampleCount);
    if (uint64_t(XLENGTH(genotype)) % stride != 0)
      korvane::FailInput("Invalid dimension of the genotype array.");
    const uint64_t variantTotal = uint64_t(XLENGTH(genotype)) / stride;
    CheckRange(first, count, variantTotal, alleleCounts);
    const int phaseType = TYPEOF(phase);
    if (phaseType != NILSXP && phaseType != RAWSXP && phaseType != LGLSXP)
      korvane::FailInput("'phase' should be a logical or raw matrix.");
    if (phaseType != NILSXP && uint64_t(XLENGTH(phase)) != variantTotal * w.sampleCount)
      korvane::FailInput("Invalid dimension of the phase array.");
    const bool isHaploid = Rf_asLogical(haploid) == 1;
    korvane::HaploidRule rule =
        RuleArgument(haploidRule, variantTotal, w.sampleCount, first, count);
    const int *counts = INTEGER(alleleCounts);
    const uint8_t *rawPhase = phaseType == RAWSXP ? RAW(phase) : nullptr;
    const int *logicalPhase = phaseType == LGLSXP ? LOGICAL(phase) : nullptr;

    InputFaultAt fault;
    [&] {
      if (count == 0) return w.WriteBlock(nullptr, nullptr, counts, 0, false);  // its checks only
      PhaseInput phaseInput{rawPhase, logicalPhase};
      if (type == INTSXP || type == LGLSXP) {
        WriteAlleleVariants(w, type == INTSXP ? INTEGER(genotype) : LOGICAL(genotype), first,
                            uint32_t(count), counts, phaseInput, isHaploid, rule, fault);
      } else if (type == REALSXP) {
        WriteAlleleVariants(w, REAL(genotype), first, uint32_t(count), counts, phaseInput,
                            isHaploid, rule, fault);
      } else {
        WriteRawVariants(w, RAW(genotype), first, uint32_t(count), counts, phaseInput, isHaploid,
                         rule, fault);
      }
    }();
    return BlockResult(fault, rule.halfCallsMissing);
  });
}

extern "C" SEXP korvane_write_dosage_block(SEXP writer, SEXP dosage, SEXP variantsInRows,
                                           SEXP firstVariant, SEXP variantCount,
                                           SEXP alleleCounts, SEXP haploidRule) {
  return korvane::Guarded([&] {
    PgenWriter &w = korvane::OpenWriterOrError(writer);
    const int type = TYPEOF(dosage);
    // A logical matrix is no dosage matrix: TRUE and FALSE are not allele counts.
    if (type != INTSXP && type != REALSXP)
      korvane::FailInput("'dosage' should be an integer or double matrix of 0, 1, 2 and NA.");
    const uint64_t first = CountArgument(firstVariant, "first");
    const uint64_t count = CountArgument(variantCount, "count");
    if (uint64_t(XLENGTH(dosage)) % w.sampleCount != 0)
      korvane::FailInput("Invalid dimension of the genotype array.");
    const uint64_t variantTotal = uint64_t(XLENGTH(dosage)) / w.sampleCount;
    CheckRange(first, count, variantTotal, alleleCounts);
    const bool inRows = Rf_asLogical(variantsInRows) == 1;
    const korvane::HaploidRule rule =
        RuleArgument(haploidRule, variantTotal, w.sampleCount, first, count);
    const int *counts = INTEGER(alleleCounts);
    const int *integers = type == INTSXP ? INTEGER(dosage) : nullptr;
    const double *doubles = type == REALSXP ? REAL(dosage) : nullptr;
    // A writer in dosage mode takes doubles as fractional dosages; without it, as 0/1/2.
    const bool fractional = doubles != nullptr && w.dosage;

    InputFaultAt fault;
    [&] {
      if (count == 0) return w.WriteBlock(nullptr, nullptr, counts, 0, false);  // its checks only
      if (!inRows) {
        // A column is converted straight into the writer's codes (or units), counted on the way.
        if (fractional)
          korvane::WriteDosageUnitColumns(w, doubles, first, uint32_t(count), counts, &rule, fault);
        else if (integers != nullptr)
          korvane::WriteDosageColumns(w, integers, first, uint32_t(count), counts, &rule, fault);
        else
          korvane::WriteDosageColumns(w, doubles, first, uint32_t(count), counts, &rule, fault);
        return;
      }
      const uint32_t chunk = uint32_t(std::min<uint64_t>(count, kRowChunkVariants));
      const uint64_t chunkValues = uint64_t(chunk) * w.sampleCount;
      std::vector<uint8_t> codes(fractional ? 0 : chunkValues);
      std::vector<uint16_t> units(fractional ? chunkValues : 0);
      for (uint64_t done = 0; done < count; done += chunk) {
        const uint32_t n = uint32_t(std::min<uint64_t>(chunk, count - done));
        const uint64_t at = first + done;
        if (fractional) {
          if (!korvane::ConvertDosageUnits(doubles, w.sampleCount, variantTotal, inRows, at, n,
                                           counts, units.data(), fault))
            return;
          for (uint32_t k = 0; k < n; ++k) {
            uint16_t *variantUnits = units.data() + uint64_t(k) * w.sampleCount;
            if (!korvane::ApplyHaploidDosageRule(variantUnits, w.sampleCount, at + k,
                                                 counts[at + k], rule.Kind(at + k),
                                                 rule.maleSamples, fault))
              return;
            w.WriteDosageUnits(variantUnits, counts[at + k]);
          }
          continue;
        }
        const bool good =
            integers != nullptr
                ? korvane::ConvertDosages(integers, w.sampleCount, variantTotal, inRows, at, n,
                                          counts, codes.data(), fault)
                : korvane::ConvertDosages(doubles, w.sampleCount, variantTotal, inRows, at, n,
                                          counts, codes.data(), fault);
        if (!good) return;
        for (uint32_t k = 0; k < n; ++k) {
          const korvane::HaploidKind kind = rule.Kind(at + k);
          if (kind != korvane::HaploidKind::Diploid)
            korvane::HaploidDosageCodes(codes.data() + uint64_t(k) * w.sampleCount, w.sampleCount,
                                        kind, rule.maleSamples);
        }
        w.WriteGenotypeCodes(codes.data(), counts + at, n);
      }
    }();
    return BlockResult(fault, 0);
  });
}
