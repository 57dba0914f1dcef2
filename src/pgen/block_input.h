// Conversion of R's genotype input into what the PGEN writer reads, a chunk of
// variants at a time: allele indices (integer or double, 2 per call) into allele
// bytes, 0/1/2 alternate-allele counts into genotype codes, logical phase flags into
// phase bytes. Plain C++ over the vectors' data pointers; the .Call glue is in
// block_input_r.cpp.
//
// Every converter checks each value as it goes and, on the first bad value, reports
// where it is instead of writing anything wrong: the R layer turns the position into
// a message naming the variant and the sample.
#pragma once

#include <cstdint>

#include "pgen/allele_codes.h"
#include "pgen/pgen_writer.h"

namespace korvane {

// R's integer NA is kIntegerNA (allele_codes.h); double NA and NaN are NaN.
enum class InputFault : int {
  None = 0,
  NotWhole = 1,          // an allele index or dosage that is not a whole number
  Negative = 2,          // an allele index below 0
  AboveLimit = 3,        // an allele index above 254 (other than the missing mark 255)
  NotBelowAlleles = 4,   // an allele index not below the variant's allele count
  BadDosage = 5,         // a dosage other than 0, 1, 2 (0 only for a variant without ALT)
  HeterozygousHaploid = 6,  // two different alleles in a call that the haploid rule makes haploid
  DosageOutOfRange = 7,  // a fractional dosage outside [0, 2]
  DosageNotBiallelic = 8,  // a dosage for a variant with more than two alleles
  HaploidDosage = 9,     // a fractional dosage above 1 (other than 2) in a haploid call
};

// The first bad value met: positions are 0-based within the whole input.
struct InputFaultAt {
  InputFault fault = InputFault::None;
  uint64_t variant = 0;
  uint64_t sample = 0;
  double value = 0;
  int alleleCount = 0;
  double secondValue = 0;  // the other allele of a heterozygous haploid call
};

// Which calls of a variant are haploid (male X outside the pseudo-autosomal regions,
// Y, MT): none, those of the male samples, or every call.
enum class HaploidKind : int { Diploid = 0, Males = 1, Everyone = 2 };

// Per-(sample, variant) haploid rule: a kind per variant of the whole input and, per
// sample, whether it is male (R logicals: only TRUE counts). Calls at diploid
// positions keep the writer's diploid rule, under which a half-missing call is
// missing; halfCallsMissing counts those as the converters meet them.
struct HaploidRule {
  const int *variantKinds = nullptr;  // null: every variant diploid
  const int *maleSamples = nullptr;   // may be null when no variant is of kind Males
  uint64_t halfCallsMissing = 0;

  HaploidKind Kind(uint64_t variant) const {
    return variantKinds == nullptr ? HaploidKind::Diploid : HaploidKind(variantKinds[variant]);
  }
};

// Applies the rule to the 2 * sampleCount allele bytes of variant `variant` in place:
// at a haploid position a half-missing call becomes the homozygous call of its
// present allele, a homozygous call stays, and two different present alleles are a
// fault (false, fault filled; the bytes are then partly rewritten). Half-missing
// calls at the other positions are added to rule.halfCallsMissing.
bool ApplyHaploidRule(uint8_t *alleles, uint32_t sampleCount, uint64_t variant, int alleleCount,
                      HaploidRule &rule, InputFaultAt &fault);

// Number of calls with exactly one missing allele (255) among sampleCount calls.
uint64_t CountHalfCalls(const uint8_t *alleles, uint32_t sampleCount);
// The same over R allele indices (NA, NaN and 255 missing).
uint64_t CountHalfCalls(const int *alleles, uint32_t sampleCount);
uint64_t CountHalfCalls(const double *alleles, uint32_t sampleCount);

// Genotype codes of a variant at its haploid positions: one ALT copy (code 1) is the
// haploid ALT call, stored homozygous (code 2). Returns the number of codes changed.
uint32_t HaploidDosageCodes(uint8_t *codes, uint32_t sampleCount, HaploidKind kind,
                            const int *maleSamples);

// Allele indices of variants [first, first + count) of a 2 x sampleCount x variants
// array, into 2 * sampleCount * count allele bytes at out (255 for NA and 255).
// alleleCounts is indexed by the variant's position in the whole input; a count outside
// 1..255 is left to the writer to refuse. Returns false and fills fault at the first
// bad value; out is then partly written.
bool ConvertAlleleIndices(const int *input, uint32_t sampleCount, uint64_t first, uint32_t count,
                          const int *alleleCounts, uint8_t *out, InputFaultAt &fault);
bool ConvertAlleleIndices(const double *input, uint32_t sampleCount, uint64_t first,
                          uint32_t count, const int *alleleCounts, uint8_t *out,
                          InputFaultAt &fault);

// Allele indices of one biallelic (or single-allele) variant, at position `variant` of
// the input, straight into its sampleCount genotype codes: 3 for a call with a missing
// allele, else the number of allele-1 indices. For blocks without phase and without
// the haploid rule; the caller makes sure the variant's count is 1 or 2. Faults as
// ConvertAlleleIndices. halfCalls (when not null) is raised by the number of calls
// with exactly one missing allele, which are coded missing.
bool ConvertBiallelicCalls(const int *input, uint32_t sampleCount, uint64_t variant,
                           const int *alleleCounts, uint8_t *out, InputFaultAt &fault,
                           uint64_t *halfCalls = nullptr);
bool ConvertBiallelicCalls(const double *input, uint32_t sampleCount, uint64_t variant,
                           const int *alleleCounts, uint8_t *out, InputFaultAt &fault,
                           uint64_t *halfCalls = nullptr);

// Where a block of allele bytes holds an allele index that the writer refuses (the
// first present allele, after the haploid rule, not below the variant's count); false
// when there is none. Used to name the call behind the writer's refusal of raw bytes.
bool FindInvalidAlleleByte(const uint8_t *alleles, uint32_t sampleCount, uint64_t first,
                           uint32_t count, const int *alleleCounts, bool haploid,
                           InputFaultAt &fault);

// Alternate-allele counts of variants [first, first + count) into sampleCount * count
// genotype codes at out (0, 1, 2, and 3 for NA). With variantsInRows the input is a
// variantTotal x sampleCount matrix, otherwise sampleCount x variantTotal (column-major
// both). A variant with one allele allows 0 only; callers refuse more than two.
bool ConvertDosages(const int *input, uint32_t sampleCount, uint64_t variantTotal,
                    bool variantsInRows, uint64_t first, uint32_t count,
                    const int *alleleCounts, uint8_t *out, InputFaultAt &fault);
bool ConvertDosages(const double *input, uint32_t sampleCount, uint64_t variantTotal,
                    bool variantsInRows, uint64_t first, uint32_t count,
                    const int *alleleCounts, uint8_t *out, InputFaultAt &fault);

// Where a converter puts one variant's sampleCount codes, and their counts.
struct TalliedCodes {
  uint8_t *codes;
  CodeTally tally;
};

// Alternate-allele counts of variant `variant` of a sampleCount x variants dosage
// matrix into its codes, counted as they are produced. Faults as ConvertDosages.
bool ConvertDosageColumn(const int *input, uint32_t sampleCount, uint64_t variant,
                         const int *alleleCounts, TalliedCodes &out, InputFaultAt &fault);
bool ConvertDosageColumn(const double *input, uint32_t sampleCount, uint64_t variant,
                         const int *alleleCounts, TalliedCodes &out, InputFaultAt &fault);

// Writes variants [first, first + count) of a w.sampleCount x variants dosage matrix,
// each converted straight into the writer's codes and tally. Returns false and fills
// fault at the first bad value (the variants before it are written); the writer's
// failures are thrown as WriteGenotypeCodes throws them.
// rule (may be null) makes the haploid positions' single ALT copies homozygous.
bool WriteDosageColumns(PgenWriter &w, const int *input, uint64_t first, uint32_t count,
                        const int *alleleCounts, const HaploidRule *rule, InputFaultAt &fault);
bool WriteDosageColumns(PgenWriter &w, const double *input, uint64_t first, uint32_t count,
                        const int *alleleCounts, const HaploidRule *rule, InputFaultAt &fault);

// Fractional ALT dosages (dosage_track.h), for a writer in dosage mode. NA and NaN
// are both a missing dosage, as they are a missing call in the 0/1/2 converters.

// Dosages of variants [first, first + count) into sampleCount units per variant at out
// (kMissingDosageUnits for a missing one); matrix layout as ConvertDosages. A value
// outside [0, 2] is refused (DosageOutOfRange), as is any dosage but 0 of a variant
// without ALT allele (BadDosage) and any present dosage of a variant with more than two
// alleles (DosageNotBiallelic). Returns false and fills fault at the first bad value.
bool ConvertDosageUnits(const double *input, uint32_t sampleCount, uint64_t variantTotal,
                        bool variantsInRows, uint64_t first, uint32_t count,
                        const int *alleleCounts, uint16_t *out, InputFaultAt &fault);

// Writes variants [first, first + count) of a w.sampleCount x variants matrix of
// fractional dosages, each converted into one reused buffer of units and written with
// PgenWriter::WriteDosageUnits. Faults as ConvertDosageUnits (the variants before a bad
// one are written); the writer's failures are thrown.
// rule (may be null) applies ApplyHaploidDosageRule to the haploid positions.
bool WriteDosageUnitColumns(PgenWriter &w, const double *input, uint64_t first, uint32_t count,
                            const int *alleleCounts, const HaploidRule *rule, InputFaultAt &fault);

// The units of variant `variant` at its haploid positions (kind and maleSamples as
// HaploidDosageCodes takes them): a dosage of at most 1 is the haploid ALT dosage,
// stored doubled as the hardcall 1 is stored 2; a dosage of 2 stays; one between 1
// and 2 is refused (HaploidDosage; false, fault filled with the stored value).
bool ApplyHaploidDosageRule(uint16_t *units, uint32_t sampleCount, uint64_t variant,
                            int alleleCount, HaploidKind kind, const int *maleSamples,
                            InputFaultAt &fault);

// Whether any of the count values is a finite number that is not whole (NA, NaN and
// infinities are not).
bool HasFractionalValue(const double *values, uint64_t count);

// Logical phase flags (R's TRUE, FALSE, NA as int) into bytes 1 where TRUE.
void ConvertPhaseFlags(const int *input, uint64_t count, uint8_t *out);

}  // namespace korvane
