// The variant record built one sample at a time: the classification, the difflist and
// the loops that the track encoders of track_encoders.h run over the per-sample state.
// These define the record bytes; the writer's word-at-a-time versions must match them.
#include <stdexcept>

#include "pgen/base_diff.h"
#include "pgen/track_encoders.h"
#include "pgen/variant_record.h"
#include "reference_encoders.h"

namespace korvane::reference {

namespace {

// Seven bits a byte, lowest first, with the top bit set on all but the last byte. 300 becomes
// 0xAC, 0x02; a value below 128, zero included, takes one byte.
void AppendVarint(std::vector<uint8_t> &out, uint32_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<uint8_t>(value));
}

// The low two bits of each code, four codes per byte.
void AppendTwoBitCodes(std::vector<uint8_t> &out, const uint8_t *codes, uint32_t count) {
  CodePacker packer(out, 2);
  for (uint32_t k = 0; k < count; ++k) packer.Put(codes[k]);
  packer.Flush();
}

// The loops handed as a template argument to the encoder templates at the end of the file, which
// call them by these names.
struct PlainLoops {
  static constexpr auto AppendDifflist = reference::AppendDifflist;

  static const uint8_t *CodesOf(const PgenWriter &w) { return w.genoCodes.data(); }

  static void CountCodes(const uint8_t *codes, uint32_t sampleCount, uint32_t counts[4]) {
    counts[0] = counts[1] = counts[2] = counts[3] = 0;
    for (uint32_t i = 0; i < sampleCount; ++i) ++counts[codes[i] & 3];
  }

  static constexpr auto AppendTwoBitArray = AppendTwoBitCodes;

  static void AppendCodeBitArray(std::vector<uint8_t> &out, const uint8_t *codes,
                                 uint32_t sampleCount, uint8_t code) {
    CodePacker bits(out, 1);
    for (uint32_t i = 0; i < sampleCount; ++i) bits.Put(codes[i] == code);
    bits.Flush();
  }

  // Samples come out in ascending order, as the deltas of AppendDifflist() need. Both output
  // arrays need room for every sample that has neither kept code.
  static uint32_t CollectOtherCodes(const uint8_t *codes, uint32_t sampleCount, uint8_t keepA,
                                    uint8_t keepB, uint32_t *samples, uint8_t *values) {
    uint32_t count = 0;
    for (uint32_t i = 0; i < sampleCount; ++i) {
      if (codes[i] != keepA && codes[i] != keepB) {
        samples[count] = i;
        values[count] = codes[i];
        ++count;
      }
    }
    return count;
  }

  static uint32_t CountPopulation(PgenWriter &w, uint8_t code) {
    uint32_t count = 0;
    for (uint32_t s = 0; s < w.sampleCount; ++s) count += w.genoCodes[s] == code;
    return count;
  }

  // `members` must be ascending and hold only samples of this `code`: `next` moves on only at a
  // match, so a stray entry would hide those after it. Samples 2, 5 and 9 of the code with members
  // {5} give the bits 0, 1, 0.
  static void AppendMemberBits(PgenWriter &w, uint8_t code, const std::vector<uint32_t> &members,
                               uint32_t /* populationCount */) {
    CodePacker bits(w.recordBuf, 1);
    size_t next = 0;
    for (uint32_t s = 0; s < w.sampleCount; ++s) {
      if (w.genoCodes[s] != code) continue;
      const bool isMember = next < members.size() && members[next] == s;
      next += isMember;
      bits.Put(isMember);
    }
    bits.Flush();
  }

  static PhaseCounts CountPhaseCalls(PgenWriter &w) {
    PhaseCounts counts;
    for (uint32_t s = 0; s < w.sampleCount; ++s) {
      // The flag is tested rather than code 1, since a call of two different alternate alleles is
      // heterozygous but has code 2.
      if (w.hetFlags[s]) {
        ++counts.het;
        counts.phased += w.phasedFlags[s] != 0;
      }
    }
    return counts;
  }

  // The leading bit comes before the calls, so the j-th heterozygous call has bit j, counted from
  // 1.
  static void AppendHetBits(PgenWriter &w, uint32_t leadingBit, PhaseBit bit,
                            uint32_t /* hetCount */) {
    const std::vector<uint8_t> &source = bit == PhaseBit::kPhased ? w.phasedFlags : w.phaseBits;
    CodePacker bits(w.recordBuf, 1);
    bits.Put(leadingBit);
    for (uint32_t s = 0; s < w.sampleCount; ++s) {
      if (w.hetFlags[s]) bits.Put(source[s] != 0);
    }
    bits.Flush();
  }

  static void AppendPhasedOrientations(PgenWriter &w, uint32_t /* phasedCount */) {
    CodePacker bits(w.recordBuf, 1);
    for (uint32_t s = 0; s < w.sampleCount; ++s) {
      if (w.hetFlags[s] && w.phasedFlags[s]) bits.Put(w.phaseBits[s] != 0);
    }
    bits.Flush();
  }
};

}  // namespace

void ClassifyVariant(PgenWriter &w, const uint8_t *alleles, const uint8_t *phase,
                     uint32_t alleleCount, bool haploid) {
  // The lists grow by push_back, so entries of the previous variant must be dropped; the
  // per-sample arrays are overwritten in the loop instead.
  w.altXSamples.clear(), w.altXAlleles.clear();
  w.altPairSamples.clear(), w.altPairLow.clear(), w.altPairHigh.clear();
  uint8_t *codes = w.genoCodes.data();
  uint8_t *het = w.hetFlags.data();
  uint8_t *phasedFlags = w.phasedFlags.data();
  uint8_t *phaseBits = w.phaseBits.data();
  const uint32_t n = w.sampleCount;
  for (uint32_t s = 0; s < n; ++s) {
    uint32_t a = alleles[2 * s], b = alleles[2 * s + 1];
    // Starts as a missing, unphased call, which is what the `continue` for missing alleles leaves
    // behind.
    codes[s] = 3, het[s] = 0, phasedFlags[s] = 0, phaseBits[s] = 0;
    if (a == kMissingByte || b == kMissingByte) {
      // Half-missing calls become missing unless `haploid` is set, where the known allele is taken
      // twice: missing/1 is coded as 1/1. With both missing, the call stays missing.
      if (!haploid || a == b) continue;
      if (a == kMissingByte)
        a = b;
      else
        b = a;
    }
    // Tested after the missing values are dealt with, so the missing byte is not mistaken for an
    // allele out of range.
    if (a >= alleleCount || b >= alleleCount) throw InvalidAlleleIndex();
    if (a == b) {
      // Code 2 covers any pair without the reference allele, so 2/2 needs its alleles listed as
      // well, while 1/1 is the default and is not listed.
      codes[s] = a == 0 ? 0 : 2;
      if (a >= 2) {
        w.altPairSamples.push_back(s);
        w.altPairLow.push_back(uint8_t(a));
        w.altPairHigh.push_back(uint8_t(a));
      }
      continue;
    }
    het[s] = 1;
    // Records the order as given, 1 for 1/0 and 0 for 0/1, whether or not the call is phased.
    phaseBits[s] = a > b;
    phasedFlags[s] = phase != nullptr && phase[s] != 0;
    if (a == 0 || b == 0) {
      codes[s] = 1;
      // One of the two is 0, so the sum is the alternate allele. Only 2 and above are listed; a
      // plain code 1 implies allele 1.
      const uint32_t k = a + b;
      if (k >= 2) {
        w.altXSamples.push_back(s);
        w.altXAlleles.push_back(uint8_t(k));
      }
    } else {
      codes[s] = 2;
      w.altPairSamples.push_back(s);
      // The pair is stored low allele first; the order lost here is kept in `phaseBits`.
      w.altPairLow.push_back(uint8_t(a < b ? a : b));
      w.altPairHigh.push_back(uint8_t(a < b ? b : a));
    }
  }
}

uint8_t EncodeMainTrack(PgenWriter &w) { return EncodeMainTrackWith<PlainLoops>(w); }

// `ids` must be ascending, and `width` bytes must be enough for the largest. The parts follow one
// another: count, first id of each group, group lengths, optional two-bit values, then the id
// deltas.
void AppendDifflist(std::vector<uint8_t> &out, const uint32_t *ids, const uint8_t *values,
                    uint32_t count, uint32_t width) {
  AppendVarint(out, count);
  // An empty list is the single count byte 0. Going on would also make `groupCount - 1` wrap
  // around below zero.
  if (count == 0) return;
  const uint32_t groupCount = (count + kDifflistGroupSize - 1) / kDifflistGroupSize;

  for (uint32_t g = 0; g < groupCount; ++g) {
    const uint32_t first = ids[g * kDifflistGroupSize];
    // Lowest byte first: id 300 at width 2 is written as 0x2C, 0x01.
    for (uint32_t b = 0; b < width; ++b) out.push_back(static_cast<uint8_t>(first >> (8 * b)));
  }

  const size_t extraLengthPos = out.size();
  // Holds a place for the lengths, known only once the deltas are written. An index is kept rather
  // than a pointer because `out` may reallocate as it grows.
  out.resize(out.size() + groupCount - 1, 0);

  if (values != nullptr) AppendTwoBitCodes(out, values, count);

  for (uint32_t g = 0; g < groupCount; ++g) {
    const size_t deltaStart = out.size();
    const uint32_t begin = g * kDifflistGroupSize;
    const uint32_t end = count - begin > kDifflistGroupSize ? begin + kDifflistGroupSize : count;
    for (uint32_t k = begin + 1; k < end; ++k) AppendVarint(out, ids[k] - ids[k - 1]);
    // A full group has kDifflistGroupSize - 1 deltas of at least one byte each, so only the bytes
    // beyond that are stored: two deltas of two bytes among single-byte ones give 2. The last
    // group has no length entry.
    if (g + 1 < groupCount)
      out[extraLengthPos + g] =
          static_cast<uint8_t>(out.size() - deltaStart - (kDifflistGroupSize - 1));
  }
}

bool AppendMultiallelicTrack(PgenWriter &w, uint32_t alleleCount) {
  return AppendMultiallelicTrackWith<PlainLoops>(w, alleleCount);
}

bool AppendPhaseTrack(PgenWriter &w) { return AppendPhaseTrackWith<PlainLoops>(w); }

uint8_t AssembleVariantRecord(PgenWriter &w, const uint8_t *alleles, const uint8_t *phase,
                              uint32_t alleleCount, bool haploid) {
  // Classification must come first, since the encoders read the codes, flags and lists it fills.
  // The tracks are then appended in record order, and 8 and 16 are added to the type only for a
  // track that was really written.
  reference::ClassifyVariant(w, alleles, phase, alleleCount, haploid);
  uint8_t type = w.compact ? reference::EncodeMainTrackCompact(w) : reference::EncodeMainTrack(w);
  if (reference::AppendMultiallelicTrack(w, alleleCount)) type |= 8;
  if (w.phased && reference::AppendPhaseTrack(w)) type |= 16;
  return type;
}

}  // namespace korvane::reference
