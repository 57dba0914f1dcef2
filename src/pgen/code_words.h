// Genotype codes packed 32 to a 64-bit word, sample i in bits 2 * (i mod 32) and up of
// word i / 32: the layout of a PGEN 2-bit array, so that the main track is encoded and
// compared with the base a word at a time. Fields beyond the last sample are code 0.
//
// The loops come in two builds chosen once at run time: SSE2 (the x86-64 baseline, or
// portable code elsewhere) and, where the CPU has them, AVX2 with the hardware
// population count. tests/cpp/code_words_reference.cpp holds the plain per-sample loops
// they are tested against.
#pragma once

#include <cstdint>

namespace korvane::words {

constexpr uint32_t kCodesPerWord = 32;
constexpr uint64_t kLowBits = 0x5555555555555555ull;  // bit 0 of every field

inline uint32_t WordCount(uint32_t sampleCount) {
  return (sampleCount + kCodesPerWord - 1) / kCodesPerWord;
}

// The fields of the samples of the last word (all of them when it is full).
inline uint64_t LastWordFields(uint32_t sampleCount) {
  const uint32_t used = sampleCount % kCodesPerWord;
  return used == 0 ? ~0ull : (1ull << (2 * used)) - 1;
}

// Bit 0 of each field set where the field of `word` equals `code`.
inline uint64_t FieldsEqual(uint64_t word, uint32_t code) {
  const uint64_t t = word ^ (kLowBits * code);
  return ~(t | t >> 1) & kLowBits;
}

// Entries a list collector may write past its last one: the difflist scratch of a writer
// has room for sampleCount + kListSlack entries.
constexpr uint32_t kListSlack = 4;

// Adds one entry per field flagged in `flagged` (bit 0 of the field set) to samples and
// values from position count on: the field's sample, firstSample + its place, and its
// code in `codes`; returns the new count. The first four entries are written whether
// the word has them or not (the slack takes the rest), so that words of a few entries,
// the common case, go without a branch that depends on the data.
inline uint32_t AppendFlaggedFields(uint64_t flagged, uint64_t codes, uint32_t firstSample,
                                    uint32_t *samples, uint8_t *values, uint32_t count,
                                    uint32_t flaggedCount) {
  // Bit 63 is bit 1 of the last field, never a flag: the lowest bit of an emptied word.
  constexpr uint64_t kEnd = 1ull << 63;
  uint32_t *sampleAt = samples + count;
  uint8_t *valueAt = values + count;
  for (uint32_t i = 0; i < kListSlack; ++i) {
    const uint32_t bit = uint32_t(__builtin_ctzll(flagged | kEnd));
    sampleAt[i] = firstSample + bit / 2;
    valueAt[i] = uint8_t((codes >> bit) & 3);
    flagged &= flagged - 1;
  }
  for (uint32_t i = kListSlack; flagged != 0; ++i, flagged &= flagged - 1) {
    const uint32_t bit = uint32_t(__builtin_ctzll(flagged));
    sampleAt[i] = firstSample + bit / 2;
    valueAt[i] = uint8_t((codes >> bit) & 3);
  }
  return count + flaggedCount;
}

// 0 and 2 exchanged in every field; 1 and 3 stay.
inline uint64_t SwapHomozygousFields(uint64_t word) { return word ^ ((~word & kLowBits) << 1); }

// Samples whose code differs from the base's, and whose swapped code does.
struct DiffCounts {
  uint32_t plain = 0;
  uint32_t swapped = 0;
};

enum class Isa { kBaseline, kAvx2 };

// Whether the CPU runs the AVX2 build.
bool CpuHasAvx2();
// The build in use: the best the CPU has, unless a test chose one (an AVX2 choice on a
// CPU without it stays on the baseline).
Isa ActiveIsa();
void UseIsa(Isa isa);

// sampleCount codes (0 to 3, one a byte) into WordCount(sampleCount) words.
void PackCodes(const uint8_t *codes, uint32_t sampleCount, uint64_t *words);

// counts[c] = number of samples with code c.
void CountCodes(const uint64_t *words, uint32_t sampleCount, uint32_t counts[4]);

// Compares the codes with the base's over the samples only.
DiffCounts CountDiffs(const uint64_t *words, const uint64_t *base, uint32_t sampleCount);

// The samples whose code is neither keepA nor keepB (the same code twice for one), with
// their codes, in ascending sample order into samples and values, which have room for
// sampleCount + kListSlack entries; returns how many.
uint32_t CollectOtherCodes(const uint64_t *words, uint32_t sampleCount, uint8_t keepA,
                           uint8_t keepB, uint32_t *samples, uint8_t *values);

// The samples whose code, with 0 and 2 exchanged when `swapped`, differs from the
// base's, with that code; room and result as CollectOtherCodes.
uint32_t CollectBaseDiffs(const uint64_t *words, const uint64_t *base, uint32_t sampleCount,
                          bool swapped, uint32_t *samples, uint8_t *values);

// A column of R integer dosages (0, 1, 2, NA) as codes (NA is 3), counted as they are
// packed (counts[c] as CountCodes gives them); false when a value is anything else (the
// words and counts are then of no use).
bool PackDosages(const int *column, uint32_t sampleCount, uint64_t *words, uint32_t counts[4]);

// The calls with exactly one missing allele (255) among the full runs of 32 calls of
// sampleCount calls (two allele bytes each); the calls after the last run are the caller's.
uint64_t CountHalfMissingRuns(const uint8_t *alleles, uint32_t sampleCount);

// AVX2 build only (ActiveIsa() == Isa::kAvx2): the calls of one variant, two allele bytes
// each, as codes 32 calls at a time, into codes (one a byte) and words, for every run of
// 32 calls whose allele bytes are all 0, 255 or, with byteLimit 2, 1 (a missing allele
// makes the call missing). The other runs are left alone and listed in otherRuns
// (ascending, room for sampleCount / 32); returns how many. The calls after the last
// full run are the caller's.
uint32_t PackBiallelicCalls(const uint8_t *alleles, uint32_t sampleCount, uint8_t byteLimit,
                            uint8_t *codes, uint64_t *words, uint32_t *otherRuns);

}  // namespace korvane::words
