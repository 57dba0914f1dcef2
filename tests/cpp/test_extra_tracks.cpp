// Multiallelic and phase tracks: set forms and their |R| / 9 threshold, the allele-code
// widths per allele count, format bytes, and both layouts of the phase track.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "pgen/pgen_writer.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Calls = std::vector<std::pair<int, int>>;  // first and second allele; 255 missing
using korvane::PgenWriter;

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes &part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Fills the per-sample vectors and the alt lists of one variant, the way the block
// routine classifies diploid calls. phase holds one flag per call (empty: none phased).
void Classify(PgenWriter &w, const Calls &calls, const std::vector<int> &phase = {}) {
  const uint32_t n = static_cast<uint32_t>(calls.size());
  w.sampleCount = n;
  // Sample indices in difflists take this many bytes: one up to 255 samples, two beyond. Two bytes
  // reach index 65535, so larger inputs do not fit this helper.
  w.sampleIndexBytes = n <= 0xFF ? 1 : 2;
  w.genoCodes.assign(n, 0);
  w.hetFlags.assign(n, 0);
  w.phasedFlags.assign(n, 0);
  w.phaseBits.assign(n, 0);
  // The lists below are filled with push_back, and CountersGrowOncePerTrack classifies several
  // variants on one writer. Without these clears, members of the previous variant would reappear
  // in the next one.
  w.altXSamples.clear();
  w.altXAlleles.clear();
  w.altPairSamples.clear();
  w.altPairLow.clear();
  w.altPairHigh.clear();
  for (uint32_t s = 0; s < n; ++s) {
    const int a = calls[s].first, b = calls[s].second;
    // A non-empty phase needs one entry per call, since it is indexed by sample. Only the
    // heterozygous branches use the flag, so a flag on a missing or homozygous call has no effect.
    const uint8_t phasedByte = !phase.empty() && phase[s] != 0;
    // One missing allele makes the whole call missing, so a half call never reaches the sets or
    // the phase vectors.
    if (a == 255 || b == 255) {
      w.genoCodes[s] = 3;
    } else if (a == 0 && b == 0) {
      w.genoCodes[s] = 0;
    } else if (a == 0 || b == 0) {
      // One of the two alleles is 0, so the sum is the other one: 0/2 and 2/0 both give k = 2. The
      // order is kept only in phaseBits, which is 1 when the nonzero allele comes first.
      const int k = a + b;
      w.genoCodes[s] = 1;
      w.hetFlags[s] = 1;
      w.phaseBits[s] = a == k;
      w.phasedFlags[s] = phasedByte;
      // Code 1 by itself stands for allele 1, so only alleles from 2 upwards are listed as
      // exceptions.
      if (k >= 2) {
        w.altXSamples.push_back(s);
        w.altXAlleles.push_back(static_cast<uint8_t>(k));
      }
    } else {
      w.genoCodes[s] = 2;
      // A call with two equal alleles has no orientation, so it keeps hetFlags at 0 and gets no
      // position in the phase track.
      if (a != b) {
        w.hetFlags[s] = 1;
        w.phaseBits[s] = a > b;
        w.phasedFlags[s] = phasedByte;
      }
      // Code 2 by itself stands for 1/1; every other pair, 2/2 included, is an exception. Pairs
      // are stored sorted, so 1/2 and 2/1 give the same entry and differ only in phaseBits.
      if (a != 1 || b != 1) {
        w.altPairSamples.push_back(s);
        w.altPairLow.push_back(static_cast<uint8_t>(std::min(a, b)));
        w.altPairHigh.push_back(static_cast<uint8_t>(std::max(a, b)));
      }
    }
  }
}

Calls Repeat(std::pair<int, int> call, size_t times) { return Calls(times, call); }

Calls Join(std::initializer_list<Calls> parts) {
  Calls all;
  for (const Calls &part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The main track already in the buffer; the tracks must go behind it.
const Bytes kMainTrack = {0xAB, 0xCD};

// ---- Worked example --------------------------------------------------------------

TEST(ExtraTracks, WorkedExampleOfEightSamples) {
  const Calls calls = {{0, 1}, {0, 2}, {2, 0}, {1, 1}, {1, 2}, {2, 2}, {0, 0}, {255, 255}};
  struct Case {
    std::string name;
    std::vector<int> phase;
    Bytes phaseTrack;
  };
  // With every call phased, the first bit is 0 and the orientations of the heterozygous samples 0,
  // 1, 2 and 4 follow: 0, 0, 1, 0, giving 0x08. With sample 1 unphased, the first bit is 1 and the
  // flags 1, 0, 1, 1 follow (0x1B); a new byte then holds the orientations of the three phased
  // calls, 0, 1, 0 (0x02).
  const std::vector<Case> cases = {
      {"every heterozygous call phased", {1, 1, 1, 1, 1, 1, 1, 1}, {0x08}},
      {"sample 1 unphased", {1, 0, 1, 1, 1, 1, 1, 1}, {0x1B, 0x02}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    PgenWriter w;
    w.phased = true;
    Classify(w, calls, c.phase);
    ASSERT_EQ(w.genoCodes, (Bytes{1, 1, 1, 2, 2, 2, 0, 3}));
    w.recordBuf = kMainTrack;
    EXPECT_TRUE(w.AppendMultiallelicTrack(3));
    EXPECT_TRUE(w.AppendPhaseTrack());
    // Format byte 0x00 means two bit arrays. The code-1 samples 0, 1, 2 give the bits 0, 1, 1
    // (0x06), and so do the code-2 samples 3, 4, 5 (0x06). The last byte has one bit for each
    // listed pair: 0 for 1/2 and 1 for 2/2, hence 0x02.
    EXPECT_EQ(w.recordBuf, Cat({kMainTrack, {0x00, 0x06, 0x06, 0x02}, c.phaseTrack}));
    EXPECT_EQ(w.nMultiallelicRecords, 1u);
    EXPECT_EQ(w.nPhasedRecords, 1u);
  }
}

// ---- Multiallelic track ----------------------------------------------------------

struct MultiallelicCase {
  std::string name;
  // Allele 0 is counted too, so the highest allele is alleleCount - 1. The code widths follow from
  // this count, not from the alleles that occur in the calls.
  uint32_t alleleCount;
  Calls calls;
  Bytes track;  // empty: no track
};

TEST(MultiallelicTrack, FormatBytesAndAlleleCodes) {
  // The low nibble of the format byte describes alt-X and the high nibble alt-pair: 0 is a bit
  // array, 1 a difflist, 15 an empty set. Bit arrays count positions among the samples of the
  // matching code, whereas difflists hold sample numbers: in "both sets as difflists" the pair 2/3
  // is the sixth code-2 sample but is stored as sample 25 (0x19). Its code is 1 in the low two
  // bits and 2 in the next two, 0x09.
  const std::vector<MultiallelicCase> cases = {
      {"biallelic variant", 2, {{0, 1}, {1, 1}, {1, 0}, {0, 0}}, {}},
      {"only allele 1 in a triallelic variant", 3, {{0, 1}, {1, 1}}, {}},
      // Alt-X codes k - 2: none for 3 alleles, then 1, 2, 4 and 8 bits.
      {"alt-X, 3 alleles: no codes", 3, {{0, 2}}, {0xF0, 0x01}},
      {"alt-X, 4 alleles: 1-bit codes", 4, {{0, 2}, {0, 3}, {3, 0}}, {0xF0, 0x07, 0x06}},
      {"alt-X, 5 alleles: 2-bit codes", 5, {{0, 4}, {0, 2}, {0, 3}}, {0xF0, 0x07, 0x12}},
      {"alt-X, 6 alleles: 2-bit codes over two bytes", 6,
       {{0, 5}, {0, 5}, {0, 5}, {0, 5}, {0, 2}}, {0xF0, 0x1F, 0xFF, 0x00}},
      {"alt-X, 7 alleles: 4-bit codes", 7, {{0, 6}, {0, 2}, {0, 4}}, {0xF0, 0x07, 0x04, 0x02}},
      {"alt-X, 18 alleles: still 4-bit codes", 18, {{0, 17}, {0, 2}, {0, 9}},
       {0xF0, 0x07, 0x0F, 0x07}},
      {"alt-X, 19 alleles: byte codes", 19, {{0, 18}, {0, 2}}, {0xF0, 0x03, 0x10, 0x00}},
      {"alt-X, 255 alleles", 255, {{0, 254}, {0, 3}}, {0xF0, 0x03, 0xFC, 0x01}},
      {"alt-X bits skip allele-1 calls", 4, {{0, 1}, {0, 3}, {0, 1}, {2, 0}}, {0xF0, 0x0A, 0x01}},
      {"alt-X bits count only code-1 samples", 4, {{0, 0}, {0, 1}, {0, 2}, {255, 255}, {0, 1}, {0, 3}},
       {0xF0, 0x0A, 0x02}},
      // Alt-pair codes low - 1, high - 1: 1 bit for 3 alleles, then 2+2 bits, a byte, two bytes.
      {"alt-pair, 3 alleles: 1 bit tells 1/2 from 2/2", 3, {{1, 2}, {2, 2}, {2, 1}},
       {0x0F, 0x07, 0x02}},
      {"alt-pair, 4 alleles: 2+2 bits", 4, {{1, 3}, {3, 3}}, {0x0F, 0x03, 0xA8}},
      {"alt-pair, 5 alleles: 2+2 bits", 5, {{4, 2}, {1, 2}, {3, 3}}, {0x0F, 0x07, 0x4D, 0x0A}},
      {"alt-pair, 6 alleles: one byte", 6, {{5, 1}}, {0x0F, 0x01, 0x40}},
      {"alt-pair, 17 alleles: one byte, skipping 1/1", 17, {{2, 16}, {1, 1}, {3, 3}},
       {0x0F, 0x05, 0xF1, 0x22}},
      {"alt-pair, 18 alleles: two bytes", 18, {{2, 17}, {1, 1}, {3, 3}},
       {0x0F, 0x05, 0x01, 0x10, 0x02, 0x02}},
      {"alt-pair, 19 alleles: two bytes", 19, {{2, 18}, {1, 1}, {3, 3}},
       {0x0F, 0x05, 0x01, 0x11, 0x02, 0x02}},
      {"alt-pair, 255 alleles", 255, {{254, 253}}, {0x0F, 0x01, 0xFC, 0xFD}},
      // Difflist forms: 1 member among 20 is below 20 div 9 = 2.
      {"both sets as difflists", 4,
       Join({Repeat({0, 1}, 3), {{0, 3}}, Repeat({0, 1}, 16), Repeat({1, 1}, 5), {{2, 3}},
             Repeat({1, 1}, 14)}),
       {0x11, 0x01, 0x03, 0x01, 0x01, 0x19, 0x09}},
      {"only alt-pair, as difflist", 3, Join({Repeat({1, 1}, 19), {{1, 2}}}),
       {0x1F, 0x01, 0x13, 0x00}},
      {"only alt-X, as difflist", 3, Join({{{0, 2}}, Repeat({0, 1}, 19)}), {0xF1, 0x01, 0x00}},
      {"alt-X difflist, alt-pair bit array", 3, Join({{{0, 2}}, Repeat({0, 1}, 19), {{2, 2}}}),
       {0x01, 0x01, 0x00, 0x01, 0x01}},
      {"alt-X difflist with two-byte sample indices", 3, Join({Repeat({0, 1}, 299), {{0, 2}}}),
       {0xF1, 0x01, 0x2B, 0x01}},
  };
  for (const MultiallelicCase &c : cases) {
    SCOPED_TRACE(c.name);
    PgenWriter w;
    Classify(w, c.calls);
    w.recordBuf = kMainTrack;
    // The return value tells whether a track was written. Without exceptions the buffer must stay
    // as it was and the counter must not move.
    EXPECT_EQ(w.AppendMultiallelicTrack(c.alleleCount), !c.track.empty());
    EXPECT_EQ(w.recordBuf, Cat({kMainTrack, c.track}));
    EXPECT_EQ(w.nMultiallelicRecords, c.track.empty() ? 0u : 1u);
  }
}

// A set is a difflist when its size is below |R| div 9, R being the samples coded 1
// (alt-X) or 2 (alt-pair); extra samples of other codes must not count towards R.
TEST(MultiallelicTrack, DifflistBelowANinthOfThePopulation) {
  struct Case {
    bool altPair;
    uint32_t population;
    uint32_t members;  // at samples 0, 9, 18, ...
    bool difflist;
  };
  // The division rounds down: 99 and 100 both give 11, so 10 members make a difflist and 11 do
  // not, while 98 gives 10, which 10 members are not below.
  const std::vector<Case> cases = {
      {false, 100, 11, false}, {false, 100, 10, true}, {false, 99, 10, true},
      {false, 98, 10, false},  {true, 100, 11, false}, {true, 100, 10, true},
      {true, 99, 10, true},    {true, 98, 10, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.altPair ? "alt-pair" : "alt-X") + ", |R| " +
                 std::to_string(c.population) + ", members " + std::to_string(c.members));
    const std::pair<int, int> plainCall = c.altPair ? std::make_pair(1, 1) : std::make_pair(0, 1);
    const std::pair<int, int> memberCall = c.altPair ? std::make_pair(1, 2) : std::make_pair(0, 2);
    Calls calls = Repeat(plainCall, c.population);
    for (uint32_t j = 0; j < c.members; ++j) calls[9 * j] = memberCall;
    // If these samples counted, 98 would become 128 and the limit 14, and the cases with 10 of 98
    // and 11 of 100 members would wrongly turn into difflists.
    calls.resize(c.population + 30, {0, 0});  // 30 hom-ref samples outside R
    PgenWriter w;
    Classify(w, calls);
    ASSERT_TRUE(w.AppendMultiallelicTrack(3));

    Bytes set;
    if (c.difflist) {
      set = {static_cast<uint8_t>(c.members), 0x00};
      // The count and the first index, 0, are already there; this adds members - 1 deltas of 9.
      // With fewer than 64 members there is a single group and so no extra-length byte.
      set.resize(1 + c.members, 9);
    } else {
      set.assign((c.population + 7) / 8, 0);
      // The population comes before the extra samples, so sample number and bit position agree
      // here. Member j = 3 is bit 27, which is bit 3 of byte 3.
      for (uint32_t j = 0; j < c.members; ++j) set[9 * j / 8] |= 1 << (9 * j % 8);
    }
    const uint8_t nibble = c.difflist ? 1 : 0;
    // With three alleles alt-X needs no allele codes, so its track ends with the set, while
    // alt-pair adds one bit per member.
    const Bytes expected =
        c.altPair ? Cat({{static_cast<uint8_t>(0x0F | nibble << 4)}, set,
                         Bytes((c.members + 7) / 8, 0)})  // every member is 1/2: bit 0
                  : Cat({{static_cast<uint8_t>(0xF0 | nibble)}, set});
    EXPECT_EQ(w.recordBuf, expected);
  }
}

// ---- Phase track -----------------------------------------------------------------

struct PhaseCase {
  std::string name;
  Calls calls;
  std::vector<int> phase;
  Bytes track;  // empty: no track
};

TEST(PhaseTrack, Layouts) {
  // In the mixed case call 4 is unphased. After the leading 1, ten flags fill bits 1 to 10 with
  // only bit 5 clear: 0xDF, 0x07. The nine orientations start in a fresh byte and are 1 at
  // positions 0 and 8: 0x01, 0x01.
  const Calls tenHets = Join({{{1, 0}}, Repeat({0, 1}, 8), {{1, 0}}});
  const std::vector<PhaseCase> cases = {
      {"no heterozygous call", {{0, 0}, {1, 1}, {2, 2}, {255, 255}}, {1, 1, 1, 1}, {}},
      {"heterozygous calls all unphased", {{0, 1}, {1, 0}}, {0, 0}, {}},
      {"no phase given", {{0, 1}, {1, 0}}, {}, {}},
      {"one phased call, ref first", {{0, 1}}, {1}, {0x00}},
      {"one phased call, alt first", {{1, 0}}, {1}, {0x02}},
      {"seven phased calls fit one byte", Repeat({1, 0}, 7), std::vector<int>(7, 1), {0xFE}},
      {"eight phased calls need two", Repeat({1, 0}, 8), std::vector<int>(8, 1), {0xFE, 0x01}},
      {"k/k calls have no place", {{0, 1}, {2, 2}, {1, 0}}, {1, 1, 1}, {0x04}},
      {"two alternate alleles, larger first", {{1, 2}, {2, 1}}, {1, 1}, {0x04}},
      {"one unphased call in ten: flags, then orientations", tenHets,
       {1, 1, 1, 1, 0, 1, 1, 1, 1, 1}, {0xDF, 0x07, 0x01, 0x01}},
      {"phase byte of a homozygous call is ignored", {{0, 0}, {0, 1}}, {1, 1}, {0x00}},
  };
  for (const PhaseCase &c : cases) {
    SCOPED_TRACE(c.name);
    PgenWriter w;
    w.phased = true;
    Classify(w, c.calls, c.phase);
    w.recordBuf = kMainTrack;
    EXPECT_EQ(w.AppendPhaseTrack(), !c.track.empty());
    EXPECT_EQ(w.recordBuf, Cat({kMainTrack, c.track}));
    EXPECT_EQ(w.nPhasedRecords, c.track.empty() ? 0u : 1u);
  }
}

TEST(PhaseTrack, NeverOnAWriterWithoutPhase) {
  PgenWriter w;
  w.phased = false;
  // Both calls are heterozygous and flagged as phased, so only the writer's phased setting can
  // hold the track back.
  Classify(w, {{0, 1}, {1, 0}}, {1, 1});
  w.recordBuf = kMainTrack;
  EXPECT_FALSE(w.AppendPhaseTrack());
  EXPECT_EQ(w.recordBuf, kMainTrack);
  EXPECT_EQ(w.nPhasedRecords, 0u);
}

TEST(ExtraTracks, CountersGrowOncePerTrack) {
  PgenWriter w;
  w.phased = true;
  const Calls multiallelic = {{0, 2}, {1, 0}};
  const Calls biallelic = {{0, 1}, {1, 1}};
  for (int round = 0; round < 3; ++round) {
    Classify(w, multiallelic, {1, 1});
    w.recordBuf.clear();
    w.AppendMultiallelicTrack(3);
    w.AppendPhaseTrack();
    // Three alleles are still passed below, but no call carries allele 2 and none is phased, so
    // neither counter may move in this half of the round.
    Classify(w, biallelic, {0, 0});
    w.recordBuf.clear();
    w.AppendMultiallelicTrack(3);
    w.AppendPhaseTrack();
  }
  EXPECT_EQ(w.nMultiallelicRecords, 3u);
  EXPECT_EQ(w.nPhasedRecords, 3u);
  // Appending the extra tracks leaves these three counters alone, so a record is not counted
  // twice.
  EXPECT_EQ(w.nPlainRecords + w.nOneBitRecords + w.nDifflistRecords, 0u);
}

}  // namespace
