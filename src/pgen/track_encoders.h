// The tracks of a variant record, encoded once over interchangeable loops.
//
// Each encoder is a template over a `Loops` type whose static functions do the work
// that visits the samples (counting, packing, collecting, gathering bits). Everything
// else is decided here: the ranking of the codes, the difflist and 1-bit gates, the
// size checks and counters, the multiallelic format byte and set forms, the widths of
// the allele codes and the layout of the phase track. The writer instantiates the
// encoders with its word-at-a-time loops (main_track.cpp, extra_tracks.cpp),
// reference_encoders.cpp with plain per-sample loops, so that comparing the two
// records checks the loops.
//
// Main track (Codes is how the loops hold a variant's codes: one a byte, or packed):
//   Codes CodesOf(const PgenWriter &w);
//   void CountCodes(Codes codes, uint32_t n, uint32_t counts[4]);
//   void AppendTwoBitArray(std::vector<uint8_t> &out, Codes codes, uint32_t n);
//   void AppendCodeBitArray(std::vector<uint8_t> &out, Codes codes, uint32_t n,
//                           uint8_t code);  // bit i set where sample i carries code
//   uint32_t CollectOtherCodes(Codes codes, uint32_t n, uint8_t keepA, uint8_t keepB,
//                              uint32_t *samples, uint8_t *values);  // returns the count
//   void AppendDifflist(...);  // as korvane::AppendDifflist
// Multiallelic track (AppendMemberBits follows the CountPopulation of the same set):
//   uint32_t CountPopulation(PgenWriter &w, uint8_t code);  // samples carrying code
//   void AppendMemberBits(PgenWriter &w, uint8_t code, const std::vector<uint32_t> &members,
//                         uint32_t populationCount);  // a bit per sample carrying code
// Phase track (the bit writers follow the CountPhaseCalls of the same variant):
//   PhaseCounts CountPhaseCalls(PgenWriter &w);
//   void AppendHetBits(PgenWriter &w, uint32_t leadingBit, PhaseBit bit, uint32_t hetCount);
//       // leadingBit, then `bit` of each heterozygous call, as one bit array
//   void AppendPhasedOrientations(PgenWriter &w, uint32_t phasedCount);
//       // phaseBits of each phased heterozygous call, as one bit array
#pragma once

#include <cstdint>
#include <vector>

#include "pgen/code_words.h"
#include "pgen/pgen_writer.h"

namespace korvane {

// Entries per difflist group; each group's first index is stored whole in its header.
constexpr uint32_t kDifflistGroupSize = 64;

// Set-form values of the multiallelic format byte, one nibble per sample set.
constexpr uint8_t kSetBitArray = 0;
constexpr uint8_t kSetDifflist = 1;
constexpr uint8_t kSetAbsent = 15;

// Packs codes of 1, 2, 4 or 8 bits, least significant bit first, into bytes appended
// to out; call Flush once after the last code so a partly filled byte is kept.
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

// ---- Main track -------------------------------------------------------------------

// Writes the 2-bit genotype codes as a plain 2-bit array (type 0), a 1-bit array over
// the two leading codes patched by a difflist (type 1) or a difflist against the most
// common code (type 4 + code); see PgenWriter::EncodeMainTrack. With a tally the
// counts of the codes are taken from it.
// What the counts of the codes decide: the two leading codes and which form is tried.
struct OwnFormPlan {
  uint8_t top = 0, second = 1;
  uint32_t diff = 0;  // samples whose code is not top
  uint32_t rare = 0;  // samples with neither leading code
  bool tryDifflist = false, tryOneBit = false;
};

inline OwnFormPlan PlanOwnForm(const uint32_t counts[4], uint32_t n) {
  OwnFormPlan plan;
  // A code moves up only with a strictly larger count: among equal counts the
  // smaller code ranks higher.
  plan.top = counts[0] < counts[1] ? 1 : 0;
  plan.second = 1 - plan.top;
  for (uint8_t code = 2; code < 4; ++code) {
    if (counts[code] > counts[plan.second]) {
      if (counts[code] > counts[plan.top]) {
        plan.second = plan.top;
        plan.top = code;
      } else {
        plan.second = code;
      }
    }
  }
  plan.diff = n - counts[plan.top];
  plan.rare = plan.diff - counts[plan.second];
  // The gates use only the counts; a tried form is kept when its real size is at most plain.
  const uint32_t eighth = n / 8;
  const uint32_t difflistLimit = eighth - 2 * (n / 64) + plan.rare;
  plan.tryDifflist =
      plan.top != 1 && plan.diff <= (eighth < difflistLimit ? eighth : difflistLimit);
  plan.tryOneBit = !plan.tryDifflist && plan.rare < n / 16;
  return plan;
}

template <class Loops>
uint8_t EncodeMainTrackWith(PgenWriter &w, const CodeTally *tally = nullptr) {
  const uint32_t n = w.sampleCount;
  const auto codes = Loops::CodesOf(w);
  uint32_t counts[4];
  if (tally != nullptr) {
    for (int c = 0; c < 4; ++c) counts[c] = tally->counts[c];
  } else {
    Loops::CountCodes(codes, n, counts);
  }
  const OwnFormPlan plan = PlanOwnForm(counts, n);
  const uint8_t top = plan.top, second = plan.second;
  const uint32_t plain = (n + 3) / 4;
  w.recordBuf.clear();
  // With room for the slack of the word-at-a-time collectors.
  if (w.diffSamples.size() < n + words::kListSlack) w.diffSamples.resize(n + words::kListSlack);
  if (w.diffValues.size() < n + words::kListSlack) w.diffValues.resize(n + words::kListSlack);

  // The samples whose code is neither keepA nor keepB, with their codes, as a difflist.
  const auto appendOtherCodes = [&](uint8_t keepA, uint8_t keepB) {
    const uint32_t count = Loops::CollectOtherCodes(codes, n, keepA, keepB, w.diffSamples.data(),
                                                    w.diffValues.data());
    Loops::AppendDifflist(w.recordBuf, w.diffSamples.data(), w.diffValues.data(), count,
                          w.sampleIndexBytes);
  };

  if (plan.tryDifflist) {
    appendOtherCodes(top, top);
    if (w.recordBuf.size() <= plain) {
      ++w.nDifflistRecords;
      return static_cast<uint8_t>(4 + top);
    }
    w.recordBuf.clear();
  } else if (plan.tryOneBit) {
    const uint8_t low = top < second ? top : second;
    const uint8_t high = top < second ? second : top;
    w.recordBuf.push_back(static_cast<uint8_t>(3 * low + high));
    Loops::AppendCodeBitArray(w.recordBuf, codes, n, high);
    appendOtherCodes(low, high);
    if (w.recordBuf.size() <= plain) {
      ++w.nOneBitRecords;
      return 1;
    }
    w.recordBuf.clear();
  }

  Loops::AppendTwoBitArray(w.recordBuf, codes, n);
  ++w.nPlainRecords;
  return 0;
}

// ---- Multiallelic track -----------------------------------------------------------

// k - 2 per alt-X member, in the narrowest width that holds every allele of the variant.
inline void AppendAltXCodes(std::vector<uint8_t> &out, const std::vector<uint8_t> &alleles,
                            uint32_t alleleCount) {
  if (alleleCount <= 3) return;  // allele 2 is the only choice
  const uint32_t bitsPerCode = alleleCount == 4 ? 1 : alleleCount <= 6 ? 2 : alleleCount <= 18 ? 4 : 8;
  CodePacker packer(out, bitsPerCode);
  for (uint8_t allele : alleles) packer.Put(allele - 2u);
  packer.Flush();
}

// low - 1 and high - 1 per alt-pair member; with 3 alleles one bit tells 1/2 from 2/2.
inline void AppendAltPairCodes(std::vector<uint8_t> &out, const std::vector<uint8_t> &lows,
                               const std::vector<uint8_t> &highs, uint32_t alleleCount) {
  const size_t memberCount = lows.size();
  if (alleleCount >= 18) {
    for (size_t j = 0; j < memberCount; ++j) {
      out.push_back(static_cast<uint8_t>(lows[j] - 1));
      out.push_back(static_cast<uint8_t>(highs[j] - 1));
    }
    return;
  }
  if (alleleCount <= 3) {
    CodePacker packer(out, 1);
    for (size_t j = 0; j < memberCount; ++j) packer.Put(lows[j] != 1);
    packer.Flush();
    return;
  }
  // Both alleles in one code: low - 1 in the low half, high - 1 in the high half.
  const uint32_t halfBits = alleleCount <= 5 ? 2 : 4;
  CodePacker packer(out, 2 * halfBits);
  for (size_t j = 0; j < memberCount; ++j)
    packer.Put((lows[j] - 1u) | ((highs[j] - 1u) << halfBits));
  packer.Flush();
}

// Writes the members of one multiallelic sample set, whose reference population is
// the samples carrying populationCode, and returns the form's nibble value. A set
// smaller than a ninth of its population is cheaper as a list of sample indices.
template <class Loops>
uint8_t AppendSampleSet(PgenWriter &w, uint8_t populationCode,
                        const std::vector<uint32_t> &members) {
  const uint32_t populationCount = Loops::CountPopulation(w, populationCode);
  const uint32_t memberCount = static_cast<uint32_t>(members.size());
  if (memberCount < populationCount / 9) {
    Loops::AppendDifflist(w.recordBuf, members.data(), nullptr, memberCount, w.sampleIndexBytes);
    return kSetDifflist;
  }
  Loops::AppendMemberBits(w, populationCode, members, populationCount);
  return kSetBitArray;
}

// See PgenWriter::AppendMultiallelicTrack.
template <class Loops>
bool AppendMultiallelicTrackWith(PgenWriter &w, uint32_t alleleCount) {
  if (w.altXSamples.empty() && w.altPairSamples.empty()) return false;

  const size_t formatPos = w.recordBuf.size();
  w.recordBuf.push_back(0);
  uint8_t format = 0;

  if (w.altXSamples.empty()) {
    format |= kSetAbsent;
  } else {
    format |= AppendSampleSet<Loops>(w, 1, w.altXSamples);
    AppendAltXCodes(w.recordBuf, w.altXAlleles, alleleCount);
  }

  if (w.altPairSamples.empty()) {
    format |= kSetAbsent << 4;
  } else {
    format |= AppendSampleSet<Loops>(w, 2, w.altPairSamples) << 4;
    AppendAltPairCodes(w.recordBuf, w.altPairLow, w.altPairHigh, alleleCount);
  }

  w.recordBuf[formatPos] = format;
  ++w.nMultiallelicRecords;
  return true;
}

// ---- Phase track ------------------------------------------------------------------

// Heterozygous calls (hetFlags set) and those of them that are phased (phasedFlags set).
struct PhaseCounts {
  uint32_t het = 0;
  uint32_t phased = 0;
};

// The bit a bit array of the phase track takes from each call: its phasedFlags or its
// phaseBits (first allele the larger), non-zero read as 1.
enum class PhaseBit { kPhased, kFirstLarger };

// See PgenWriter::AppendPhaseTrack.
template <class Loops>
bool AppendPhaseTrackWith(PgenWriter &w) {
  // Type bit 16 must never reach a writer whose header stores 4-bit record types.
  if (!w.phased) return false;

  const PhaseCounts counts = Loops::CountPhaseCalls(w);
  if (counts.phased == 0) return false;

  // Leading bit 0: every heterozygous call is phased and the orientations follow at once.
  // Leading bit 1: a phased flag per heterozygous call, then the orientations of the phased ones.
  if (counts.phased == counts.het) {
    Loops::AppendHetBits(w, 0, PhaseBit::kFirstLarger, counts.het);
  } else {
    Loops::AppendHetBits(w, 1, PhaseBit::kPhased, counts.het);
    Loops::AppendPhasedOrientations(w, counts.phased);
  }

  ++w.nPhasedRecords;
  return true;
}

}  // namespace korvane
