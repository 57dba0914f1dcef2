// The header and variant index of a genotype file, read once when a reader opens
// it: a .pgen of storage mode 0x10 (variable-width records, their index in the
// header) or a PLINK 1 .bed body (mode 0x01). Every count and length is checked
// against the sample and variant tables and against the file's size before a
// record is trusted; a file that fails is refused as a damaged source.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvane {

constexpr uint32_t kPgenVariantsPerBlock = 65536;

// Record-type bits beyond the main-track form (bits 0-2).
constexpr uint8_t kMultiallelicTrackBit = 0x08;
constexpr uint8_t kPhaseTrackBit = 0x10;
constexpr uint8_t kDosageListBit = 0x20;  // with 0x40 too: a bit array instead of a list
constexpr uint8_t kDosageAllBit = 0x40;
constexpr uint8_t kPhasedDosageBit = 0x80;

struct PgenIndex {
  std::string path;
  uint8_t storageMode = 0;  // 0x10, or 0x01 for a .bed body
  uint32_t variantCount = 0;
  uint32_t sampleCount = 0;
  // Per variant: its record type (a .bed record is type 0) and where its record
  // starts; recordStarts has variantCount + 1 entries, the last the file's size.
  std::vector<uint8_t> recordTypes;
  std::vector<uint64_t> recordStarts;
  uint8_t typeBitsPresent = 0;  // OR of every record type

  uint64_t RecordLength(uint32_t v) const { return recordStarts[v + 1] - recordStarts[v]; }
  bool HasPhase() const { return (typeBitsPresent & kPhaseTrackBit) != 0; }
  bool HasDosage() const { return (typeBitsPresent & (kDosageListBit | kDosageAllBit)) != 0; }
  bool HasPhasedDosage() const { return (typeBitsPresent & kPhasedDosageBit) != 0; }
};

// Reads and checks the header and index of `path`. `variantCount` and
// `sampleCount` are the counts of the variant and sample tables; `alleleCounts`,
// when not null, the tables' allele count of each variant. `plink1` reads a .bed
// (its size must be 3 + ceil(samples / 4) bytes per variant). Throws
// Failure(kDamagedSource) whose message names the file and what is wrong, or
// Failure(kFileSystem) when the file cannot be opened or read.
PgenIndex ReadPgenIndex(const std::string &path, uint64_t variantCount, uint64_t sampleCount,
                        const int32_t *alleleCounts, bool plink1 = false);

}  // namespace korvane
