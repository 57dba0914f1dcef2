#include <gtest/gtest.h>

#include <stdexcept>

#include "pgen/pgen_writer.h"

using korvane::ComputePgenLayout;
using korvane::PgenLayout;

struct LayoutCase {
  uint32_t samples, variants;
  bool phased;
  uint32_t maxAlleles;
  uint32_t sampleIndexBytes;
  uint64_t maxRecordLen;
  uint32_t recLenBytes;
  uint64_t headerSize;  // 0: not checked
};

TEST(PgenLayout, WidthsAndBounds) {
  const LayoutCase cases[] = {
      {1, 1, false, 2, 1, 1, 1, 22},
      {1000, 10, false, 2, 2, 250, 1, 12 + 8 + 10 + 5},
      {1000, 10, true, 2, 2, 502, 2, 12 + 8 + 20 + 10},
      {1000, 1, false, 3, 2, 934, 2, 0},
      {100000, 1, false, 3, 3, 92377, 3, 0},
      {255, 1, false, 2, 1, 64, 1, 0},
      {256, 1, false, 2, 2, 64, 1, 0},
      {65536, 1, false, 2, 3, 16384, 2, 0},
      {4, 65536, false, 2, 1, 1, 1, 98324},
      {4, 65537, true, 0, 1, 1 + 2 + 2, 1, 12 + 16 + 65537 + 65537},
  };
  for (const LayoutCase &c : cases) {
    SCOPED_TRACE(testing::Message() << c.samples << " samples, " << c.variants << " variants");
    const PgenLayout layout = ComputePgenLayout(c.samples, c.variants, c.phased, c.maxAlleles);
    EXPECT_EQ(layout.sampleIndexBytes, c.sampleIndexBytes);
    EXPECT_EQ(layout.maxRecordLen, c.maxRecordLen);
    EXPECT_EQ(layout.recLenBytes, c.recLenBytes);
    if (c.headerSize != 0) {
      EXPECT_EQ(layout.headerSize, c.headerSize);
    }
  }
}

TEST(PgenLayout, HeaderSizeAcrossTheBlockBoundary) {
  // 65537 variants need a second block offset; 2-byte lengths come from 1000 samples.
  const PgenLayout layout = ComputePgenLayout(1000, 65537, true, 2);
  ASSERT_EQ(layout.recLenBytes, 2u);
  EXPECT_EQ(layout.blockCount, 2u);
  EXPECT_EQ(ComputePgenLayout(257, 65537, false, 2).headerSize, 12 + 16 + 65537 * 1 + 32769u);
  PgenLayout twoByte = ComputePgenLayout(2000, 65537, false, 2);
  EXPECT_EQ(twoByte.headerSize, 163871u);
}

TEST(PgenLayout, AlleleLimit) {
  EXPECT_EQ(ComputePgenLayout(10, 1, false, 0).maxAlleles, 2u);
  EXPECT_EQ(ComputePgenLayout(10, 1, false, 1).maxAlleles, 2u);
  EXPECT_EQ(ComputePgenLayout(10, 1, false, 255).maxAlleles, 255u);
  for (uint32_t bad : {256u, 0xFFFFFFFFu /* -1 */, 0x80000000u /* NA */}) {
    try {
      ComputePgenLayout(10, 1, false, bad);
      ADD_FAILURE() << bad;
    } catch (const std::runtime_error &e) {
      EXPECT_STREQ(e.what(), "PLINK2 supports at most 255 alleles per variant.");
    }
  }
}

TEST(PgenLayout, RecordBoundBeyond32Bits) {
  try {
    ComputePgenLayout(1129635229u, 1, false, 255);
    ADD_FAILURE();
  } catch (const std::runtime_error &e) {
    EXPECT_STREQ(e.what(), "Too many samples for a PGEN variant record.");
  }
  // One sample fewer still fits; biallelic records never reach the bound.
  EXPECT_LE(ComputePgenLayout(1129635228u, 1, false, 255).maxRecordLen, 4294967294ull);
  const PgenLayout biallelic = ComputePgenLayout(0xFFFFFFFFu, 1, true, 2);
  EXPECT_EQ(biallelic.recLenBytes, 4u);
}
