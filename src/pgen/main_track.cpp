// Main track of a PGEN variant record: the 2-bit genotype code of every sample, written
// as a plain 2-bit array (type 0), a 1-bit array over the two leading codes patched by a
// difflist (type 1), or a difflist against the most common code (type 4 + code).
//
// The per-sample helpers below are the whole inner loop; each one is defined by its output
// bytes alone, so a word-at-a-time version can replace it without changing the file.
#include "pgen/pgen_writer.h"

namespace korvane {

namespace {

// counts[code] = number of samples carrying code.
void CountCodes(const uint8_t *codes, uint32_t sampleCount, uint32_t counts[4]) {
  counts[0] = counts[1] = counts[2] = counts[3] = 0;
  for (uint32_t i = 0; i < sampleCount; ++i) ++counts[codes[i] & 3];
}

// Code of sample i in bits 2 * (i mod 4) and up of byte i / 4; the last byte zero-padded.
void AppendTwoBitArray(std::vector<uint8_t> &out, const uint8_t *codes, uint32_t sampleCount) {
  uint8_t pending = 0;
  for (uint32_t i = 0; i < sampleCount; ++i) {
    pending |= static_cast<uint8_t>((codes[i] & 3u) << (2 * (i & 3)));
    if ((i & 3) == 3) {
      out.push_back(pending);
      pending = 0;
    }
  }
  if (sampleCount & 3) out.push_back(pending);
}

// Bit i set where sample i carries code; the last byte zero-padded.
void AppendCodeBitArray(std::vector<uint8_t> &out, const uint8_t *codes, uint32_t sampleCount,
                        uint8_t code) {
  uint8_t pending = 0;
  for (uint32_t i = 0; i < sampleCount; ++i) {
    pending |= static_cast<uint8_t>((codes[i] == code) << (i & 7));
    if ((i & 7) == 7) {
      out.push_back(pending);
      pending = 0;
    }
  }
  if (sampleCount & 7) out.push_back(pending);
}

// Lists, in ascending order, the samples whose code is neither keepA nor keepB, with
// their codes. The difflist form passes its top code twice.
void CollectOtherCodes(const uint8_t *codes, uint32_t sampleCount, uint8_t keepA, uint8_t keepB,
                       std::vector<uint32_t> &samples, std::vector<uint8_t> &values) {
  samples.clear();
  values.clear();
  for (uint32_t i = 0; i < sampleCount; ++i) {
    if (codes[i] != keepA && codes[i] != keepB) {
      samples.push_back(i);
      values.push_back(codes[i]);
    }
  }
}

}  // namespace

uint8_t PgenWriter::EncodeMainTrack() {
  const uint32_t n = sampleCount;
  const uint8_t *codes = genoCodes.data();
  uint32_t counts[4];
  CountCodes(codes, n, counts);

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

  // The gates use only the counts; a tried form is kept when its real size is at most plain.
  const uint32_t difflistLimit = eighth - 2 * (n / 64) + rare;
  if (top != 1 && diff <= (eighth < difflistLimit ? eighth : difflistLimit)) {
    CollectOtherCodes(codes, n, top, top, diffSamples, diffValues);
    AppendDifflist(recordBuf, diffSamples.empty() ? nullptr : diffSamples.data(),
                   diffValues.empty() ? nullptr : diffValues.data(),
                   static_cast<uint32_t>(diffSamples.size()), sampleIndexBytes);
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
    CollectOtherCodes(codes, n, low, high, diffSamples, diffValues);
    AppendDifflist(recordBuf, diffSamples.empty() ? nullptr : diffSamples.data(),
                   diffValues.empty() ? nullptr : diffValues.data(),
                   static_cast<uint32_t>(diffSamples.size()), sampleIndexBytes);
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
