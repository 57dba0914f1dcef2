/*
 * Drives the block writer through small in-memory genotype blocks and checks both the message it
 * fails with and the state it leaves behind. Each test opens a writer on a per-process temporary
 * file, feeds it blocks through one helper that turns an exception into its text, then reads the
 * writer's public fields. Those fields hold the last variant's classification, the running counts
 * and the file offsets. Checks on classification therefore use one variant per writer, while the
 * intake tests depend on the order of blocks, finish and failure.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "pgen/pgen_writer.h"
#include "temp_path.h"

using korvane::PgenWriter;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr uint8_t M = 255;  // missing allele

// The default path is the same for every instance in a process, so two of them must not be open at
// once with it.
struct OpenWriter {
  PgenWriter w;
  OpenWriter(uint32_t samples, uint32_t variants, bool phased = false, uint32_t alleles = 255,
             const std::string &path = ProcessTempPath("block")) {
    korvane::OpenPgenWriter(w, path.c_str(), samples, variants, phased, alleles);
  }
};

// Gives the exception's text, or an empty string when the block was accepted. The variant count is
// the length of alleleCounts, so genotype must hold two bytes per sample for each entry. The
// writer keeps whatever state the failure left, which callers inspect afterwards.
std::string Failure(PgenWriter &w, const Bytes &genotype, const std::vector<int> &alleleCounts,
                    bool haploid = false, const uint8_t *phase = nullptr) {
  try {
    w.WriteBlock(genotype.data(), phase, alleleCounts.data(), uint32_t(alleleCounts.size()),
                 haploid);
  } catch (const std::exception &e) {
    return e.what();
  }
  return "";
}

}  // namespace

TEST(BlockClassification, OneCallAtATime) {
  struct Case {
    uint8_t a, b;
    int alleles;
    bool haploid;
    uint8_t code, het, phaseBit;
    int altX;            // allele stored in the alt-X list, or -1
    int pairLow, pairHigh;  // pair list entry, or -1
  };
  // The phase bit is 1 when a heterozygous call has its larger allele first: 2,1 gives bit 1 and
  // 1,2 gives bit 0, yet both store the pair as 1,2.
  const Case cases[] = {
      {M, M, 3, true, 3, 0, 0, -1, -1, -1},
      {0, M, 3, true, 0, 0, 0, -1, -1, -1},
      {0, M, 3, false, 3, 0, 0, -1, -1, -1},
      {M, 2, 3, true, 2, 0, 0, -1, 2, 2},
      {M, 2, 3, false, 3, 0, 0, -1, -1, -1},
      {M, 7, 3, false, 3, 0, 0, -1, -1, -1},  // out of range, but simply missing
      {0, 0, 1, false, 0, 0, 0, -1, -1, -1},
      {0, 1, 2, false, 1, 1, 0, -1, -1, -1},
      {1, 0, 2, false, 1, 1, 1, -1, -1, -1},
      {2, 0, 3, false, 1, 1, 1, 2, -1, -1},
      {0, 2, 3, false, 1, 1, 0, 2, -1, -1},
      {1, 1, 2, false, 2, 0, 0, -1, -1, -1},
      {1, 2, 3, false, 2, 1, 0, -1, 1, 2},
      {2, 1, 3, false, 2, 1, 1, -1, 1, 2},
      {3, 3, 4, false, 2, 0, 0, -1, 3, 3},
      {254, 0, 255, false, 1, 1, 1, 254, -1, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.a) << "," << int(c.b) << " haploid " << c.haploid);
    OpenWriter open(1, 1, true);
    const uint8_t phase[1] = {1};
    ASSERT_EQ(Failure(open.w, {c.a, c.b}, {c.alleles}, c.haploid, phase), "");
    PgenWriter &w = open.w;
    EXPECT_EQ(w.genoCodes[0], c.code);
    EXPECT_EQ(w.hetFlags[0], c.het);
    EXPECT_EQ(w.phaseBits[0], c.phaseBit);
    EXPECT_EQ(w.phasedFlags[0], c.het);  // the phase byte counts for heterozygous calls only
    EXPECT_EQ(w.altXSamples.size(), c.altX >= 0 ? 1u : 0u);
    if (c.altX >= 0) {
      EXPECT_EQ(w.altXAlleles[0], c.altX);
    }
    // This must stop the test on a mismatch, because the pair entries are indexed next.
    ASSERT_EQ(w.altPairSamples.size(), c.pairLow >= 0 ? 1u : 0u);
    if (c.pairLow >= 0) {
      EXPECT_EQ(w.altPairLow[0], c.pairLow);
      EXPECT_EQ(w.altPairHigh[0], c.pairHigh);
    }
  }
}

TEST(BlockClassification, RefusedCallsAndCounts) {
  struct Case {
    Bytes genotype;  // two variants of one sample
    std::vector<int> alleleCounts;
    bool haploid;
    const char *message;
  };
  const int NA = INT32_MIN;
  // An allele index must be below its variant's count, so allele 1 with count 1 fails. In a
  // haploid call, a missing first allele does not excuse a bad second one. The count 6 exceeds the
  // limit of 5 given at opening.
  const Case cases[] = {
      {{0, 0, 0, 1}, {2, 1}, false, "Invalid allele index in the genotypes."},
      {{0, 0, M, 3}, {2, 3}, true, "Invalid allele index in the genotypes."},
      {{0, 0, 0, 0}, {2, NA}, false, "Invalid number of alleles."},
      {{0, 0, 0, 0}, {2, 0}, false, "Invalid number of alleles."},
      {{0, 0, 0, 0}, {2, 6}, false, "Invalid number of alleles."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.message);
    OpenWriter open(1, 2, false, 5);
    EXPECT_EQ(Failure(open.w, c.genotype, c.alleleCounts, c.haploid), c.message);
    // The first variant stays written; the failing one is not counted.
    EXPECT_EQ(open.w.variantsWritten, 1u);
    EXPECT_EQ(open.w.recordTypes.size(), 1u);
  }
}

TEST(BlockIntake, MoreVariantsThanAnnounced) {
  OpenWriter open(2, 3, false, 2);
  EXPECT_EQ(Failure(open.w, Bytes(8, 0), {2, 2}), "");
  // Three variants were announced and two are written, so this block's first variant still goes in
  // and its second is refused, leaving the count at 3.
  EXPECT_EQ(Failure(open.w, Bytes(8, 0), {2, 2}), "More variants than expected.");
  EXPECT_EQ(open.w.variantsWritten, 3u);
  EXPECT_EQ(Failure(open.w, {}, {}), "");  // an empty block changes nothing
  korvane::FinishPgenWriter(open.w);
  // Even an empty block is refused now, so the closed state must be tested before the block's
  // size.
  EXPECT_EQ(Failure(open.w, {}, {}), "The PGEN writer has been closed.");
}

TEST(BlockIntake, BlockOffsetsEvery65536Variants) {
  // One more than a full block, so the second block holds a single variant.
  const uint32_t variants = 65537;
  OpenWriter open(1, variants, false, 2);
  const Bytes genotype(2 * variants, 0);
  const std::vector<int> alleleCounts(variants, 2);
  ASSERT_EQ(Failure(open.w, genotype, alleleCounts), "");
  ASSERT_EQ(open.w.blockOffsets.size(), 2u);
  EXPECT_EQ(open.w.blockOffsets[0], open.w.headerSize);
  // Every record is one byte (a one-sample difflist against code 0).
  EXPECT_EQ(open.w.blockOffsets[1], open.w.headerSize + 65536);
  EXPECT_EQ(open.w.fileOffset, open.w.headerSize + variants);
  korvane::FinishPgenWriter(open.w);
}

TEST(BlockIntake, RecordLengthBound) {
  for (int slack : {0, -1}) {
    OpenWriter open(8, 1, false, 2);
    open.w.maxRecordLen = 2 + slack;  // the plain record of 8 samples is 2 bytes
    // The codes are 0, 1, 2, 0, 1, 2, 3, 0, packed four to a byte. A record exactly as long as the
    // bound passes; one byte over is refused and not counted.
    const Bytes genotype = {0, 0, 0, 1, 1, 1, 0, 0, 0, 1, 1, 1, M, M, 0, 0};
    EXPECT_EQ(Failure(open.w, genotype, {2}),
              slack == 0 ? "" : "Internal error: variant record is too long.");
    EXPECT_EQ(open.w.variantsWritten, slack == 0 ? 1u : 0u);
  }
}

TEST(BlockIntake, FailedWriteRefusesEverythingButAbandon) {
  const uint32_t samples = 4000, variants = 100;
  // The zero header is flushed at open, so /dev/full takes over only for the records.
  OpenWriter open(samples, variants, false, 2);
  std::fclose(open.w.file);
  open.w.file = std::fopen("/dev/full", "wb");
  ASSERT_NE(open.w.file, nullptr);
  Bytes genotype(2 * samples);
  for (size_t i = 0; i < genotype.size(); ++i) genotype[i] = (i * 7 / 3) % 2;
  std::string message;
  // Buffered output can hide the failure for the first records, so the same variant is repeated
  // until a write reports it. At two bits per sample a plain record takes 1000 bytes.
  for (uint32_t v = 0; v < variants && message.empty(); ++v)
    message = Failure(open.w, genotype, {2});
  ASSERT_EQ(message, "Fail to write the PGEN file.");
  EXPECT_EQ(Failure(open.w, genotype, {2}), korvane::kBrokenFileMessage);
  try {
    korvane::FinishPgenWriter(open.w);
    ADD_FAILURE();
  } catch (const std::runtime_error &e) {
    EXPECT_STREQ(e.what(), korvane::kBrokenFileMessage);
  }
}
