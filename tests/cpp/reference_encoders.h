// The writer's classification and track encoders one sample at a time, with plain
// per-sample loops (reference_encoders.cpp, base_diff_reference.cpp): what the
// word-at-a-time loops of src/pgen must match. Built for the tests only.
#pragma once

#include <cstdint>
#include <vector>

#include "pgen/pgen_writer.h"

namespace korvane {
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

// EncodeMainTrackCompact over per-sample loops and the reference's own-codes encoder.
uint8_t EncodeMainTrackCompact(PgenWriter &w);

}  // namespace reference
}  // namespace korvane
