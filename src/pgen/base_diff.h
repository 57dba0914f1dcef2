// Compact mode of the main track: a variant's codes written as a difflist against the
// base, the codes of the latest record whose main track was written from its own codes.
//
//   form 2: the samples whose code differs from the base's, with their codes;
//   form 3: the same against the base with codes 0 and 2 swapped, each listed code
//           swapped too (a reader patches the base, then swaps 0 and 2 in the result),
//           for a variant whose reference allele is the base's alternate one.
//
// Form 3 is form 2 applied to the variant's codes with 0 and 2 swapped, so both are
// sized in one pass over the codes and the base. A list holds at most sampleCount / 8
// entries, the bound of the difflist against a common code: PLINK 2 refuses a longer
// one as an invalid LD difflist. A record of either form leaves the base as it was;
// every other record becomes the new base. The first record of each block of 65536
// variants is never written against the base, so a reader jumping to a block finds
// its base inside the block.
//
// The encoder is a template over the loops that visit the samples, like those of
// track_encoders.h; they hold the codes and the base in their own form:
//   BaseDiffCounts CountBaseDiffs(const PgenWriter &w);  // the current codes and the base
//   uint32_t CollectBaseDiffs(const PgenWriter &w, bool swapped, uint32_t *samples,
//                             uint8_t *values);
//       // the samples whose (swapped) code differs from the base, with that code
//   void SaveBase(PgenWriter &w);  // the current codes become the base
//   void AppendDifflist(...);  // as korvane::AppendDifflist
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "pgen/pgen_writer.h"

namespace korvane {

// Main-track forms written against the base.
constexpr uint8_t kFormBaseDiff = 2;
constexpr uint8_t kFormSwappedBaseDiff = 3;

// Samples whose code differs from the base's, and whose swapped code does.
struct BaseDiffCounts {
  uint32_t plain = 0;
  uint32_t swapped = 0;
};

// Code with 0 and 2 exchanged; 1 and 3 stay.
inline uint8_t SwapHomozygousCode(uint8_t code) {
  return static_cast<uint8_t>(code ^ ((~code & 1u) << 1));
}

// Turns the compact mode on or off. Either way the writer forgets its base, so the
// next record is written from its own codes.
void SetCompactMode(PgenWriter &w, bool compact);

// The main track from the variant's own codes alone (forms 0, 1, 4, 6, 7): what
// PgenWriter::EncodeMainTrack writes with the compact mode off. `tally`, where not
// null, holds the counts of the codes.
uint8_t EncodeOwnMainTrack(PgenWriter &w, const CodeTally *tally = nullptr);

// The same from codeWords, which must hold the variant's codes.
uint8_t EncodeOwnMainTrackFromWords(PgenWriter &w, const CodeTally *tally);

// For the life of one encoding: codeWords holds the variant's codes, packed from
// genoCodes unless their producer wrote the words (codeWordsReady); on leaving, packed
// codes are forgotten, since they describe one variant only.
class PackedCodesScope {
 public:
  explicit PackedCodesScope(PgenWriter &w);
  ~PackedCodesScope();
  PackedCodesScope(const PackedCodesScope &) = delete;
  PackedCodesScope &operator=(const PackedCodesScope &) = delete;

 private:
  PgenWriter &w_;
};

// PgenWriter::EncodeMainTrack in compact mode: writes the smallest of the forms from the
// variant's own codes and forms 2 and 3, counts it (form 2 and 3 in nBaseDiffRecords)
// and returns the record type's low three bits. The current variant's index is
// variantsWritten. `tally` as for EncodeOwnMainTrack.
uint8_t EncodeMainTrackCompact(PgenWriter &w, const CodeTally *tally = nullptr);

// Smallest possible size of a difflist with values of count entries: every delta in
// one byte. Exact when no two neighbouring entries are 128 or more samples apart.
inline uint64_t DifflistSizeFloor(uint32_t count, uint32_t width) {
  if (count == 0) return 1;
  const uint64_t groups = (uint64_t(count) + 63) / 64;
  uint64_t varintBytes = 1;
  for (uint32_t rest = count >> 7; rest != 0; rest >>= 7) ++varintBytes;
  return varintBytes + groups * width + (groups - 1) + (uint64_t(count) + 3) / 4 +
         (count - groups);
}

// See EncodeMainTrackCompact; encodeOwn(w) writes the main track from the own codes.
template <class Loops, class EncodeOwn>
uint8_t EncodeMainTrackCompactWith(PgenWriter &w, EncodeOwn encodeOwn) {
  const uint32_t n = w.sampleCount;
  const uint32_t plainCount = w.nPlainRecords, oneBitCount = w.nOneBitRecords,
                 difflistCount = w.nDifflistRecords;
  const uint8_t ownType = encodeOwn(w);

  // No list is shorter than one byte, so a one-byte own form is not compared at all.
  if (w.hasBase && w.variantsWritten % kVariantsPerBlock != 0 && w.recordBuf.size() > 1) {
    if (w.diffSamples.size() < n) w.diffSamples.resize(n);
    if (w.diffValues.size() < n) w.diffValues.resize(n);
    const BaseDiffCounts counts = Loops::CountBaseDiffs(w);
    // recordBuf always holds the smallest main track so far; a candidate is built only
    // when even its smallest possible size would beat it.
    uint8_t form = ownType;
    for (const bool swapped : {false, true}) {
      const uint32_t count = swapped ? counts.swapped : counts.plain;
      if (count > n / 8 || DifflistSizeFloor(count, w.sampleIndexBytes) >= w.recordBuf.size())
        continue;
      // The own form is written, so its difflist scratch is free for these entries.
      const uint32_t listed =
          Loops::CollectBaseDiffs(w, swapped, w.diffSamples.data(), w.diffValues.data());
      w.baseDiffBuf.clear();
      Loops::AppendDifflist(w.baseDiffBuf, w.diffSamples.data(), w.diffValues.data(), listed,
                            w.sampleIndexBytes);
      if (w.baseDiffBuf.size() < w.recordBuf.size()) {
        w.recordBuf.swap(w.baseDiffBuf);
        form = swapped ? kFormSwappedBaseDiff : kFormBaseDiff;
      }
    }
    if (form != ownType) {
      w.nPlainRecords = plainCount;
      w.nOneBitRecords = oneBitCount;
      w.nDifflistRecords = difflistCount;
      ++w.nBaseDiffRecords;
      return form;
    }
  }

  Loops::SaveBase(w);
  w.hasBase = true;
  return ownType;
}

}  // namespace korvane
