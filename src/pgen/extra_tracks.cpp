// The optional tracks behind the main track of a PGEN variant record: the multiallelic
// track (which alternate alleles the calls coded 1 and 2 carry) and the phase track.
//
// Their layout is decided in track_encoders.h. Their bit arrays take one bit per sample
// of a subset (the samples of one code, the heterozygous calls, the phased ones): the
// loops here hold the subsets as 64-bit masks over the samples and gather the bits from
// a mask of the same layout, one set bit of the subset at a time.
#include <algorithm>

#include "pgen/byte_lanes.h"
#include "pgen/track_encoders.h"

namespace korvane {

namespace {

// Writes a bit array of known length into bytes reserved for it, 64 bits at a time.
class BitArrayWriter {
 public:
  // Reserves the bytes of bitCount bits at the end of out, which must not grow before
  // Finish.
  BitArrayWriter(std::vector<uint8_t> &out, size_t bitCount) {
    const size_t start = out.size();
    out.resize(start + (bitCount + 7) / 8);
    out_ = out.data() + start;
  }

  void Put(uint64_t bit) {
    pending_ |= bit << usedBits_;
    if (++usedBits_ == 64) {
      lanes::StoreLE64(out_, pending_);
      out_ += 8;
      pending_ = 0;
      usedBits_ = 0;
    }
  }

  // Puts bit j of source for every set bit j of subset, in ascending order, over masks
  // of `words` words.
  void PutSelected(const uint64_t *source, const uint64_t *subset, uint32_t words) {
    for (uint32_t k = 0; k < words; ++k) {
      for (uint64_t bits = subset[k]; bits != 0; bits &= bits - 1)
        Put((source[k] >> lanes::LowestBit(bits)) & 1);
    }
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

// Room for `count` masks over the samples in sampleMasks.
uint64_t *SampleMasks(PgenWriter &w, uint32_t count) {
  const size_t words = size_t(count) * MaskWords(w.sampleCount);
  if (w.sampleMasks.size() < words) w.sampleMasks.resize(words);
  return w.sampleMasks.data();
}

// The masks of the phase track in sampleMasks.
struct PhaseMasks {
  uint64_t *het, *phasedHet, *firstLarger;
};

PhaseMasks PhaseMasksOf(PgenWriter &w) {
  const uint32_t words = MaskWords(w.sampleCount);
  uint64_t *het = SampleMasks(w, 3);
  return {het, het + words, het + 2 * size_t(words)};
}

// sampleMasks holds, for a multiallelic sample set, the population and then the
// members; for the phase track, the PhaseMasks.
struct WordLoops {
  static constexpr auto AppendDifflist = korvane::AppendDifflist;

  static uint32_t CountPopulation(PgenWriter &w, uint8_t code) {
    const uint32_t words = MaskWords(w.sampleCount);
    uint64_t *population = SampleMasks(w, 2);
    uint32_t count = 0;
    for (uint32_t k = 0; k < words; ++k) {
      population[k] =
          lanes::EqualMask64(w.genoCodes.data() + 64 * k, MaskWidth(w.sampleCount, k), code);
      count += lanes::PopCount64(population[k]);
    }
    return count;
  }

  static void AppendMemberBits(PgenWriter &w, uint8_t /* code */,
                               const std::vector<uint32_t> &members, uint32_t populationCount) {
    const uint32_t words = MaskWords(w.sampleCount);
    const uint64_t *population = w.sampleMasks.data();
    uint64_t *isMember = w.sampleMasks.data() + words;
    std::fill(isMember, isMember + words, 0);
    for (uint32_t s : members) isMember[s / 64] |= 1ull << (s % 64);
    BitArrayWriter bits(w.recordBuf, populationCount);
    bits.PutSelected(isMember, population, words);
    bits.Finish();
  }

  static PhaseCounts CountPhaseCalls(PgenWriter &w) {
    const uint32_t words = MaskWords(w.sampleCount);
    const PhaseMasks m = PhaseMasksOf(w);
    PhaseCounts counts;
    for (uint32_t k = 0; k < words; ++k) {
      const uint32_t base = 64 * k, width = MaskWidth(w.sampleCount, k);
      m.het[k] = lanes::NonZeroMask64(w.hetFlags.data() + base, width);
      m.phasedHet[k] = m.het[k] & lanes::NonZeroMask64(w.phasedFlags.data() + base, width);
      m.firstLarger[k] = lanes::NonZeroMask64(w.phaseBits.data() + base, width);
      counts.het += lanes::PopCount64(m.het[k]);
      counts.phased += lanes::PopCount64(m.phasedHet[k]);
    }
    return counts;
  }

  static void AppendHetBits(PgenWriter &w, uint32_t leadingBit, PhaseBit bit, uint32_t hetCount) {
    const PhaseMasks m = PhaseMasksOf(w);
    BitArrayWriter bits(w.recordBuf, 1 + size_t(hetCount));
    bits.Put(leadingBit);
    bits.PutSelected(bit == PhaseBit::kPhased ? m.phasedHet : m.firstLarger, m.het,
                     MaskWords(w.sampleCount));
    bits.Finish();
  }

  static void AppendPhasedOrientations(PgenWriter &w, uint32_t phasedCount) {
    const PhaseMasks m = PhaseMasksOf(w);
    BitArrayWriter bits(w.recordBuf, phasedCount);
    bits.PutSelected(m.firstLarger, m.phasedHet, MaskWords(w.sampleCount));
    bits.Finish();
  }
};

}  // namespace

bool PgenWriter::AppendMultiallelicTrack(uint32_t alleleCount) {
  return AppendMultiallelicTrackWith<WordLoops>(*this, alleleCount);
}

bool PgenWriter::AppendPhaseTrack() { return AppendPhaseTrackWith<WordLoops>(*this); }

}  // namespace korvane
