// The optional tracks behind the main track of a PGEN variant record: the multiallelic
// track (which alternate alleles the calls coded 1 and 2 carry) and the phase track.
//
// Their bit arrays take one bit per sample of a subset (the samples of one code, the
// heterozygous calls, the phased ones): the subsets are held as 64-bit masks over the
// samples and the bits are gathered from a mask of the same layout, one set bit of the
// subset at a time.
#include "pgen/byte_lanes.h"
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

// Writes a bit array of known length into bytes reserved for it, 64 bits at a time.
class BitArrayWriter {
 public:
  explicit BitArrayWriter(uint8_t *out) : out_(out) {}

  void Put(uint64_t bit) {
    pending_ |= bit << usedBits_;
    if (++usedBits_ == 64) {
      lanes::StoreLE64(out_, pending_);
      out_ += 8;
      pending_ = 0;
      usedBits_ = 0;
    }
  }

  // Puts bit j of source for every set bit j of subset, in ascending order.
  void PutSelected(uint64_t source, uint64_t subset) {
    for (; subset != 0; subset &= subset - 1) Put((source >> lanes::LowestBit(subset)) & 1);
  }

  // Writes the bytes of a partly filled last word.
  void Finish() {
    for (uint32_t b = 0; 8 * b < usedBits_; ++b)
      out_[b] = static_cast<uint8_t>(pending_ >> (8 * b));
  }

 private:
  uint8_t *out_;
  uint64_t pending_ = 0;
  uint32_t usedBits_ = 0;
};

uint32_t MaskWords(uint32_t sampleCount) { return (sampleCount + 63) / 64; }

uint32_t MaskWidth(uint32_t sampleCount, uint32_t word) {
  const uint32_t left = sampleCount - 64 * word;
  return left < 64 ? left : 64;
}

// Writes the members of one multiallelic sample set, whose reference population is
// the samples carrying populationCode, and returns the form's nibble value. A set
// smaller than a ninth of its population is cheaper as a list of sample indices.
// masks has room for two masks over the samples.
uint8_t AppendSampleSet(std::vector<uint8_t> &out, const std::vector<uint8_t> &codes,
                        uint32_t sampleCount, uint8_t populationCode,
                        const std::vector<uint32_t> &members, uint32_t sampleIndexBytes,
                        uint64_t *masks) {
  const uint32_t words = MaskWords(sampleCount);
  uint64_t *population = masks, *isMember = masks + words;
  uint32_t populationCount = 0;
  for (uint32_t w = 0; w < words; ++w) {
    population[w] = lanes::EqualMask64(codes.data() + 64 * w, MaskWidth(sampleCount, w),
                                       populationCode);
    populationCount += lanes::PopCount64(population[w]);
    isMember[w] = 0;
  }

  const uint32_t memberCount = static_cast<uint32_t>(members.size());
  if (memberCount < populationCount / 9) {
    AppendDifflist(out, members.data(), nullptr, memberCount, sampleIndexBytes);
    return kSetDifflist;
  }
  for (uint32_t s : members) isMember[s / 64] |= 1ull << (s % 64);
  const size_t start = out.size();
  out.resize(start + (populationCount + 7) / 8);
  BitArrayWriter bits(out.data() + start);
  for (uint32_t w = 0; w < words; ++w) bits.PutSelected(isMember[w], population[w]);
  bits.Finish();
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

  if (sampleMasks.size() < 2 * size_t(MaskWords(sampleCount)))
    sampleMasks.resize(2 * size_t(MaskWords(sampleCount)));
  const size_t formatPos = recordBuf.size();
  recordBuf.push_back(0);
  uint8_t format = 0;

  if (altXSamples.empty()) {
    format |= kSetAbsent;
  } else {
    format |= AppendSampleSet(recordBuf, genoCodes, sampleCount, 1, altXSamples, sampleIndexBytes,
                              sampleMasks.data());
    AppendAltXCodes(recordBuf, altXAlleles, alleleCount);
  }

  if (altPairSamples.empty()) {
    format |= kSetAbsent << 4;
  } else {
    format |= AppendSampleSet(recordBuf, genoCodes, sampleCount, 2, altPairSamples,
                              sampleIndexBytes, sampleMasks.data()) << 4;
    AppendAltPairCodes(recordBuf, altPairLow, altPairHigh, alleleCount);
  }

  recordBuf[formatPos] = format;
  ++nMultiallelicRecords;
  return true;
}

bool PgenWriter::AppendPhaseTrack() {
  // Type bit 16 must never reach a writer whose header stores 4-bit record types.
  if (!phased) return false;

  const uint32_t words = MaskWords(sampleCount);
  if (sampleMasks.size() < 3 * size_t(words)) sampleMasks.resize(3 * size_t(words));
  uint64_t *het = sampleMasks.data(), *phasedHet = het + words, *firstLarger = phasedHet + words;
  uint32_t hetCount = 0, phasedCount = 0;
  for (uint32_t w = 0; w < words; ++w) {
    const uint32_t base = 64 * w, width = MaskWidth(sampleCount, w);
    het[w] = lanes::NonZeroMask64(hetFlags.data() + base, width);
    phasedHet[w] = het[w] & lanes::NonZeroMask64(phasedFlags.data() + base, width);
    firstLarger[w] = lanes::NonZeroMask64(phaseBits.data() + base, width);
    hetCount += lanes::PopCount64(het[w]);
    phasedCount += lanes::PopCount64(phasedHet[w]);
  }
  if (phasedCount == 0) return false;

  // Leading bit 0: every heterozygous call is phased and the orientations follow at once.
  // Leading bit 1: a phased flag per heterozygous call, then the orientations of the phased ones.
  const bool allPhased = phasedCount == hetCount;
  const size_t flagBytes = (1 + size_t(hetCount) + 7) / 8;
  const size_t start = recordBuf.size();
  recordBuf.resize(start + flagBytes + (allPhased ? 0 : (size_t(phasedCount) + 7) / 8));
  BitArrayWriter flags(recordBuf.data() + start);
  flags.Put(allPhased ? 0 : 1);
  for (uint32_t w = 0; w < words; ++w)
    flags.PutSelected(allPhased ? firstLarger[w] : phasedHet[w], het[w]);
  flags.Finish();
  if (!allPhased) {
    BitArrayWriter orientations(recordBuf.data() + start + flagBytes);
    for (uint32_t w = 0; w < words; ++w) orientations.PutSelected(firstLarger[w], phasedHet[w]);
    orientations.Finish();
  }

  ++nPhasedRecords;
  return true;
}

}  // namespace korvane
