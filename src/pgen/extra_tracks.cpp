// The optional tracks behind the main track of a PGEN variant record: the multiallelic
// track (which alternate alleles the calls coded 1 and 2 carry) and the phase track.
#include "pgen/pgen_writer.h"

namespace korvane {

namespace {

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

// Writes the members of one multiallelic sample set, whose reference population is
// the samples carrying populationCode, and returns the form's nibble value. A set
// smaller than a ninth of its population is cheaper as a list of sample indices.
uint8_t AppendSampleSet(std::vector<uint8_t> &out, const std::vector<uint8_t> &codes,
                        uint32_t sampleCount, uint8_t populationCode,
                        const std::vector<uint32_t> &members, uint32_t sampleIndexBytes) {
  uint32_t population = 0;
  for (uint32_t s = 0; s < sampleCount; ++s) population += codes[s] == populationCode;

  const uint32_t memberCount = static_cast<uint32_t>(members.size());
  if (memberCount < population / 9) {
    AppendDifflist(out, members.data(), nullptr, memberCount, sampleIndexBytes);
    return kSetDifflist;
  }
  CodePacker bits(out, 1);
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

// k - 2 per alt-X member, in the narrowest width that holds every allele of the variant.
void AppendAltXCodes(std::vector<uint8_t> &out, const std::vector<uint8_t> &alleles,
                     uint32_t alleleCount) {
  if (alleleCount <= 3) return;  // allele 2 is the only choice
  const uint32_t bitsPerCode = alleleCount == 4 ? 1 : alleleCount <= 6 ? 2 : alleleCount <= 18 ? 4 : 8;
  CodePacker packer(out, bitsPerCode);
  for (uint8_t allele : alleles) packer.Put(allele - 2u);
  packer.Flush();
}

// low - 1 and high - 1 per alt-pair member; with 3 alleles one bit tells 1/2 from 2/2.
void AppendAltPairCodes(std::vector<uint8_t> &out, const std::vector<uint8_t> &lows,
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

}  // namespace

bool PgenWriter::AppendMultiallelicTrack(uint32_t alleleCount) {
  if (altXSamples.empty() && altPairSamples.empty()) return false;

  const size_t formatPos = recordBuf.size();
  recordBuf.push_back(0);
  uint8_t format = 0;

  if (altXSamples.empty()) {
    format |= kSetAbsent;
  } else {
    format |= AppendSampleSet(recordBuf, genoCodes, sampleCount, 1, altXSamples, sampleIndexBytes);
    AppendAltXCodes(recordBuf, altXAlleles, alleleCount);
  }

  if (altPairSamples.empty()) {
    format |= kSetAbsent << 4;
  } else {
    format |= AppendSampleSet(recordBuf, genoCodes, sampleCount, 2, altPairSamples,
                              sampleIndexBytes) << 4;
    AppendAltPairCodes(recordBuf, altPairLow, altPairHigh, alleleCount);
  }

  recordBuf[formatPos] = format;
  ++nMultiallelicRecords;
  return true;
}

bool PgenWriter::AppendPhaseTrack() {
  // Type bit 16 must never reach a writer whose header stores 4-bit record types.
  if (!phased) return false;

  uint32_t hetCount = 0, phasedCount = 0;
  for (uint32_t s = 0; s < sampleCount; ++s) {
    if (hetFlags[s]) {
      ++hetCount;
      phasedCount += phasedFlags[s] != 0;
    }
  }
  if (phasedCount == 0) return false;

  // Leading bit 0: every heterozygous call is phased and the orientations follow at once.
  // Leading bit 1: a phased flag per heterozygous call, then the orientations of the phased ones.
  const bool allPhased = phasedCount == hetCount;
  CodePacker bits(recordBuf, 1);
  bits.Put(allPhased ? 0 : 1);
  for (uint32_t s = 0; s < sampleCount; ++s) {
    if (hetFlags[s]) bits.Put(allPhased ? phaseBits[s] != 0 : phasedFlags[s] != 0);
  }
  bits.Flush();
  if (!allPhased) {
    for (uint32_t s = 0; s < sampleCount; ++s) {
      if (hetFlags[s] && phasedFlags[s]) bits.Put(phaseBits[s] != 0);
    }
    bits.Flush();
  }

  ++nPhasedRecords;
  return true;
}

}  // namespace korvane
