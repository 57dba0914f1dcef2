// Compact mode of the main track: hand-built records of forms 2 and 3 in a run of
// variants, which records become the base, the block boundary, the switch, and the
// word-at-a-time comparison with the base against the per-sample reference.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "pgen/base_diff.h"
#include "pgen/variant_record.h"
#include "reference_encoders.h"

namespace {

using Bytes = std::vector<uint8_t>;
using korvane::PgenWriter;
namespace reference = korvane::reference;

Bytes Codes(const std::string &digits) {
  Bytes codes;
  for (char d : digits) codes.push_back(static_cast<uint8_t>(d - '0'));
  return codes;
}

std::string Times(const std::string &piece, size_t times) {
  std::string all;
  for (size_t k = 0; k < times; ++k) all += piece;
  return all;
}

// Codes with some samples replaced: {sample, code} pairs.
std::string With(std::string codes, const std::vector<std::pair<size_t, char>> &changes) {
  for (const auto &[sample, code] : changes) codes[sample] = code;
  return codes;
}

void Prepare(PgenWriter &w, uint32_t sampleCount, bool compact) {
  const korvane::PgenLayout layout = korvane::ComputePgenLayout(sampleCount, 1, true, 255);
  w.sampleCount = sampleCount;
  w.phased = true;
  w.maxAlleles = layout.maxAlleles;
  w.sampleIndexBytes = layout.sampleIndexBytes;
  w.genoCodes.assign(sampleCount, 0);
  w.hetFlags.assign(sampleCount, 0);
  w.phasedFlags.assign(sampleCount, 0);
  w.phaseBits.assign(sampleCount, 0);
  korvane::SetCompactMode(w, compact);
}

// Encodes the main track of the next variant and advances the variant index as the
// block routine does.
uint8_t EncodeNext(PgenWriter &w, const Bytes &codes) {
  w.genoCodes = codes;
  const uint8_t type = w.EncodeMainTrack();
  ++w.variantsWritten;
  return type;
}

// ---- Hand-built records -----------------------------------------------------------

struct RunStep {
  std::string name;
  std::string codes;
  uint8_t type;
  Bytes expected;
};

// 32 samples: the plain form is 8 bytes. The base "0120..." is a plain record.
const std::string kBase = Times("0120", 8);
const std::string kSwappedBase = Times("2102", 8);

TEST(CompactMainTrack, WritesTheHandBuiltRun) {
  const std::vector<RunStep> run = {
      {"first record: own plain form, the base", kBase, 0,
       {0x24, 0x24, 0x24, 0x24, 0x24, 0x24, 0x24, 0x24}},
      {"one sample differs: form 2", With(kBase, {{5, '3'}}), 2, {0x01, 0x05, 0x03}},
      {"reference swaps role, one sample differs: form 3", With(kSwappedBase, {{8, '1'}}), 3,
       {0x01, 0x08, 0x01}},
      {"form-3 entry stored swapped: 0 where the code is 2", With(kSwappedBase, {{1, '2'}}), 3,
       {0x01, 0x01, 0x00}},
      {"the base again: empty form-2 list", kBase, 2, {0x00}},
      // Still against the first record: the records of forms 2 and 3 are no base.
      {"two entries, values 2 and 1, delta 17", With(kBase, {{3, '2'}, {20, '1'}}), 2,
       {0x02, 0x03, 0x06, 0x11}},
      {"own difflist smaller: new base", Times("0", 32), 4, {0x00}},
      {"against the new base, a tie with the own form keeps the own form",
       With(Times("0", 32), {{31, '2'}}), 4, {0x01, 0x1F, 0x02}},
      {"all hom-alt but one: the swapped new base", With(Times("2", 32), {{31, '0'}}), 3, {0x00}},
      {"against the base before the form-3 record, smaller than the own difflist",
       With(Times("0", 30) + "22", {{0, '2'}}), 2, {0x02, 0x00, 0x0A, 0x1E}},
  };
  PgenWriter w;
  Prepare(w, 32, true);
  uint32_t baseDiffs = 0;
  for (const RunStep &step : run) {
    SCOPED_TRACE(step.name);
    ASSERT_EQ(step.codes.size(), 32u);
    EXPECT_EQ(EncodeNext(w, Codes(step.codes)), step.type);
    EXPECT_EQ(w.recordBuf, step.expected);
    baseDiffs += step.type == 2 || step.type == 3;
  }
  EXPECT_EQ(w.nBaseDiffRecords, baseDiffs);
  // Records of forms 2 and 3 are counted there only.
  EXPECT_EQ(w.nPlainRecords + w.nOneBitRecords + w.nDifflistRecords + w.nBaseDiffRecords,
            run.size());
  EXPECT_EQ(w.nPlainRecords, 1u);
}

// With 600 samples, sample indices take two bytes and a list of 65 entries two groups.
TEST(CompactMainTrack, TwoByteIndicesAndTwoGroups) {
  const uint32_t n = 600;
  std::string base;
  for (uint32_t s = 0; s < n; ++s) base += static_cast<char>('0' + (s * 7 + s / 3) % 3);
  std::string next = base;
  for (uint32_t k = 0; k < 65; ++k) next[4 * k] = '3';  // entries 0, 4, ..., 256
  PgenWriter w;
  Prepare(w, n, true);
  EXPECT_EQ(EncodeNext(w, Codes(base)), 0);
  EXPECT_EQ(EncodeNext(w, Codes(next)), 2);
  Bytes expected = {65, 0x00, 0x00, 0x00, 0x01, 0x00};  // count, headers 0 and 256, extra 0
  for (int k = 0; k < 16; ++k) expected.push_back(0xFF);  // 65 values 3
  expected.push_back(0x03);
  for (int k = 0; k < 63; ++k) expected.push_back(4);  // group 0's deltas
  EXPECT_EQ(w.recordBuf, expected);
}

// A list may hold sampleCount / 8 entries: 4 of 32 samples, 12 of 100, one more is
// written from the own codes although the list would be smaller.
TEST(CompactMainTrack, ListsOfAtMostAnEighthOfTheSamples) {
  struct Case {
    uint32_t n, changed;
    uint8_t type;
  };
  for (const Case &c : std::vector<Case>{{32, 4, 2}, {32, 5, 0}, {100, 12, 2}, {100, 13, 0},
                                         {255, 31, 2}, {255, 32, 0}}) {
    SCOPED_TRACE(testing::Message() << c.n << " samples, " << c.changed << " changed");
    std::string base;
    for (uint32_t s = 0; s < c.n; ++s) base += static_cast<char>('0' + s % 3);
    std::string next = base;
    for (uint32_t k = 0; k < c.changed; ++k) next[3 * k] = '3';
    PgenWriter w;
    Prepare(w, c.n, true);
    EncodeNext(w, Codes(base));
    EXPECT_EQ(EncodeNext(w, Codes(next)), c.type);
    // The same with 0 and 2 swapped: form 3 under the same bound.
    PgenWriter swapped;
    Prepare(swapped, c.n, true);
    EncodeNext(swapped, Codes(base));
    for (char &code : next) code = code == '0' ? '2' : code == '2' ? '0' : code;
    EXPECT_EQ(EncodeNext(swapped, Codes(next)), c.type == 2 ? 3 : 0);
  }
}

// ---- When the base may be used ----------------------------------------------------

TEST(CompactMainTrack, BaseOnlyWithinTheBlockAndTheMode) {
  const Bytes base = Codes(kBase);
  struct Case {
    std::string name;
    bool compact;
    bool earlierRecord;   // a record was encoded before
    bool resetMode;       // the mode was set again since
    uint32_t index;       // variant index of the repeat
    uint8_t type;
  };
  const std::vector<Case> cases = {
      {"repeat of the previous variant", true, true, false, 1, 2},
      {"first variant of the file", true, false, false, 0, 0},
      {"first variant of the second block", true, true, false, 65536, 0},
      {"second variant of the second block", true, true, false, 65537, 2},
      {"first variant of the third block", true, true, false, 131072, 0},
      {"mode set again: base forgotten", true, true, true, 7, 0},
      {"mode off", false, true, false, 1, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    PgenWriter w;
    Prepare(w, 32, c.compact);
    if (c.earlierRecord) {
      w.variantsWritten = c.index - 1;
      EncodeNext(w, base);
    }
    if (c.resetMode) korvane::SetCompactMode(w, true);
    w.variantsWritten = c.index;
    EXPECT_EQ(EncodeNext(w, base), c.type);
    EXPECT_EQ(w.nBaseDiffRecords, c.type == 2 ? 1u : 0u);
  }
}

// The block routine's file: the first record of the second block is written from its own
// codes although it repeats the one before, and the records around it use the base.
TEST(CompactMainTrack, WrittenFileStartsEachBlockWithoutTheBase) {
  const uint32_t n = 32, variants = 65539;
  Bytes calls(2 * n);
  for (uint32_t s = 0; s < n; ++s) calls[2 * s] = s % 3 == 0, calls[2 * s + 1] = s % 2;
  Bytes genotype;
  genotype.reserve(size_t(variants) * calls.size());
  for (uint32_t v = 0; v < variants; ++v) genotype.insert(genotype.end(), calls.begin(), calls.end());
  const std::vector<int> alleleCounts(variants, 2);

  // One file per process: the SSE2 and portable test binaries may run at once.
  const std::string path =
      testing::TempDir() + "korvane_compact_blocks_" + std::to_string(getpid()) + ".pgen";
  PgenWriter writer;
  korvane::OpenPgenWriter(writer, path.c_str(), n, variants, false, 2);
  korvane::SetCompactMode(writer, true);
  writer.WriteBlock(genotype.data(), nullptr, alleleCounts.data(), variants, false);
  korvane::FinishPgenWriter(writer);
  std::remove(path.c_str());

  for (uint32_t v : {0u, 65536u}) EXPECT_EQ(writer.recordTypes[v], 0) << v;
  for (uint32_t v : {1u, 65535u, 65537u, 65538u}) EXPECT_EQ(writer.recordTypes[v], 2) << v;
  EXPECT_EQ(writer.nBaseDiffRecords, variants - 2);
  EXPECT_EQ(writer.nPlainRecords, 2u);
}

// ---- Word-at-a-time against per-sample loops --------------------------------------

// Sample counts on both sides of 8, 16, 64, 255 vectors of 16, and the index widths.
const std::vector<uint32_t> kSampleCounts = {1,   2,   7,   8,   9,   15,  16,  17,   31,  32,
                                             33,  63,  64,  65,  100, 127, 128, 129,  255, 256,
                                             257, 511, 777, 1000, 4079, 4080, 4081, 4097};

// Allele bytes of the next variant, drawn from the previous one as linkage would: a few
// calls changed, sometimes the reference and first alternate alleles exchanged, sometimes
// a fresh variant; some calls of other alternate alleles and some missing.
void DrawLinkedVariant(std::mt19937 &rng, Bytes &alleles, uint32_t alleleCount) {
  const uint32_t n = static_cast<uint32_t>(alleles.size() / 2);
  auto randomAllele = [&]() -> uint8_t {
    const uint32_t r = rng() % 100;
    if (r < 4) return 255;
    if (r < 10 && alleleCount > 2) return static_cast<uint8_t>(2 + rng() % (alleleCount - 2));
    return static_cast<uint8_t>(r < 70 ? 0 : 1);
  };
  switch (rng() % 8) {
    case 0:
      for (uint8_t &a : alleles) a = randomAllele();
      break;
    case 1:
      for (uint8_t &a : alleles) a = a < 2 ? static_cast<uint8_t>(1 - a) : a;
      break;
    default:
      break;
  }
  const uint32_t changes = rng() % (n / 8 + 2);
  for (uint32_t k = 0; k < changes; ++k) alleles[rng() % (2 * n)] = randomAllele();
  for (uint8_t &a : alleles)
    if (a != 255 && a >= alleleCount) a = 0;
}

TEST(CompactMainTrack, WordLoopsMatchTheReferenceOnLinkedVariants) {
  std::mt19937 rng(15);
  uint32_t forms[8] = {0};
  for (uint32_t n : kSampleCounts) {
    for (uint32_t alleleCount : {2u, 5u}) {
      PgenWriter fast, ref;
      Prepare(fast, n, true);
      Prepare(ref, n, true);
      Bytes alleles(2 * size_t(n), 0);
      Bytes phase(n);
      for (int variant = 0; variant < 40; ++variant) {
        SCOPED_TRACE(testing::Message() << "n " << n << " alleles " << alleleCount
                                        << " variant " << variant);
        DrawLinkedVariant(rng, alleles, alleleCount);
        for (uint8_t &p : phase) p = rng() % 3 != 0;
        const uint8_t fastType =
            korvane::AssembleVariantRecord(fast, alleles.data(), phase.data(), alleleCount, false);
        const uint8_t refType =
            reference::AssembleVariantRecord(ref, alleles.data(), phase.data(), alleleCount, false);
        ASSERT_EQ(fastType, refType);
        ASSERT_EQ(fast.recordBuf, ref.recordBuf);
        ASSERT_EQ(fast.nBaseDiffRecords, ref.nBaseDiffRecords);
        ASSERT_EQ(fast.nPlainRecords, ref.nPlainRecords);
        ASSERT_EQ(fast.nOneBitRecords, ref.nOneBitRecords);
        ASSERT_EQ(fast.nDifflistRecords, ref.nDifflistRecords);
        ASSERT_EQ(fast.nMultiallelicRecords, ref.nMultiallelicRecords);
        ASSERT_EQ(fast.nPhasedRecords, ref.nPhasedRecords);
        ++forms[fastType & 7];
        ++fast.variantsWritten, ++ref.variantsWritten;
      }
    }
  }
  // The draw reaches both forms against the base and the writer's own forms.
  EXPECT_GT(forms[2], 300u);
  EXPECT_GT(forms[3], 50u);
  EXPECT_GT(forms[0] + forms[1], 100u);
  EXPECT_GT(forms[4] + forms[6] + forms[7], 20u);
}

// Any two code arrays: the chosen form and its bytes agree, and the form-2/3 list
// decodes to the codes given.
TEST(CompactMainTrack, RandomCodesAgainstRandomBasesDecode) {
  std::mt19937 rng(16);
  for (uint32_t n : kSampleCounts) {
    PgenWriter fast, ref;
    Prepare(fast, n, true);
    Prepare(ref, n, true);
    for (int round = 0; round < 30; ++round) {
      Bytes base(n), codes(n);
      const uint32_t spread = 1 + rng() % 4;
      for (uint8_t &c : base) c = static_cast<uint8_t>(rng() % spread);
      const bool swapped = rng() % 2;
      const uint32_t changeShare = rng() % 30;
      for (uint32_t s = 0; s < n; ++s) {
        codes[s] = swapped ? korvane::SwapHomozygousCode(base[s]) : base[s];
        if (rng() % 100 < changeShare) codes[s] = static_cast<uint8_t>(rng() % 4);
      }
      fast.hasBase = ref.hasBase = false;
      fast.variantsWritten = ref.variantsWritten = 1;
      EncodeNext(fast, base);
      fast.genoCodes = codes;
      ref.genoCodes = base;
      reference::EncodeMainTrackCompact(ref);
      ref.genoCodes = codes;
      const uint8_t type = fast.EncodeMainTrack();
      ASSERT_EQ(type, reference::EncodeMainTrackCompact(ref)) << "n " << n;
      ASSERT_EQ(fast.recordBuf, ref.recordBuf) << "n " << n;
      ++fast.variantsWritten;
      if (type != 2 && type != 3) continue;

      // Decode the list: base (swapped for form 3), patched, swapped back.
      Bytes decoded = base;
      const Bytes &track = fast.recordBuf;
      size_t p = 0;
      uint32_t count = 0;
      for (int shift = 0;; shift += 7) {
        count |= uint32_t(track[p] & 0x7F) << shift;
        if (!(track[p++] & 0x80)) break;
      }
      if (count > 0) {
        const uint32_t width = fast.sampleIndexBytes, groups = (count + 63) / 64;
        std::vector<uint32_t> ids(count);
        for (uint32_t g = 0; g < groups; ++g) {
          uint32_t first = 0;
          for (uint32_t b = 0; b < width; ++b) first |= uint32_t(track[p++]) << (8 * b);
          ids[64 * g] = first;
        }
        p += groups - 1;
        const size_t valuesAt = p;
        p += (count + 3) / 4;
        for (uint32_t k = 0; k < count; ++k) {
          if (k % 64 != 0) {
            uint32_t delta = 0;
            for (int shift = 0;; shift += 7) {
              delta |= uint32_t(track[p] & 0x7F) << shift;
              if (!(track[p++] & 0x80)) break;
            }
            ids[k] = ids[k - 1] + delta;
          }
          decoded[ids[k]] = (track[valuesAt + k / 4] >> (2 * (k % 4))) & 3;
        }
      }
      ASSERT_EQ(p, track.size());
      if (type == 3)
        for (uint8_t &c : decoded) c = korvane::SwapHomozygousCode(c);
      ASSERT_EQ(decoded, codes) << "n " << n << " type " << int(type);
    }
  }
}

}  // namespace
