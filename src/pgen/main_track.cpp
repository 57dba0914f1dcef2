// Main track of a PGEN variant record: the 2-bit genotype code of every sample, written
// as a plain 2-bit array (type 0), a 1-bit array over the two leading codes patched by a
// difflist (type 1), or a difflist against the most common code (type 4 + code).
//
// The form is chosen in track_encoders.h; the loops here count, pack and search for
// difflist entries 16 or 64 codes at a time.
#include "pgen/base_diff.h"
#include "pgen/byte_lanes.h"
#include "pgen/track_encoders.h"

namespace korvane {

namespace {

struct WordLoops {
  static void CountCodes(const uint8_t *codes, uint32_t sampleCount, uint32_t counts[4]) {
    lanes::CountCodes(codes, sampleCount, counts);
  }

  // Code of sample i in bits 2 * (i mod 4) and up of byte i / 4; the last byte zero-padded.
  static void AppendTwoBitArray(std::vector<uint8_t> &out, const uint8_t *codes,
                                uint32_t sampleCount) {
    const size_t start = out.size();
    out.resize(start + (sampleCount + 3) / 4);
    lanes::PackTwoBitCodes(out.data() + start, codes, sampleCount);
  }

  // Bit i set where sample i carries code; the last byte zero-padded.
  static void AppendCodeBitArray(std::vector<uint8_t> &out, const uint8_t *codes,
                                 uint32_t sampleCount, uint8_t code) {
    const size_t start = out.size();
    out.resize(start + (sampleCount + 7) / 8);
    uint8_t *bits = out.data() + start;
    uint32_t i = 0;
    for (; sampleCount - i >= 16; i += 16) {
      const uint32_t mask = lanes::EqualMask16(codes + i, code);
      bits[i / 8] = static_cast<uint8_t>(mask);
      bits[i / 8 + 1] = static_cast<uint8_t>(mask >> 8);
    }
    for (; i < sampleCount; ++i)
      bits[i / 8] |= static_cast<uint8_t>((codes[i] == code) << (i & 7));
  }

  // Writes, in ascending order, the samples whose code is neither keepA nor keepB and
  // their codes to samples and values (room for sampleCount entries each); returns how
  // many. The difflist form passes its top code twice.
  static uint32_t CollectOtherCodes(const uint8_t *codes, uint32_t sampleCount, uint8_t keepA,
                                    uint8_t keepB, uint32_t *samples, uint8_t *values) {
    uint32_t count = 0;
    for (uint32_t base = 0; base < sampleCount; base += 64) {
      const uint32_t width = sampleCount - base < 64 ? sampleCount - base : 64;
      uint64_t kept = lanes::EqualMask64(codes + base, width, keepA);
      if (keepB != keepA) kept |= lanes::EqualMask64(codes + base, width, keepB);
      for (uint64_t other = ~kept & lanes::LowMask(width); other != 0; other &= other - 1) {
        const uint32_t i = base + lanes::LowestBit(other);
        samples[count] = i;
        values[count] = codes[i];
        ++count;
      }
    }
    return count;
  }

  static constexpr auto AppendDifflist = korvane::AppendDifflist;
};

}  // namespace

uint8_t EncodeOwnMainTrack(PgenWriter &w, const CodeTally *tally) {
  return EncodeMainTrackWith<WordLoops>(w, tally);
}

uint8_t PgenWriter::EncodeMainTrack(const CodeTally *tally) {
  return compact ? EncodeMainTrackCompact(*this, tally) : EncodeOwnMainTrack(*this, tally);
}

}  // namespace korvane
