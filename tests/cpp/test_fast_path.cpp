// The word-at-a-time encoders against the per-sample reference loops: the scan
// primitives, each encoder fed directly, and whole variant records from random calls
// (sample counts around every word size, all code mixes, multiallelic, haploid,
// phased and partly phased, missing, invalid alleles), compared byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "pgen/byte_lanes.h"
#include "pgen/variant_record.h"
#include "reference_encoders.h"
#include "temp_path.h"

namespace {

using Bytes = std::vector<uint8_t>;
using korvane::PgenWriter;
namespace lanes = korvane::lanes;
namespace reference = korvane::reference;

constexpr uint8_t kMissing = 255;

// Sample counts on both sides of 8, 16, 64 and of the index widths' 256.
const std::vector<uint32_t> &SampleCounts() {
  static const std::vector<uint32_t> counts = {
      1,  2,  3,  4,  5,  7,  8,  9,  15,  16,  17,  31,  32,  33,  47,  63,  64,  65,
      80, 100, 127, 128, 129, 200, 255, 256, 257, 333, 511, 512, 513, 640, 777, 999, 1000, 1024};
  return counts;
}

// A writer with the widths of an open one and no file.
void Prepare(PgenWriter &w, uint32_t sampleCount, bool phased, uint32_t maxAlleles) {
  const korvane::PgenLayout layout = korvane::ComputePgenLayout(sampleCount, 1, phased, maxAlleles);
  w.sampleCount = sampleCount;
  w.variantCount = 1;
  w.phased = phased;
  w.maxAlleles = layout.maxAlleles;
  w.sampleIndexBytes = layout.sampleIndexBytes;
  w.genoCodes.assign(sampleCount, 0);
  w.hetFlags.assign(sampleCount, 0);
  w.phasedFlags.assign(sampleCount, 0);
  w.phaseBits.assign(sampleCount, 0);
}

std::string Outcome(const std::function<uint8_t()> &run, uint8_t &type) {
  try {
    type = run();
  } catch (const std::exception &e) {
    return e.what();
  }
  return "";
}

void ExpectSameState(const PgenWriter &fast, const PgenWriter &ref) {
  EXPECT_EQ(fast.recordBuf, ref.recordBuf);
  EXPECT_EQ(fast.nPlainRecords, ref.nPlainRecords);
  EXPECT_EQ(fast.nOneBitRecords, ref.nOneBitRecords);
  EXPECT_EQ(fast.nDifflistRecords, ref.nDifflistRecords);
  EXPECT_EQ(fast.nMultiallelicRecords, ref.nMultiallelicRecords);
  EXPECT_EQ(fast.nPhasedRecords, ref.nPhasedRecords);
}

// Assembles one variant with both encoders and checks that they agree on the refusal
// or on the whole record, the counters and the per-variant state; returns the refusal
// message, empty when the record was built.
std::string ExpectSameRecord(PgenWriter &fast, PgenWriter &ref, const uint8_t *alleles,
                             const uint8_t *phase, uint32_t alleleCount, bool haploid) {
  uint8_t fastType = 0, refType = 0;
  const std::string fastError = Outcome(
      [&] { return korvane::AssembleVariantRecord(fast, alleles, phase, alleleCount, haploid); },
      fastType);
  const std::string refError = Outcome(
      [&] { return reference::AssembleVariantRecord(ref, alleles, phase, alleleCount, haploid); },
      refType);
  EXPECT_EQ(fastError, refError);
  if (!refError.empty() || fastError != refError) return refError;
  EXPECT_EQ(fastType, refType);
  ExpectSameState(fast, ref);
  EXPECT_EQ(fast.genoCodes, ref.genoCodes);
  EXPECT_EQ(fast.altXSamples, ref.altXSamples);
  EXPECT_EQ(fast.altXAlleles, ref.altXAlleles);
  EXPECT_EQ(fast.altPairSamples, ref.altPairSamples);
  EXPECT_EQ(fast.altPairLow, ref.altPairLow);
  EXPECT_EQ(fast.altPairHigh, ref.altPairHigh);
  if (ref.phased) {
    EXPECT_EQ(fast.hetFlags, ref.hetFlags);
    EXPECT_EQ(fast.phasedFlags, ref.phasedFlags);
    EXPECT_EQ(fast.phaseBits, ref.phaseBits);
  }
  return "";
}

// ---- Scan primitives --------------------------------------------------------------

TEST(FastPathLanes, MasksPackingAndCountsMatchPlainLoops) {
  std::mt19937 rng(11);
  for (int round = 0; round < 2000; ++round) {
    // Bytes drawn from a few values so that equal bytes are common, or from all 256.
    Bytes bytes(64);
    const int spread = round % 3 == 0 ? 256 : 4;
    for (uint8_t &b : bytes) b = static_cast<uint8_t>(rng() % spread);
    const uint8_t value = static_cast<uint8_t>(round % 5 == 4 ? rng() : rng() % spread);

    uint32_t equal = 0, packed = 0;
    for (uint32_t i = 0; i < 16; ++i) {
      equal |= uint32_t(bytes[i] == value) << i;
      packed |= uint32_t(bytes[i] & 3) << (2 * i);
    }
    EXPECT_EQ(lanes::portable::EqualMask16(bytes.data(), value), equal);
    EXPECT_EQ(lanes::EqualMask16(bytes.data(), value), equal);
    EXPECT_EQ(lanes::portable::PackTwoBit16(bytes.data()), packed);
    EXPECT_EQ(lanes::PackTwoBit16(bytes.data()), packed);

    const uint32_t width = rng() % 65;
    uint64_t equal64 = 0, nonZero = 0;
    for (uint32_t i = 0; i < width; ++i) {
      equal64 |= uint64_t(bytes[i] == value) << i;
      nonZero |= uint64_t(bytes[i] != 0) << i;
    }
    EXPECT_EQ(lanes::EqualMask64(bytes.data(), width, value), equal64);
    EXPECT_EQ(lanes::NonZeroMask64(bytes.data(), width), nonZero);
    EXPECT_EQ(lanes::PopCount64(equal64), uint32_t(__builtin_popcountll(equal64)));
  }
}

TEST(FastPathLanes, CodeCountsOverLongArrays) {
  std::mt19937 rng(12);
  // Past 255 vectors of 16 codes the byte counters are flushed.
  for (uint32_t n : {0u, 1u, 7u, 8u, 15u, 16u, 17u, 100u, 4079u, 4080u, 4081u, 8192u, 10007u}) {
    for (uint32_t code = 0; code < 5; ++code) {
      Bytes codes(n);
      // code 4: random codes; otherwise all codes equal, the largest byte counts.
      for (uint8_t &c : codes) c = static_cast<uint8_t>(code == 4 ? rng() % 4 : code);
      uint32_t expected[4] = {0, 0, 0, 0};
      for (uint8_t c : codes) ++expected[c];
      uint32_t portable[4], active[4];
      lanes::portable::CountCodes(codes.data(), n, portable);
      lanes::CountCodes(codes.data(), n, active);
      for (int c = 0; c < 4; ++c) {
        EXPECT_EQ(portable[c], expected[c]) << n << " code " << c;
        EXPECT_EQ(active[c], expected[c]) << n << " code " << c;
      }
    }
  }
}

// ---- Encoders fed directly --------------------------------------------------------

TEST(FastPathEncoders, DifflistsOfEveryWidthAndDeltaSize) {
  std::mt19937 rng(21);
  for (int round = 0; round < 3000; ++round) {
    const uint32_t count = round % 10 == 0 ? 0 : rng() % 300;
    const uint32_t width = 1 + rng() % 4;
    const uint32_t maxSteps[] = {3, 200, 20000, 3000000};  // deltas of 1 to 4 varint bytes
    const uint32_t maxStep = maxSteps[round % 4];
    std::vector<uint32_t> ids(count);
    uint32_t id = rng() % 1000;
    for (uint32_t &x : ids) {
      x = id;
      id += 1 + rng() % maxStep;
    }
    Bytes values(count);
    for (uint8_t &v : values) v = static_cast<uint8_t>(rng() % 4);
    const bool withValues = rng() % 2 == 0;
    const Bytes prefix(rng() % 3, 0xEE);  // appended behind bytes already there
    Bytes fast = prefix, ref = prefix;
    korvane::AppendDifflist(fast, ids.data(), withValues ? values.data() : nullptr, count, width);
    reference::AppendDifflist(ref, ids.data(), withValues ? values.data() : nullptr, count, width);
    ASSERT_EQ(fast, ref) << "count " << count << " width " << width << " step " << maxStep;
  }
}

// Codes with a chosen number of samples off the leading codes, so that every gate
// of the form choice is met from both sides.
TEST(FastPathEncoders, MainTrackAroundEveryGate) {
  std::mt19937 rng(22);
  for (uint32_t n : SampleCounts()) {
    PgenWriter fast, ref;
    Prepare(fast, n, false, 2);
    Prepare(ref, n, false, 2);
    for (int round = 0; round < 60; ++round) {
      const uint8_t top = rng() % 4, second = rng() % 4, third = rng() % 4;
      const uint32_t seconds = rng() % (n / 4 + 2), thirds = rng() % (n / 12 + 2);
      Bytes codes(n, top);
      for (uint32_t k = 0; k < seconds; ++k) codes[rng() % n] = second;
      for (uint32_t k = 0; k < thirds; ++k) codes[rng() % n] = third;
      if (round % 10 == 9)
        for (uint8_t &c : codes) c = static_cast<uint8_t>(rng() % 4);
      fast.genoCodes = codes;
      ref.genoCodes = codes;
      const uint8_t fastType = fast.EncodeMainTrack();
      ASSERT_EQ(fastType, reference::EncodeMainTrack(ref)) << "n " << n << " round " << round;
      ExpectSameState(fast, ref);
    }
  }
}

// Flag bytes as the tracks may see them: any non-zero value is set, and phasedFlags
// or phaseBits may be set on calls that are not heterozygous.
TEST(FastPathEncoders, PhaseTrackFromAnyFlagBytes) {
  std::mt19937 rng(23);
  for (uint32_t n : SampleCounts()) {
    PgenWriter fast, ref;
    Prepare(fast, n, true, 2);
    Prepare(ref, n, true, 2);
    for (int round = 0; round < 40; ++round) {
      const uint32_t hetShare = rng() % 101, phasedShare = round % 3 == 0 ? 100 : rng() % 101;
      for (uint32_t s = 0; s < n; ++s) {
        const uint8_t flagValue = round % 5 == 0 ? static_cast<uint8_t>(1 + rng() % 255) : 1;
        fast.hetFlags[s] = rng() % 100 < hetShare ? flagValue : 0;
        fast.phasedFlags[s] = rng() % 100 < phasedShare ? flagValue : 0;
        fast.phaseBits[s] = rng() % 2 ? flagValue : 0;
      }
      ref.hetFlags = fast.hetFlags;
      ref.phasedFlags = fast.phasedFlags;
      ref.phaseBits = fast.phaseBits;
      fast.recordBuf.assign(round % 3, 0x11);
      ref.recordBuf = fast.recordBuf;
      ASSERT_EQ(fast.AppendPhaseTrack(), reference::AppendPhaseTrack(ref)) << n;
      ExpectSameState(fast, ref);
    }
  }
}

// ---- Whole records from random calls ----------------------------------------------

// Shares of the allele bytes 0, 1, 2 and up, and missing; each variant draws one.
struct AlleleMix {
  uint32_t ref, alt1, other, missing;
};

const AlleleMix kMixes[] = {
    {100, 0, 0, 0},  {0, 100, 0, 0}, {0, 0, 0, 100}, {0, 0, 100, 0},   {99, 1, 0, 0},
    {95, 3, 1, 1},   {90, 10, 0, 0}, {60, 30, 5, 5}, {50, 50, 0, 0},   {5, 95, 0, 0},
    {10, 10, 0, 80}, {97, 0, 0, 3},  {80, 5, 15, 0}, {25, 25, 25, 25}, {0, 50, 50, 0},
    {99, 0, 1, 0},   {70, 0, 0, 30},
};

struct RandomVariant {
  Bytes alleles;
  Bytes phase;  // empty: no phase array
  uint32_t alleleCount;
  bool haploid;
};

RandomVariant DrawVariant(std::mt19937 &rng, uint32_t n, uint32_t maxAlleles) {
  static const uint32_t kAlleleCounts[] = {1, 2, 2, 2, 3, 4, 5, 6, 7, 17, 18, 19, 255};
  RandomVariant v;
  do v.alleleCount = kAlleleCounts[rng() % (sizeof kAlleleCounts / sizeof kAlleleCounts[0])];
  while (v.alleleCount > maxAlleles);
  v.haploid = rng() % 3 == 0;
  const AlleleMix mix = kMixes[rng() % (sizeof kMixes / sizeof kMixes[0])];
  const uint32_t total = mix.ref + mix.alt1 + mix.other + mix.missing;
  // Most calls homozygous in some variants, as in real data.
  const uint32_t homShare = rng() % 2 ? 0 : rng() % 100;
  auto allele = [&]() -> uint8_t {
    uint32_t r = rng() % total;
    if (r < mix.ref) return 0;
    if ((r -= mix.ref) < mix.alt1) return v.alleleCount >= 2 ? 1 : 0;
    if ((r -= mix.alt1) < mix.other)
      return v.alleleCount >= 3 ? static_cast<uint8_t>(2 + rng() % (v.alleleCount - 2)) : 0;
    return kMissing;
  };
  v.alleles.resize(2 * size_t(n));
  for (uint32_t s = 0; s < n; ++s) {
    v.alleles[2 * s] = allele();
    v.alleles[2 * s + 1] = rng() % 100 < homShare ? v.alleles[2 * s] : allele();
  }
  // An out-of-range allele: refused unless it sits in a half-missing diploid call.
  if (v.alleleCount < 255 && rng() % 12 == 0) {
    const uint32_t s = rng() % n;
    v.alleles[2 * s + rng() % 2] =
        static_cast<uint8_t>(v.alleleCount + rng() % (255 - v.alleleCount));
  }
  switch (rng() % 4) {
    case 0: break;  // no phase array
    case 1: v.phase.assign(n, 1); break;
    case 2: v.phase.assign(n, 0); break;
    default:
      v.phase.resize(n);
      for (uint8_t &p : v.phase) p = rng() % 4 == 0 ? 0 : static_cast<uint8_t>(1 + rng() % 255);
  }
  return v;
}

TEST(FastPathRecords, RandomVariantsMatchTheReferenceByteForByte) {
  std::mt19937 rng(31);
  size_t refused = 0, multiallelic = 0, phasedTracks = 0;
  for (uint32_t n : SampleCounts()) {
    for (bool phased : {false, true}) {
      for (uint32_t maxAlleles : {2u, 255u}) {
        // One writer pair per setting, reused over its variants as the block routine does.
        PgenWriter fast, ref;
        Prepare(fast, n, phased, maxAlleles);
        Prepare(ref, n, phased, maxAlleles);
        for (int variant = 0; variant < 24; ++variant) {
          const RandomVariant v = DrawVariant(rng, n, maxAlleles);
          SCOPED_TRACE(testing::Message() << "n " << n << " phased " << phased << " alleles "
                                          << v.alleleCount << " haploid " << v.haploid
                                          << " variant " << variant);
          const uint8_t *phase = v.phase.empty() ? nullptr : v.phase.data();
          const std::string refusal =
              ExpectSameRecord(fast, ref, v.alleles.data(), phase, v.alleleCount, v.haploid);
          ASSERT_FALSE(HasFailure());
          refused += !refusal.empty();
          multiallelic += refusal.empty() && ref.altXSamples.size() + ref.altPairSamples.size() > 0;
          phasedTracks += refusal.empty() && ref.nPhasedRecords > 0;
        }
      }
    }
  }
  // The draw reaches the paths it is meant for.
  EXPECT_GT(refused, 50u);
  EXPECT_GT(multiallelic, 200u);
  EXPECT_GT(phasedTracks, 100u);
}

// Every allele byte value in every position of a run of 16 calls, alone among
// biallelic calls, with its partner present or missing: the run leaves the
// word-at-a-time path exactly when it must.
TEST(FastPathRecords, EachAlleleByteInEachPositionOfARun) {
  const uint32_t n = 40;  // two runs of 16 and 8 calls classified one at a time
  for (uint32_t alleleCount : {1u, 2u, 3u, 200u}) {
    for (bool haploid : {false, true}) {
      PgenWriter fast, ref;
      Prepare(fast, n, true, 255);
      Prepare(ref, n, true, 255);
      Bytes alleles(2 * n);
      for (uint32_t i = 0; i < 2 * n; ++i) alleles[i] = alleleCount >= 2 ? (i * 7 / 3) % 2 : 0;
      alleles[10] = alleles[11] = kMissing;
      const Bytes phase(n, 1);
      for (uint32_t position = 0; position < 2 * n; position += 3) {
        for (uint32_t value = 0; value < 256; value += value < 4 ? 1 : 13) {
          for (bool partnerMissing : {false, true}) {
            SCOPED_TRACE(testing::Message() << "alleles " << alleleCount << " haploid " << haploid
                                            << " byte " << position << " = " << value);
            Bytes calls = alleles;
            calls[position] = static_cast<uint8_t>(value);
            if (partnerMissing) calls[position ^ 1] = kMissing;
            ExpectSameRecord(fast, ref, calls.data(), phase.data(), alleleCount, haploid);
            ASSERT_FALSE(HasFailure());
          }
        }
      }
    }
  }
}

// The block routine's file: records, types and lengths as the reference builds them.
TEST(FastPathRecords, WrittenFileHoldsTheReferenceRecords) {
  const uint32_t n = 301, variants = 400;
  std::mt19937 rng(41);
  std::vector<RandomVariant> drawn;
  Bytes genotype, phase;
  std::vector<int> alleleCounts;
  while (drawn.size() < variants) {
    RandomVariant v = DrawVariant(rng, n, 255);
    v.haploid = false;
    if (v.phase.empty()) v.phase.assign(n, 1);
    PgenWriter probe;
    Prepare(probe, n, false, 255);
    uint8_t type = 0;
    const auto build = [&] {
      return reference::AssembleVariantRecord(probe, v.alleles.data(), nullptr, v.alleleCount,
                                              false);
    };
    if (!Outcome(build, type).empty()) continue;  // only valid variants go into the block
    genotype.insert(genotype.end(), v.alleles.begin(), v.alleles.end());
    phase.insert(phase.end(), v.phase.begin(), v.phase.end());
    alleleCounts.push_back(int(v.alleleCount));
    drawn.push_back(std::move(v));
  }

  const std::string path = ProcessTempPath("fast_path");
  PgenWriter writer;
  korvane::OpenPgenWriter(writer, path.c_str(), n, variants, true, 255);
  // Two blocks, so that scratch from the first carries into the second.
  writer.WriteBlock(genotype.data(), phase.data(), alleleCounts.data(), variants / 2, false);
  writer.WriteBlock(genotype.data() + size_t(variants / 2) * 2 * n,
                    phase.data() + size_t(variants / 2) * n, alleleCounts.data() + variants / 2,
                    variants - variants / 2, false);
  const uint64_t headerSize = writer.headerSize;
  const std::vector<uint8_t> types = writer.recordTypes;
  korvane::FinishPgenWriter(writer);

  PgenWriter ref;
  Prepare(ref, n, true, 255);
  Bytes body;
  for (uint32_t v = 0; v < variants; ++v) {
    const uint8_t type = reference::AssembleVariantRecord(
        ref, drawn[v].alleles.data(), drawn[v].phase.data(), drawn[v].alleleCount, false);
    ASSERT_EQ(types[v], type) << "variant " << v;
    body.insert(body.end(), ref.recordBuf.begin(), ref.recordBuf.end());
  }
  EXPECT_EQ(writer.nPlainRecords, ref.nPlainRecords);
  EXPECT_EQ(writer.nOneBitRecords, ref.nOneBitRecords);
  EXPECT_EQ(writer.nDifflistRecords, ref.nDifflistRecords);
  EXPECT_EQ(writer.nMultiallelicRecords, ref.nMultiallelicRecords);
  EXPECT_EQ(writer.nPhasedRecords, ref.nPhasedRecords);

  FILE *file = std::fopen(path.c_str(), "rb");
  ASSERT_NE(file, nullptr);
  Bytes onDisk;
  for (int c; (c = std::fgetc(file)) != EOF;) onDisk.push_back(static_cast<uint8_t>(c));
  std::fclose(file);
  std::remove(path.c_str());
  ASSERT_EQ(onDisk.size(), headerSize + body.size());
  EXPECT_TRUE(std::equal(body.begin(), body.end(), onDisk.begin() + std::ptrdiff_t(headerSize)));
}

}  // namespace
