// The variant record built one sample at a time: classification, main track,
// difflists, multiallelic and phase tracks as plain loops over the per-sample state.
// These define the record bytes; the writer's word-at-a-time encoders must match them.
#include <stdexcept>

#include "pgen/variant_record.h"

namespace korvane::reference {

namespace {

// Tested in ClassifyVariant before the range check, so a missing call becomes code 3 instead of
// being refused as an invalid allele.
constexpr uint8_t kMissingAllele = 255;
constexpr uint32_t kDifflistGroupSize = 64;

// ---- Difflist ---------------------------------------------------------------------

void AppendVarint(std::vector<uint8_t> &out, uint32_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<uint8_t>(value));
}

// Four 2-bit values a byte, the first in the lowest bits: 1, 2, 3 pack to 1 + 8 + 48 = 0x39. A
// last byte holding fewer than four values is padded with zeros.
void AppendPackedValues(std::vector<uint8_t> &out, const uint8_t *values, uint32_t count) {
  uint8_t pending = 0;
  for (uint32_t k = 0; k < count; ++k) {
    pending |= static_cast<uint8_t>((values[k] & 3u) << (2 * (k & 3)));
    if ((k & 3) == 3) {
      out.push_back(pending);
      pending = 0;
    }
  }
  if (count & 3) out.push_back(pending);
}

// ---- Main track -------------------------------------------------------------------

void CountCodes(const uint8_t *codes, uint32_t sampleCount, uint32_t counts[4]) {
  counts[0] = counts[1] = counts[2] = counts[3] = 0;
  for (uint32_t i = 0; i < sampleCount; ++i) ++counts[codes[i] & 3];
}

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

// Passing the same code as keepA and keepB excludes just that one. Samples come out in ascending
// order, which the difflist's unsigned deltas depend on.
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

// ---- Multiallelic and phase tracks ------------------------------------------------

constexpr uint8_t kSetBitArray = 0;
constexpr uint8_t kSetDifflist = 1;
// Fills a whole nibble, so a record whose only set is alt-X in bit-array form has format byte
// 0xF0.
constexpr uint8_t kSetAbsent = 15;

// Bytes are emitted only when exactly 8 bits are used, so the width must divide 8. Flush also
// resets the state, which lets one packer write several byte-aligned arrays in turn.
class CodePacker {
 public:
  CodePacker(std::vector<uint8_t> &out, uint32_t bitsPerCode)
      : out_(out), bitsPerCode_(bitsPerCode), mask_((1u << bitsPerCode) - 1) {}

  void Put(uint32_t code) {
    pending_ |= static_cast<uint8_t>((code & mask_) << usedBits_);
    usedBits_ += bitsPerCode_;
    if (usedBits_ == 8) {
      out_.push_back(pending_);
      pending_ = 0;
      usedBits_ = 0;
    }
  }

  void Flush() {
    if (usedBits_ != 0) out_.push_back(pending_);
    pending_ = 0;
    usedBits_ = 0;
  }

 private:
  std::vector<uint8_t> &out_;
  const uint32_t bitsPerCode_;
  const uint32_t mask_;
  uint8_t pending_ = 0;
  uint32_t usedBits_ = 0;
};

// Members must be an ascending subset of the samples carrying populationCode. The returned value
// is the form's nibble, which the caller places in the format byte.
uint8_t AppendSampleSet(std::vector<uint8_t> &out, const std::vector<uint8_t> &codes,
                        uint32_t sampleCount, uint8_t populationCode,
                        const std::vector<uint32_t> &members, uint32_t sampleIndexBytes) {
  uint32_t population = 0;
  for (uint32_t s = 0; s < sampleCount; ++s) population += codes[s] == populationCode;

  const uint32_t memberCount = static_cast<uint32_t>(members.size());
  // Integer division sets the boundary: with a population of 100, 10 members become a list and 11
  // a bit array. Below 9 carriers the quotient is 0, so the bit array is used.
  if (memberCount < population / 9) {
    AppendDifflist(out, members.data(), nullptr, memberCount, sampleIndexBytes);
    return kSetDifflist;
  }
  CodePacker bits(out, 1);
  // Walks both ascending sequences together. The array has one bit per carrier of the code, not
  // per sample; a member outside the population would stop next from advancing and lose all later
  // members.
  uint32_t next = 0;
  for (uint32_t s = 0; s < sampleCount; ++s) {
    if (codes[s] != populationCode) continue;
    const bool isMember = next < memberCount && members[next] == s;
    next += isMember;
    bits.Put(isMember);
  }
  bits.Flush();
  return kSetBitArray;
}

void AppendAltXCodes(std::vector<uint8_t> &out, const std::vector<uint8_t> &alleles,
                     uint32_t alleleCount) {
  if (alleleCount <= 3) return;
  // Codes run from 0 to alleleCount - 3, so 4 alleles need 1 bit, 6 need values up to 3 and 18
  // need values up to 15.
  const uint32_t bitsPerCode = alleleCount == 4 ? 1 : alleleCount <= 6 ? 2 : alleleCount <= 18 ? 4 : 8;
  CodePacker packer(out, bitsPerCode);
  for (uint8_t allele : alleles) packer.Put(allele - 2u);
  packer.Flush();
}

void AppendAltPairCodes(std::vector<uint8_t> &out, const std::vector<uint8_t> &lows,
                        const std::vector<uint8_t> &highs, uint32_t alleleCount) {
  const size_t memberCount = lows.size();
  // With 18 alleles the largest code is 17 - 1 = 16, one too many for 4 bits, so each allele takes
  // a whole byte.
  if (alleleCount >= 18) {
    for (size_t j = 0; j < memberCount; ++j) {
      out.push_back(static_cast<uint8_t>(lows[j] - 1));
      out.push_back(static_cast<uint8_t>(highs[j] - 1));
    }
    return;
  }
  if (alleleCount <= 3) {
    CodePacker packer(out, 1);
    // Pair 1/1 is never listed by ClassifyVariant, so with three alleles only 1/2 (bit 0) and 2/2
    // (bit 1) remain.
    for (size_t j = 0; j < memberCount; ++j) packer.Put(lows[j] != 1);
    packer.Flush();
    return;
  }
  // With 5 alleles, pair 2/4 gives 1 | (3 << 2) = 13 in a 4-bit code; from 6 to 17 alleles the
  // pair fills a byte.
  const uint32_t halfBits = alleleCount <= 5 ? 2 : 4;
  CodePacker packer(out, 2 * halfBits);
  for (size_t j = 0; j < memberCount; ++j)
    packer.Put((lows[j] - 1u) | ((highs[j] - 1u) << halfBits));
  packer.Flush();
}

}  // namespace

// Reduces each call to a 2-bit code: 0 for 0/0, 1 for one zero allele, 2 for two non-zero alleles,
// 3 for missing. What the code cannot tell goes to the alt-X and alt-pair lists, in sample order.
// A throw leaves the state partly filled; the next call starts by clearing the lists and rewrites
// the flags sample by sample.
void ClassifyVariant(PgenWriter &w, const uint8_t *alleles, const uint8_t *phase,
                     uint32_t alleleCount, bool haploid) {
  w.altXSamples.clear(), w.altXAlleles.clear();
  w.altPairSamples.clear(), w.altPairLow.clear(), w.altPairHigh.clear();
  uint8_t *codes = w.genoCodes.data();
  uint8_t *het = w.hetFlags.data();
  uint8_t *phasedFlags = w.phasedFlags.data();
  uint8_t *phaseBits = w.phaseBits.data();
  const uint32_t n = w.sampleCount;
  for (uint32_t s = 0; s < n; ++s) {
    uint32_t a = alleles[2 * s], b = alleles[2 * s + 1];
    codes[s] = 3, het[s] = 0, phasedFlags[s] = 0, phaseBits[s] = 0;
    if (a == kMissingAllele || b == kMissingAllele) {
      // A half-missing call counts as missing unless haploid is set; then the known allele stands
      // for both, so 255/2 is read as 2/2.
      if (!haploid || a == b) continue;
      if (a == kMissingAllele) a = b; else b = a;
    }
    if (a >= alleleCount || b >= alleleCount)
      throw std::runtime_error("Invalid allele index in the genotypes.");
    if (a == b) {
      // 1/1 gets code 2 without a list entry: a code 2 sample absent from the alt-pair list is
      // therefore 1/1.
      codes[s] = a == 0 ? 0 : 2;
      if (a >= 2) {
        w.altPairSamples.push_back(s);
        w.altPairLow.push_back(uint8_t(a));
        w.altPairHigh.push_back(uint8_t(a));
      }
      continue;
    }
    het[s] = 1;
    // Must use the input order, since the pair lists store the alleles sorted. It is set for
    // unphased calls too; AppendPhaseTrack writes it only for phased ones.
    phaseBits[s] = a > b;
    phasedFlags[s] = phase != nullptr && phase[s] != 0;
    if (a == 0 || b == 0) {
      codes[s] = 1;
      // One of the two is zero, so the sum is the other allele. Allele 1 is implied by code 1 and
      // needs no entry.
      const uint32_t k = a + b;
      if (k >= 2) {
        w.altXSamples.push_back(s);
        w.altXAlleles.push_back(uint8_t(k));
      }
    } else {
      codes[s] = 2;
      w.altPairSamples.push_back(s);
      w.altPairLow.push_back(uint8_t(a < b ? a : b));
      w.altPairHigh.push_back(uint8_t(a < b ? b : a));
    }
  }
}

uint8_t EncodeMainTrack(PgenWriter &w) {
  const uint32_t n = w.sampleCount;
  const uint8_t *codes = w.genoCodes.data();
  uint32_t counts[4];
  CountCodes(codes, n, counts);

  // Strict comparisons leave ties with the smaller code. Counts 5, 20, 60, 15 start with top 1 and
  // second 0; code 2 then takes the top and pushes 1 to second, and code 3 changes nothing.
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
  w.recordBuf.clear();

  // For n = 1000 the limit is 125 - 30 + rare, capped at 125: with rare = 10, up to 105 differing
  // samples qualify. A difflist that turns out too long falls back to the plain array without
  // trying the 1-bit form.
  const uint32_t difflistLimit = eighth - 2 * (n / 64) + rare;
  if (top != 1 && diff <= (eighth < difflistLimit ? eighth : difflistLimit)) {
    CollectOtherCodes(codes, n, top, top, w.diffSamples, w.diffValues);
    AppendDifflist(w.recordBuf, w.diffSamples.empty() ? nullptr : w.diffSamples.data(),
                   w.diffValues.empty() ? nullptr : w.diffValues.data(),
                   static_cast<uint32_t>(w.diffSamples.size()), w.sampleIndexBytes);
    if (w.recordBuf.size() <= plain) {
      ++w.nDifflistRecords;
      return static_cast<uint8_t>(4 + top);
    }
    w.recordBuf.clear();
  } else if (rare < n / 16) {
    const uint8_t low = top < second ? top : second;
    const uint8_t high = top < second ? second : top;
    // The sum is distinct for each pair of codes: 0/1 gives 1, 0/2 gives 2, 0/3 gives 3, 1/2 gives
    // 5, 1/3 gives 6 and 2/3 gives 9.
    w.recordBuf.push_back(static_cast<uint8_t>(3 * low + high));
    // Samples with a rare code get bit 0 just like those with low; the difflist that follows
    // supplies their real codes.
    AppendCodeBitArray(w.recordBuf, codes, n, high);
    CollectOtherCodes(codes, n, low, high, w.diffSamples, w.diffValues);
    AppendDifflist(w.recordBuf, w.diffSamples.empty() ? nullptr : w.diffSamples.data(),
                   w.diffValues.empty() ? nullptr : w.diffValues.data(),
                   static_cast<uint32_t>(w.diffSamples.size()), w.sampleIndexBytes);
    if (w.recordBuf.size() <= plain) {
      ++w.nOneBitRecords;
      return 1;
    }
    w.recordBuf.clear();
  }

  AppendTwoBitArray(w.recordBuf, codes, n);
  ++w.nPlainRecords;
  return 0;
}

// Layout: count, first index of each group, group lengths, packed values if given, then the
// deltas. Ids must be ascending. A count of 130 makes groups of 64, 64 and 2.
void AppendDifflist(std::vector<uint8_t> &out, const uint32_t *ids, const uint8_t *values,
                    uint32_t count, uint32_t width) {
  AppendVarint(out, count);
  if (count == 0) return;
  const uint32_t groupCount = (count + kDifflistGroupSize - 1) / kDifflistGroupSize;

  for (uint32_t g = 0; g < groupCount; ++g) {
    const uint32_t first = ids[g * kDifflistGroupSize];
    for (uint32_t b = 0; b < width; ++b) out.push_back(static_cast<uint8_t>(first >> (8 * b)));
  }

  // Kept as a position because later appends may move the buffer. The last group gets no length
  // byte.
  const size_t extraLengthPos = out.size();
  out.resize(out.size() + groupCount - 1, 0);

  if (values != nullptr) AppendPackedValues(out, values, count);

  for (uint32_t g = 0; g < groupCount; ++g) {
    const size_t deltaStart = out.size();
    const uint32_t begin = g * kDifflistGroupSize;
    const uint32_t end = count - begin > kDifflistGroupSize ? begin + kDifflistGroupSize : count;
    for (uint32_t k = begin + 1; k < end; ++k) AppendVarint(out, ids[k] - ids[k - 1]);
    if (g + 1 < groupCount)
      out[extraLengthPos + g] =
          static_cast<uint8_t>(out.size() - deltaStart - (kDifflistGroupSize - 1));
  }
}

bool AppendMultiallelicTrack(PgenWriter &w, uint32_t alleleCount) {
  if (w.altXSamples.empty() && w.altPairSamples.empty()) return false;

  // The format byte precedes the sets but depends on the forms they take, so its place is held and
  // filled in at the end.
  const size_t formatPos = w.recordBuf.size();
  w.recordBuf.push_back(0);
  uint8_t format = 0;

  if (w.altXSamples.empty()) {
    format |= kSetAbsent;
  } else {
    format |= AppendSampleSet(w.recordBuf, w.genoCodes, w.sampleCount, 1, w.altXSamples,
                              w.sampleIndexBytes);
    AppendAltXCodes(w.recordBuf, w.altXAlleles, alleleCount);
  }

  if (w.altPairSamples.empty()) {
    format |= kSetAbsent << 4;
  } else {
    format |= AppendSampleSet(w.recordBuf, w.genoCodes, w.sampleCount, 2, w.altPairSamples,
                              w.sampleIndexBytes) << 4;
    AppendAltPairCodes(w.recordBuf, w.altPairLow, w.altPairHigh, alleleCount);
  }

  w.recordBuf[formatPos] = format;
  ++w.nMultiallelicRecords;
  return true;
}

bool AppendPhaseTrack(PgenWriter &w) {
  if (!w.phased) return false;

  uint32_t hetCount = 0, phasedCount = 0;
  for (uint32_t s = 0; s < w.sampleCount; ++s) {
    if (w.hetFlags[s]) {
      ++hetCount;
      phasedCount += w.phasedFlags[s] != 0;
    }
  }
  if (phasedCount == 0) return false;

  const bool allPhased = phasedCount == hetCount;
  CodePacker bits(w.recordBuf, 1);
  // The leading bit shares its byte with the first calls: three phased calls with orientations 1,
  // 0, 1 give 0x0A.
  bits.Put(allPhased ? 0 : 1);
  for (uint32_t s = 0; s < w.sampleCount; ++s) {
    if (w.hetFlags[s]) bits.Put(allPhased ? w.phaseBits[s] != 0 : w.phasedFlags[s] != 0);
  }
  // Pads the flags to a whole byte, so the orientations of a partly phased variant start on a
  // fresh one.
  bits.Flush();
  if (!allPhased) {
    for (uint32_t s = 0; s < w.sampleCount; ++s) {
      if (w.hetFlags[s] && w.phasedFlags[s]) bits.Put(w.phaseBits[s] != 0);
    }
    bits.Flush();
  }

  ++w.nPhasedRecords;
  return true;
}

// The order matters: classification feeds every track, and EncodeMainTrack clears recordBuf, so
// the other tracks must be appended after it. Its type stays below 8, leaving bits 8 and 16 free
// to flag them.
uint8_t AssembleVariantRecord(PgenWriter &w, const uint8_t *alleles, const uint8_t *phase,
                              uint32_t alleleCount, bool haploid) {
  reference::ClassifyVariant(w, alleles, phase, alleleCount, haploid);
  uint8_t type = reference::EncodeMainTrack(w);
  if (reference::AppendMultiallelicTrack(w, alleleCount)) type |= 8;
  if (w.phased && reference::AppendPhaseTrack(w)) type |= 16;
  return type;
}

}  // namespace korvane::reference
