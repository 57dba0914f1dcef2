// Main track of a PGEN variant record: the 2-bit genotype code of every sample, written
// as a plain 2-bit array (type 0), a 1-bit array over the two leading codes patched by a
// difflist (type 1), or a difflist against the most common code (type 4 + code).
//
// Counting, packing and the search for difflist entries work on 16 or 64 codes at a
// time; the bytes are those of the per-sample loops in reference_encoders.cpp.
#include "pgen/byte_lanes.h"
#include "pgen/pgen_writer.h"

namespace korvane {

namespace {

// Code of sample i in bits 2 * (i mod 4) and up of byte i / 4; the last byte zero-padded.
void AppendTwoBitArray(std::vector<uint8_t> &out, const uint8_t *codes, uint32_t sampleCount) {
  const size_t start = out.size();
  out.resize(start + (sampleCount + 3) / 4);
  uint8_t *packed = out.data() + start;
  uint32_t i = 0;
  for (; sampleCount - i >= 16; i += 16)
    lanes::StoreLE32(packed + i / 4, lanes::PackTwoBit16(codes + i));
  for (; i < sampleCount; ++i)
    packed[i / 4] |= static_cast<uint8_t>((codes[i] & 3u) << (2 * (i & 3)));
}

// Bit i set where sample i carries code; the last byte zero-padded.
void AppendCodeBitArray(std::vector<uint8_t> &out, const uint8_t *codes, uint32_t sampleCount,
                        uint8_t code) {
  const size_t start = out.size();
  out.resize(start + (sampleCount + 7) / 8);
  uint8_t *bits = out.data() + start;
  uint32_t i = 0;
  for (; sampleCount - i >= 16; i += 16) {
    const uint32_t mask = lanes::EqualMask16(codes + i, code);
    bits[i / 8] = static_cast<uint8_t>(mask);
    bits[i / 8 + 1] = static_cast<uint8_t>(mask >> 8);
  }
  for (; i < sampleCount; ++i) bits[i / 8] |= static_cast<uint8_t>((codes[i] == code) << (i & 7));
}

// Writes, in ascending order, the samples whose code is neither keepA nor keepB and
// their codes to samples and values (room for sampleCount entries each); returns how
// many. The difflist form passes its top code twice.
uint32_t CollectOtherCodes(const uint8_t *codes, uint32_t sampleCount, uint8_t keepA,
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

}  // namespace

uint8_t PgenWriter::EncodeMainTrack() {
  const uint32_t n = sampleCount;
  const uint8_t *codes = genoCodes.data();
  uint32_t counts[4];
  lanes::CountCodes(codes, n, counts);

  // A code moves up only with a strictly larger count: among equal counts the
  // smaller code ranks higher.
  uint8_t top = counts[0] < counts[1] ? 1 : 0;
  uint8_t second = 1 - top;
  for (uint8_t code = 2; code < 4; ++code) {
    if (counts[code] > counts[second]) {
      if (counts[code] > counts[top]) {
        second = top;
        top = code;
      } else {
        second = code;
      }
    }
  }
  const uint32_t diff = n - counts[top];
  const uint32_t rare = diff - counts[second];
  const uint32_t plain = (n + 3) / 4;
  const uint32_t eighth = n / 8;
  recordBuf.clear();
  if (diffSamples.size() < n) diffSamples.resize(n);
  if (diffValues.size() < n) diffValues.resize(n);

  // The gates use only the counts; a tried form is kept when its real size is at most plain.
  const uint32_t difflistLimit = eighth - 2 * (n / 64) + rare;
  if (top != 1 && diff <= (eighth < difflistLimit ? eighth : difflistLimit)) {
    const uint32_t count =
        CollectOtherCodes(codes, n, top, top, diffSamples.data(), diffValues.data());
    AppendDifflist(recordBuf, diffSamples.data(), diffValues.data(), count, sampleIndexBytes);
    if (recordBuf.size() <= plain) {
      ++nDifflistRecords;
      return static_cast<uint8_t>(4 + top);
    }
    recordBuf.clear();
  } else if (rare < n / 16) {
    const uint8_t low = top < second ? top : second;
    const uint8_t high = top < second ? second : top;
    recordBuf.push_back(static_cast<uint8_t>(3 * low + high));
    AppendCodeBitArray(recordBuf, codes, n, high);
    const uint32_t count =
        CollectOtherCodes(codes, n, low, high, diffSamples.data(), diffValues.data());
    AppendDifflist(recordBuf, diffSamples.data(), diffValues.data(), count, sampleIndexBytes);
    if (recordBuf.size() <= plain) {
      ++nOneBitRecords;
      return 1;
    }
    recordBuf.clear();
  }

  AppendTwoBitArray(recordBuf, codes, n);
  ++nPlainRecords;
  return 0;
}

}  // namespace korvane
