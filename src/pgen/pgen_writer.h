// The PGEN writer handle: one open .pgen file, its derived widths and bounds,
// the variant index gathered so far and the scratch space of the current variant.
// Plain C++ with no R headers; the .Call glue lives in writer_r.cpp.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "pgen/pgen_format.h"

namespace korvane {

// Reported for every later block and for a finishing close once a record write
// failed: from then on the records on disk no longer match the index.
extern const char *const kBrokenFileMessage;

// errno at the last failed file operation of the writer (0 when none). The
// failure thrown then is a korvane::Failure of kind kFileSystem carrying it too.
extern int lastWriterErrno;

// Bytes needed to write the unsigned 32-bit number x (1 to 4).
uint32_t bytesFor(uint64_t x);

// Sizes that follow from the announced counts, fixed at open.
struct PgenLayout {
  uint32_t maxAlleles = 0;        // 0 and 1 are raised to 2
  uint32_t sampleIndexBytes = 0;  // width of a sample index in difflists
  uint64_t maxRecordLen = 0;      // upper bound of one variant record
  uint32_t recLenBytes = 0;       // width of one record length in the header
  uint64_t blockCount = 0;
  uint64_t headerSize = 0;        // header + variant index, where the first record starts
};

// Derives the layout with 64-bit arithmetic. Throws std::runtime_error with the
// writer's fixed messages for a maxAlleles above 255 and for a record bound above
// 2^32 - 2. Counts must already be checked to be non-zero. With dosage, records have
// room for a dosage track and the record types are 8-bit.
PgenLayout ComputePgenLayout(uint32_t sampleCount, uint32_t variantCount, bool phased,
                             uint32_t maxAlleles, bool dosage = false);

// The number of each code among the genotype codes in genoCodes, gathered by their
// producer while it wrote them, so that the main-track encoder need not count them.
struct CodeTally {
  uint32_t counts[4] = {0, 0, 0, 0};
};

// Bytes of the stream buffer through which records are written: room for 16 of the
// longest records, at least 32 kB and at most 1 MB.
size_t StreamBufferBytes(uint64_t maxRecordLen);
// Records are handed to the disk's writeback every so many bytes (see AppendRecord).
constexpr uint64_t kWritebackBytes = uint64_t(8) << 20;

struct PgenWriter {
  FILE *file = nullptr;
  std::vector<char> streamBuffer;  // the stream's buffer: outlives it (closed first)
  std::string fileName;
  uint32_t sampleCount = 0;
  uint32_t variantCount = 0;
  uint32_t variantsWritten = 0;
  bool phased = false;
  uint32_t maxAlleles = 0;
  uint32_t sampleIndexBytes = 0;
  uint32_t recLenBytes = 0;
  uint64_t headerSize = 0;
  uint64_t fileOffset = 0;
  uint64_t maxRecordLen = 0;
  std::vector<uint8_t> recordTypes;   // one type byte per written variant
  std::vector<uint8_t> recordLens;    // recLenBytes bytes per written variant, LSB first
  std::vector<uint64_t> blockOffsets; // offset of the first record of each block
  uint32_t nPlainRecords = 0;
  uint32_t nOneBitRecords = 0;
  uint32_t nDifflistRecords = 0;
  uint32_t nMultiallelicRecords = 0;
  uint32_t nPhasedRecords = 0;
  // Per-sample state of the current variant, sampleCount bytes each. Block intake fills
  // the three flag vectors on a phased writer only: the phase track alone reads them.
  std::vector<uint8_t> genoCodes;    // 0 hom-ref, 1 ref/alt, 2 alt/alt, 3 missing
  std::vector<uint8_t> hetFlags;     // 1 where the two alleles differ
  std::vector<uint8_t> phasedFlags;  // 1 where a heterozygous call is phased
  std::vector<uint8_t> phaseBits;    // 1 where the first allele has the larger index
  // Per-variant lists, ascending sample order.
  std::vector<uint32_t> altXSamples;    // code 1 calls whose alternate allele is >= 2
  std::vector<uint32_t> altPairSamples; // code 2 calls other than 1/1
  std::vector<uint8_t> altXAlleles;
  std::vector<uint8_t> altPairLow;
  std::vector<uint8_t> altPairHigh;
  // Main-track difflist scratch, written from the front (sampleCount entries and the
  // collectors' slack, words::kListSlack, once used).
  std::vector<uint32_t> diffSamples;
  std::vector<uint8_t> diffValues;
  std::vector<uint8_t> recordBuf;  // the variant record being assembled
  // Scratch of the word-at-a-time encoders, sized on first use.
  std::vector<uint32_t> callListSamples;  // 2 * sampleCount: alt-X, then alt-pair candidates
  std::vector<uint8_t> callListAlleles;   // 3 * sampleCount: alt-X allele, pair low, pair high
  std::vector<uint64_t> sampleMasks;      // bit masks over the samples, 64 per word
  // The current variant's codes packed 32 to a word (code_words.h), the form the main
  // track is encoded from. A producer that writes them itself sets codeWordsReady, and
  // genoCodes is then not read; otherwise EncodeMainTrack packs genoCodes first.
  std::vector<uint64_t> codeWords;
  bool codeWordsReady = false;
  std::vector<uint32_t> otherRuns;  // runs of 32 calls that are not biallelic, per variant
  // Set once a record write failed: the file body and the index disagree from then on.
  bool writeFailed = false;
  uint64_t writebackFrom = 0;  // records from here on have not been handed to writeback
  // Compact mode (base_diff.h): main tracks may be written as differences from the base,
  // the codes of the latest record whose main track came from its own codes alone.
  bool compact = false;
  bool hasBase = false;               // baseCodes holds a base
  uint32_t nBaseDiffRecords = 0;      // records of main-track form 2 or 3
  std::vector<uint8_t> baseCodes;     // sampleCount codes, of the per-sample reference
  std::vector<uint64_t> baseWords;    // the base packed as codeWords, sized on first use
  std::vector<uint8_t> baseDiffBuf;   // a main track written against the base
  // Dosage mode (dosage_track.h): records may carry a dosage track. The samples of the
  // current variant that carry a dosage, as a bit array, with their units in sample
  // order; sized on first use.
  bool dosage = false;
  uint32_t nDosageRecords = 0;
  uint32_t dosageCount = 0;
  std::vector<uint8_t> dosageCarriers;
  std::vector<uint16_t> dosageValues;
  std::vector<uint32_t> dosageSamples;  // their indices, for a sample-index list
  std::vector<uint16_t> dosageUnits;  // one variant's input, for the converters

  PgenWriter() = default;
  PgenWriter(const PgenWriter &) = delete;
  PgenWriter &operator=(const PgenWriter &) = delete;
  ~PgenWriter();  // closes the stream if still open; never deletes the file

  // Record encoders. EncodeMainTrack reads genoCodes, or codeWords where their producer
  // set codeWordsReady (with `tally`, where not null, their counts), empties recordBuf, writes the main track into it (at most
  // ceil(sampleCount / 4) bytes) and returns the record type's low three bits (0, 1,
  // 4, 6 or 7; in compact mode also 2 or 3), counting the form used.
  uint8_t EncodeMainTrack(const CodeTally *tally = nullptr);
  // Appends the multiallelic track for a variant with alleleCount alleles when
  // altXSamples or altPairSamples is non-empty; returns whether it did.
  bool AppendMultiallelicTrack(uint32_t alleleCount);
  // Appends the phase track when at least one heterozygous call is phased.
  bool AppendPhaseTrack();

  // Classifies and writes nVar variants. genotype holds 2 * sampleCount * nVar
  // allele bytes, phase (may be null) sampleCount * nVar flags, alleleCounts nVar
  // counts. Throws std::runtime_error with the writer's fixed messages; variants
  // before a failing one stay written.
  void WriteBlock(const uint8_t *genotype, const uint8_t *phase, const int *alleleCounts,
                  uint32_t nVar, bool haploid);

  // Writes nVar variants from ready-made genotype codes: sampleCount codes (0 to 3) per
  // variant, no multiallelic or phase track. Checks and failures as WriteBlock's.
  void WriteGenotypeCodes(const uint8_t *codes, const int *alleleCounts, uint32_t nVar);

  // Writes the next variant from the codes the caller has put in genoCodes, with their
  // tally; checks and failures as WriteGenotypeCodes.
  void WriteTalliedCodes(int alleleCount, const CodeTally &codeTally);

  // Writes the next variant from sampleCount dosage units (kMissingDosageUnits for a
  // missing dosage, else at most 32768): the hardcalls in the main track, the dosages
  // that differ from them in a dosage track. Needs dosage mode for any fractional
  // dosage and refuses one for a variant that is not biallelic; checks and failures
  // otherwise as WriteGenotypeCodes's.
  void WriteDosageUnits(const uint16_t *units, int alleleCount);

  // Writes the next variant from the packed codes the caller has put in codeWords (a
  // biallelic variant without other tracks), with their tally; checks and failures as
  // WriteGenotypeCodes.
  void WritePackedCodes(int alleleCount, const CodeTally &codeTally);

 private:
  // Writes recordBuf as the next record and enters it in the index with its type byte.
  void AppendRecord(uint8_t type);
};

// Creates the file and reserves its zero-filled header region. Throws
// std::runtime_error ("No sample.", "Fail to create '...'.", ...); nothing is
// created on disk before the sizes have been checked.
void OpenPgenWriter(PgenWriter &writer, const char *path, uint32_t sampleCount,
                    uint32_t variantCount, bool phased, uint32_t maxAlleles);

// Appends the header and variant index (exactly headerSize bytes) to out.
void BuildPgenHeader(const PgenWriter &writer, std::vector<uint8_t> &out);

// The header and variant index of a .pgen of storage mode 0x10 for any writer of
// one: `types` (one per variant; 8-bit when eightBitTypes, else 4-bit, two per
// byte), `lens` (recLenBytes per variant, LSB first), the offset of each block's
// first record, and the reference-flag mode of bits 6-7 of the control byte: 3
// stores `nonrefFlags` (one bit per variant, LSB first), the others no array.
struct PgenIndexLayout {
  uint32_t variantCount = 0;
  uint32_t sampleCount = 0;
  uint32_t recLenBytes = 1;
  bool eightBitTypes = false;
  unsigned nonrefMode = 1;
  const uint8_t *types = nullptr;
  const uint8_t *lens = nullptr;
  const uint8_t *nonrefFlags = nullptr;
  const uint64_t *blockOffsets = nullptr;
};
void BuildPgenIndexHeader(const PgenIndexLayout &layout, std::vector<uint8_t> &out);
// Bytes of that header: where the first record starts.
uint64_t PgenIndexHeaderSize(uint32_t variantCount, uint32_t recLenBytes, bool eightBitTypes,
                             unsigned nonrefMode);

// Writes the header over the reserved region and closes the stream. Throws on a
// missing variant, a failed seek, write or close.
void FinishPgenWriter(PgenWriter &writer);

// Closes the stream and deletes the file.
void AbandonPgenWriter(PgenWriter &writer);

// Appends one PGEN difflist: count as a varint, group headers of width bytes, the
// extra-length bytes, the 2-bit values when values is not null, then the deltas.
// ids holds count strictly ascending indices (may be null when count is 0).
void AppendDifflist(std::vector<uint8_t> &out, const uint32_t *ids, const uint8_t *values,
                    uint32_t count, uint32_t width);

}  // namespace korvane
