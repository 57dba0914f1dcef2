// Dosage track of a PGEN variant record: fractional ALT dosages of a biallelic
// variant, behind the main track (and the phase track, if any).
//
// A dosage is stored as a 16-bit number of units of 1/16384 (0 = 0.0, 16384 = 1.0,
// 32768 = 2.0), rounded half up. The main track carries the hardcall: the nearest
// integer when the stored dosage is at most 1638 units (0.1) from it, else missing.
// A sample carries a dosage exactly where its stored dosage is not its hardcall, so
// 0, 1 and 2 stay hardcalls only. Record-type bits 5 and 6 say how the samples that
// carry one are given:
//   bit 5    a sample-index list (the difflist layout without the 2-bit values), when
//            fewer than sampleCount / 9 samples carry a dosage;
//   bit 6    every sample carries one, no list;
//   bits 5+6 a bit array of one bit per sample (otherwise);
// followed by the listed samples' dosages, little-endian, in sample order. A file
// whose writer is in dosage mode has 8-bit record types in its header and room for
// the track in its record-length width.
#pragma once

#include <cstdint>
#include <vector>

#include "pgen/pgen_writer.h"

namespace korvane {

constexpr uint32_t kDosageUnitsPerAllele = 16384;
// Largest distance in units between a stored dosage and the hardcall it keeps.
constexpr uint32_t kHardcallToleranceUnits = 1638;
// Units of a missing dosage in the writer's input buffers (never written as such).
constexpr uint16_t kMissingDosageUnits = 0xFFFF;

constexpr uint8_t kDosageListType = 0x20;
constexpr uint8_t kDosageDenseType = 0x40;
constexpr uint8_t kDosageBitArrayType = 0x60;

// Units of a dosage already checked to be within [0, 2].
inline uint16_t DosageUnits(double dosage) {
  return static_cast<uint16_t>(dosage * double(kDosageUnitsPerAllele) + 0.5);
}

// Bytes the dosage track of a record can take at most: the bit array and two bytes
// per sample.
inline uint64_t MaxDosageTrackBytes(uint64_t sampleCount) {
  return (sampleCount + 7) / 8 + 2 * sampleCount;
}

// Turns the dosage mode of a writer that has written no variant yet on (or off):
// the header's record types become 8-bit and its record-length width takes the
// dosage track into account, so the reserved header region is rewritten at its new
// size. Throws std::runtime_error with the writer's messages.
void SetDosageMode(PgenWriter &w, bool dosage);

// Splits the sampleCount dosage units of one variant (kMissingDosageUnits for a
// missing one) into the writer's genotype codes, and the samples that carry a dosage:
// their bit array in dosageCarriers, their units in dosageValues, their number in
// dosageCount.
void ClassifyDosageUnits(PgenWriter &w, const uint16_t *units);

// Appends the dosage track of those samples to recordBuf and returns its record-type
// bits (0 when no sample carries a dosage). Throws on a writer that is not in dosage
// mode when a sample does.
uint8_t AppendDosageTrack(PgenWriter &w);

// The dosage track alone: carriers is the bit array of the `count` samples that carry
// a dosage (ceil(sampleCount / 8) bytes, sample i in bit i % 8 of byte i / 8, padding
// bits 0), units their dosages in sample order; samples is room for `count` indices,
// used for the sample-index list. Returns the record-type bits.
uint8_t AppendDosageTrack(std::vector<uint8_t> &out, const uint8_t *carriers,
                          const uint16_t *units, uint32_t count, uint32_t sampleCount,
                          uint32_t sampleIndexBytes, uint32_t *samples);

}  // namespace korvane
