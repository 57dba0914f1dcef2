// Main track of a PGEN variant record: the 2-bit genotype code of every sample, written
// as a plain 2-bit array (type 0), a 1-bit array over the two leading codes patched by a
// difflist (type 1), or a difflist against the most common code (type 4 + code).
//
// The form is chosen in track_encoders.h; the loops here work on the codes packed 32 to
// a word (code_words.h): counted with population counts, copied as the 2-bit array, and
// searched for difflist entries a word at a time.
#include "pgen/base_diff.h"
#include "pgen/byte_lanes.h"
#include "pgen/code_words.h"
#include "pgen/track_encoders.h"

namespace korvane {

namespace {

// Bits 2i of a word moved to bit i: the 32 fields' flags as 32 bits.
inline uint32_t GatherEvenBits(uint64_t x) {
  x = (x | x >> 1) & 0x3333333333333333ull;
  x = (x | x >> 2) & 0x0F0F0F0F0F0F0F0Full;
  x = (x | x >> 4) & 0x00FF00FF00FF00FFull;
  x = (x | x >> 8) & 0x0000FFFF0000FFFFull;
  return static_cast<uint32_t>(x | x >> 16);
}

struct WordLoops {
  static const uint64_t *CodesOf(const PgenWriter &w) { return w.codeWords.data(); }

  static void CountCodes(const uint64_t *codes, uint32_t sampleCount, uint32_t counts[4]) {
    words::CountCodes(codes, sampleCount, counts);
  }

  // The packed words are the 2-bit array, least significant byte first.
  static void AppendTwoBitArray(std::vector<uint8_t> &out, const uint64_t *codes,
                                uint32_t sampleCount) {
    const size_t start = out.size();
    const uint32_t bytes = (sampleCount + 3) / 4;
    out.resize(start + bytes);
    uint8_t *at = out.data() + start;
    uint32_t k = 0;
    for (; 8 * (k + 1) <= bytes; ++k) lanes::StoreLE64(at + 8 * k, codes[k]);
    for (uint32_t b = 8 * k; b < bytes; ++b) at[b] = static_cast<uint8_t>(codes[k] >> (8 * (b % 8)));
  }

  // Bit i set where sample i carries code; the last byte zero-padded.
  static void AppendCodeBitArray(std::vector<uint8_t> &out, const uint64_t *codes,
                                 uint32_t sampleCount, uint8_t code) {
    const size_t start = out.size();
    const uint32_t bytes = (sampleCount + 7) / 8;
    out.resize(start + bytes);
    uint8_t *at = out.data() + start;
    const uint32_t wordCount = words::WordCount(sampleCount);
    for (uint32_t k = 0; k < wordCount; ++k) {
      uint64_t equal = words::FieldsEqual(codes[k], code);
      if (k + 1 == wordCount) equal &= words::LastWordFields(sampleCount);
      const uint32_t bits = GatherEvenBits(equal);
      if (4 * (k + 1) <= bytes) {
        lanes::StoreLE32(at + 4 * k, bits);
      } else {
        for (uint32_t b = 4 * k; b < bytes; ++b) at[b] = static_cast<uint8_t>(bits >> (8 * (b % 4)));
      }
    }
  }

  // The samples whose code is neither keepA nor keepB, with their codes; the difflist
  // form passes its top code twice.
  static constexpr auto CollectOtherCodes = words::CollectOtherCodes;

  static constexpr auto AppendDifflist = korvane::AppendDifflist;
};

}  // namespace

PackedCodesScope::PackedCodesScope(PgenWriter &w) : w_(w) {
  if (w.codeWordsReady) return;
  const uint32_t wordCount = words::WordCount(w.sampleCount);
  if (w.codeWords.size() < wordCount) w.codeWords.resize(wordCount);
  words::PackCodes(w.genoCodes.data(), w.sampleCount, w.codeWords.data());
  w.codeWordsReady = true;
}

PackedCodesScope::~PackedCodesScope() { w_.codeWordsReady = false; }

uint8_t EncodeOwnMainTrackFromWords(PgenWriter &w, const CodeTally *tally) {
  return EncodeMainTrackWith<WordLoops>(w, tally);
}

uint8_t EncodeOwnMainTrack(PgenWriter &w, const CodeTally *tally) {
  const PackedCodesScope packed(w);
  return EncodeOwnMainTrackFromWords(w, tally);
}

uint8_t PgenWriter::EncodeMainTrack(const CodeTally *tally) {
  return compact ? EncodeMainTrackCompact(*this, tally) : EncodeOwnMainTrack(*this, tally);
}

}  // namespace korvane
