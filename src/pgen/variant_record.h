// Assembly of one variant record in PgenWriter::recordBuf, for the block routine and
// for tests. The writer's own members run the track encoders of track_encoders.h with
// word-at-a-time loops; the tests compare them with the plain per-sample loops of
// tests/cpp/reference_encoders.h.
#pragma once

#include <cstdint>
#include <vector>

#include "host/failure.h"
#include "pgen/allele_codes.h"
#include "pgen/pgen_writer.h"

namespace korvane {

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

}  // namespace korvane
