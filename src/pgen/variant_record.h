// Assembly of one variant record in PgenWriter::recordBuf, for the block routine and
// for tests. The writer's own members run the track encoders of track_encoders.h with
// word-at-a-time loops; the `reference` namespace classifies and writes difflists one
// sample at a time and runs the same encoders with plain per-sample loops, against
// which the tests compare the writer's.
#pragma once

#include <cstdint>
#include <vector>

#include "host/failure.h"
#include "pgen/pgen_writer.h"

namespace korvane {

// Allele byte of a missing allele.
constexpr uint8_t kMissingAllele = 255;

// Refusal of a variant that holds an allele index not below its allele count.
constexpr const char *kInvalidAlleleMessage = "Invalid allele index in the genotypes.";

// Thrown for such a variant, with that message: a type of its own, so that a
// caller that can locate the call knows the refusal without reading its text.
class InvalidAlleleIndex : public Failure {
 public:
  InvalidAlleleIndex() : Failure(FailureKind::kInput, kInvalidAlleleMessage) {}
};

// Fills genoCodes, the five lists and, on a phased writer, hetFlags, phasedFlags and
// phaseBits from the 2 * sampleCount allele bytes of one variant. phase (may be null)
// holds sampleCount flags. Throws on an allele index not below alleleCount.
void ClassifyVariant(PgenWriter &w, const uint8_t *alleles, const uint8_t *phase,
                     uint32_t alleleCount, bool haploid);

// Classifies the variant and leaves its whole record in recordBuf; returns its type byte.
uint8_t AssembleVariantRecord(PgenWriter &w, const uint8_t *alleles, const uint8_t *phase,
                              uint32_t alleleCount, bool haploid);

namespace reference {

void ClassifyVariant(PgenWriter &w, const uint8_t *alleles, const uint8_t *phase,
                     uint32_t alleleCount, bool haploid);
uint8_t EncodeMainTrack(PgenWriter &w);
bool AppendMultiallelicTrack(PgenWriter &w, uint32_t alleleCount);
bool AppendPhaseTrack(PgenWriter &w);
void AppendDifflist(std::vector<uint8_t> &out, const uint32_t *ids, const uint8_t *values,
                    uint32_t count, uint32_t width);
uint8_t AssembleVariantRecord(PgenWriter &w, const uint8_t *alleles, const uint8_t *phase,
                              uint32_t alleleCount, bool haploid);

}  // namespace reference
}  // namespace korvane
