#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "pgen/pgen_writer.h"
#include "temp_path.h"

using korvane::PgenWriter;
using Bytes = std::vector<uint8_t>;

namespace {

// A writer whose index holds the given record types and one-byte lengths, as the
// block routine would leave it.
void FillIndex(PgenWriter &w, uint32_t samples, const Bytes &types, bool phased, uint32_t lenBytes,
               uint8_t recordLen) {
  const auto layout =
      korvane::ComputePgenLayout(samples, uint32_t(types.size()), phased, 2);
  w.sampleCount = samples;
  w.variantCount = w.variantsWritten = uint32_t(types.size());
  w.phased = phased;
  w.recLenBytes = lenBytes;
  w.headerSize = 12 + 8 * layout.blockCount + types.size() * lenBytes +
                 (phased ? types.size() : (types.size() + 1) / 2);
  w.recordTypes = types;
  uint64_t offset = w.headerSize;
  for (size_t v = 0; v < types.size(); ++v) {
    if (v % korvane::kVariantsPerBlock == 0) w.blockOffsets.push_back(offset);
    w.recordLens.push_back(recordLen);
    for (uint32_t i = 1; i < lenBytes; ++i) w.recordLens.push_back(0);
    offset += recordLen;
  }
}

Bytes Header(const PgenWriter &w) {
  Bytes out;
  korvane::BuildPgenHeader(w, out);
  return out;
}

}  // namespace

TEST(PgenHeader, OneSampleOneVariant) {
  PgenWriter w;
  FillIndex(w, 1, {4}, false, 1, 1);
  const Bytes expected = {0x6C, 0x1B, 0x10, 1, 0, 0, 0, 1, 0, 0, 0, 0x40,
                          22,   0,    0,    0, 0, 0, 0, 0, 4, 1};
  EXPECT_EQ(Header(w), expected);
}

TEST(PgenHeader, RecordTypePacking) {
  struct Case {
    bool phased;
    Bytes typeBytes;
    uint8_t control;
  };
  const Case cases[] = {
      {false, {0x01 | 0x7 << 4, 0x0C}, 0x40},  // 4-bit types, two per byte
      {true, {0x01, 0x07, 0x1C}, 0x44},        // whole bytes
  };
  for (const Case &c : cases) {
    PgenWriter w;
    FillIndex(w, 8, c.phased ? Bytes{0x01, 0x07, 0x1C} : Bytes{0x01, 0x07, 0x0C}, c.phased, 1, 2);
    const Bytes header = Header(w);
    ASSERT_EQ(header.size(), w.headerSize);
    EXPECT_EQ(header[11], c.control);
    EXPECT_EQ(Bytes(header.begin() + 20, header.begin() + 20 + c.typeBytes.size()), c.typeBytes);
    EXPECT_EQ(Bytes(header.end() - 3, header.end()), (Bytes{2, 2, 2}));
  }
}

TEST(PgenHeader, ControlByteCarriesLengthWidth) {
  PgenWriter w;
  FillIndex(w, 8, {0, 0}, true, 2, 2);
  EXPECT_EQ(Header(w)[11], 0x45);
}

TEST(PgenHeader, SecondBlock) {
  for (bool phased : {false, true}) {
    SCOPED_TRACE(phased);
    PgenWriter w;
    FillIndex(w, 4, Bytes(65537, 4), phased, 1, 1);
    const Bytes header = Header(w);
    ASSERT_EQ(header.size(), w.headerSize);
    const size_t typeBytes0 = phased ? 65536 : 32768;
    auto offsetAt = [&](size_t at) {
      uint64_t value = 0;
      for (int i = 7; i >= 0; --i) value = value << 8 | header[at + i];
      return value;
    };
    EXPECT_EQ(offsetAt(12), w.headerSize);
    EXPECT_EQ(offsetAt(20), w.headerSize + 65536);
    const size_t block1 = 28 + typeBytes0 + 65536;
    EXPECT_EQ(header[block1 - 1], 1);              // last length of block 0
    EXPECT_EQ(header[block1], 4);                  // the lone type of block 1
    EXPECT_EQ(header[block1 + 1], 1);              // its length
    EXPECT_EQ(block1 + 2, header.size());
  }
}

namespace {

std::string TempPath(const char *name) {
  return ProcessTempPath(name);
}

Bytes ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::string OpenFailure(const char *path, uint32_t samples, uint32_t variants, uint32_t alleles) {
  PgenWriter w;
  try {
    korvane::OpenPgenWriter(w, path, samples, variants, false, alleles);
  } catch (const std::exception &e) {
    return e.what();
  }
  return "";
}

}  // namespace

TEST(PgenWriterFile, OpenRefusesBeforeCreatingAnything) {
  const std::string path = TempPath("refused");
  std::remove(path.c_str());
  struct Case {
    uint32_t samples, variants, alleles;
    const char *message;
  } cases[] = {
      {0, 0, 2, "No sample."},
      {10, 0, 2, "No variant."},
      {10, 5, 256, "PLINK2 supports at most 255 alleles per variant."},
      {1129635229u, 5, 255, "Too many samples for a PGEN variant record."},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(OpenFailure(path.c_str(), c.samples, c.variants, c.alleles), c.message);
    EXPECT_EQ(std::fopen(path.c_str(), "rb"), nullptr);
  }
  const std::string missingDir = testing::TempDir() + "no/such/dir/x.pgen";
  EXPECT_EQ(OpenFailure(missingDir.c_str(), 1, 1, 2), "Fail to create '" + missingDir + "'.");
}

TEST(PgenWriterFile, ReservedHeaderFinishAndAbandon) {
  const std::string path = TempPath("finish");
  {
    PgenWriter w;
    korvane::OpenPgenWriter(w, path.c_str(), 1, 2, false, 2);
    EXPECT_EQ(w.headerSize, 23u);
    try {
      korvane::FinishPgenWriter(w);
      ADD_FAILURE();
    } catch (const std::runtime_error &e) {
      EXPECT_STREQ(e.what(), "Fewer variants than expected.");
    }
  }  // destroying the writer closes the stream and keeps the file
  EXPECT_EQ(ReadFile(path), Bytes(23, 0));

  PgenWriter abandoned;
  korvane::OpenPgenWriter(abandoned, path.c_str(), 1, 2, false, 2);
  korvane::AbandonPgenWriter(abandoned);
  EXPECT_EQ(std::fopen(path.c_str(), "rb"), nullptr);
  korvane::AbandonPgenWriter(abandoned);  // a missing file is not an error
}
