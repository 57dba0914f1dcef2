// Dosage tracks byte for byte. The expected bytes are those pgenlibr's AppendDosages()
// writes for the same dosages (tools/dosage_bytes.R compares whole files).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "pgen/block_input.h"
#include "pgen/dosage_track.h"
#include "pgen/pgen_writer.h"
#include "temp_path.h"

using korvane::InputFault;
using korvane::InputFaultAt;
using Bytes = std::vector<uint8_t>;

namespace {

const double NA = std::numeric_limits<double>::quiet_NaN();

std::vector<uint16_t> UnitsOf(const std::vector<double> &dosages) {
  std::vector<uint16_t> units(dosages.size());
  InputFaultAt fault;
  const int biallelic = 2;
  EXPECT_TRUE(korvane::ConvertDosageUnits(dosages.data(), uint32_t(dosages.size()), 1, false, 0, 1,
                                          &biallelic, units.data(), fault));
  return units;
}

// A dosage-mode writer of one variant per record, abandoned when done.
struct DosageWriter {
  korvane::PgenWriter w;
  std::string path = ProcessTempPath("dosage_track");

  DosageWriter(uint32_t samples, uint32_t variants = 1, bool dosage = true) {
    korvane::OpenPgenWriter(w, path.c_str(), samples, variants, false, 2);
    korvane::SetDosageMode(w, dosage);
  }
  ~DosageWriter() { korvane::AbandonPgenWriter(w); }

  // Type byte and record of one variant's dosages.
  std::pair<uint8_t, Bytes> Record(const std::vector<double> &dosages) {
    w.WriteDosageUnits(UnitsOf(dosages).data(), 2);
    return {w.recordTypes.back(), w.recordBuf};
  }
};

Bytes FileBytes(const std::string &path) {
  Bytes bytes;
  FILE *f = std::fopen(path.c_str(), "rb");
  for (int c; f != nullptr && (c = std::fgetc(f)) != EOF;) bytes.push_back(uint8_t(c));
  if (f != nullptr) std::fclose(f);
  return bytes;
}

}  // namespace

TEST(DosageTrack, WorkedExamplesGivePgenlibrsBytes) {
  struct Case {
    std::vector<double> dosages;
    uint8_t type;
    Bytes record;
  };
  std::vector<double> sparse(100, 0.0);
  sparse[36] = 0.25;
  const Case cases[] = {
      // Main track 0, 0, missing, 1, 2, missing; bit array of samples 2, 3, 5.
      {{0, 0.05, 0.5, 1, 1.93, NA}, 0x60, {0x70, 0x0e, 0x16, 0x33, 0x03, 0x00, 0x20, 0x85, 0x7b}},
      // Main-track difflist (index 36, missing), dosage list (index 36), 4096.
      {sparse, 0x24, {0x01, 0x24, 0x03, 0x01, 0x24, 0x00, 0x10}},
      // Whole numbers are hardcalls only.
      {{0, 0, 0.5, 1, 2, NA}, 0x60, {0x70, 0x0e, 0x04, 0x00, 0x20}},
      {{0, 1, 2, 1, NA, 0}, 0x00, {0x64, 0x03}},
  };
  for (const Case &c : cases) {
    DosageWriter writer(uint32_t(c.dosages.size()));
    const auto [type, record] = writer.Record(c.dosages);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(record, c.record);
  }
}

TEST(DosageTrack, RoundingAndHardcallBoundaries) {
  // Sample 2 of (0, x): its units in the record and the hardcall code it gets.
  struct Case {
    double dosage;
    uint8_t type;
    Bytes record;
  };
  const double unit = 1.0 / 16384;
  const Case cases[] = {
      {0.1, 0x64, {0x00, 0x02, 0x66, 0x06}},     // 1638 units: hardcall 0 and a dosage
      {0.1001, 0x60, {0x0c, 0x02, 0x68, 0x06}},  // 1640: missing hardcall
      {1639 * unit, 0x60, {0x0c, 0x02, 0x67, 0x06}},
      {0.9, 0x60, {0x04, 0x02, 0x9a, 0x39}},     // 14746: hardcall 1
      {14745 * unit, 0x60, {0x0c, 0x02, 0x99, 0x39}},
      {1.8999, 0x60, {0x0c, 0x02, 0x98, 0x79}},  // 31128
      {1.9, 0x60, {0x08, 0x02, 0x9a, 0x79}},     // 31130: hardcall 2
      {1.5, 0x60, {0x0c, 0x02, 0x00, 0x60}},
      {2.0, 0x00, {0x08}},
      {2 - unit / 2, 0x00, {0x08}},              // 32767.5 rounds up to 2.0
      {100.5 * unit, 0x64, {0x00, 0x02, 0x65, 0x00}},  // half units round up
      {101.5 * unit, 0x64, {0x00, 0x02, 0x66, 0x00}},
      {100.4999 * unit, 0x64, {0x00, 0x02, 0x64, 0x00}},
      {(0.5 - std::ldexp(1.0, -54)) * unit, 0x64, {0x00, 0x02, 0x01, 0x00}},  // as x * 16384 + 0.5
      {0.4999 * unit, 0x04, {0x00}},             // 0 units: a hardcall
      {-0.0, 0x04, {0x00}},
  };
  for (const Case &c : cases) {
    DosageWriter writer(2);
    const auto [type, record] = writer.Record({0, c.dosage});
    EXPECT_EQ(type, c.type) << c.dosage;
    EXPECT_EQ(record, c.record) << c.dosage;
  }
}

TEST(DosageTrack, ListFormFollowsTheCountOfSamplesWithADosage) {
  // A sample-index list below sampleCount / 9 samples, whatever the sizes: at 16 and 17
  // samples the bit array is kept although the list is as small or smaller.
  struct Case {
    uint32_t samples;
    std::vector<uint32_t> fractional;
    uint8_t type;
    Bytes track;  // after the main track
  };
  const Case cases[] = {
      {16, {4}, 0x64, {0x10, 0x00, 0x33, 0x13}},
      {17, {4}, 0x64, {0x10, 0x00, 0x00, 0x33, 0x13}},
      {18, {4}, 0x24, {0x01, 0x04, 0x33, 0x13}},
      {24, {4}, 0x24, {0x01, 0x04, 0x33, 0x13}},
      {26, {4, 9}, 0x64, {0x10, 0x02, 0x00, 0x00, 0x33, 0x13, 0x33, 0x13}},
      {27, {4, 9}, 0x24, {0x02, 0x04, 0x05, 0x33, 0x13, 0x33, 0x13}},
  };
  for (const Case &c : cases) {
    std::vector<double> dosages(c.samples, 0.0);
    for (uint32_t s : c.fractional) dosages[s] = 0.3;
    DosageWriter writer(c.samples);
    const auto [type, record] = writer.Record(dosages);
    EXPECT_EQ(type, c.type) << c.samples;
    ASSERT_GE(record.size(), c.track.size());
    EXPECT_EQ(Bytes(record.end() - c.track.size(), record.end()), c.track) << c.samples;
  }
}

TEST(DosageTrack, EverySampleOrNone) {
  // Every sample fractional: no list (bit 6 alone); all but a missing one: a bit array,
  // never the full form with a missing mark; none: no track.
  std::vector<double> all(37);
  for (size_t s = 0; s < all.size(); ++s) all[s] = 0.21 + 0.04 * double(s);
  std::vector<double> oneMissing = all;
  oneMissing[20] = NA;
  const std::vector<double> allMissing(37, NA);
  const auto tail = [](const std::vector<double> &dosages, const Bytes &prefix) {
    Bytes bytes = prefix;
    for (uint16_t u : UnitsOf(dosages))
      if (u != korvane::kMissingDosageUnits) bytes.push_back(uint8_t(u)), bytes.push_back(uint8_t(u >> 8));
    return bytes;
  };
  const auto endOf = [](const Bytes &record, size_t size) {
    return size <= record.size() ? Bytes(record.end() - size, record.end()) : record;
  };

  DosageWriter writer(37, 3);
  const auto [fullType, full] = writer.Record(all);
  EXPECT_EQ(fullType & 0xE0, 0x40);
  const Bytes fullTrack = tail(all, {});
  EXPECT_EQ(endOf(full, fullTrack.size()), fullTrack);
  const auto [gapType, gap] = writer.Record(oneMissing);
  EXPECT_EQ(gapType & 0xE0, 0x60);
  const Bytes gapTrack = tail(oneMissing, {0xff, 0xff, 0xef, 0xff, 0x1f});
  EXPECT_EQ(endOf(gap, gapTrack.size()), gapTrack);
  const auto [missingType, missing] = writer.Record(allMissing);
  EXPECT_EQ(missingType, 0x07);  // a difflist of no sample against the missing code
  EXPECT_EQ(missing, Bytes{0x00});
}

TEST(DosageTrack, TrackLayoutOverManySamples) {
  // 1000 samples: 110 listed samples make a list of two groups, 111 a bit array.
  for (const uint32_t listed : {110u, 111u}) {
    std::vector<uint32_t> samples(listed);
    std::vector<uint16_t> units(listed);
    for (uint32_t j = 0; j < listed; ++j) samples[j] = 9 * j, units[j] = uint16_t(1000 + j);
    Bytes track;
    Bytes carriers(125, 0);
    for (uint32_t s : samples) carriers[s / 8] |= uint8_t(1u << (s % 8));
    std::vector<uint32_t> scratch(listed);
    const uint8_t type = korvane::AppendDosageTrack(track, carriers.data(), units.data(), listed,
                                                    1000, 2, scratch.data());
    Bytes expected;
    if (listed == 110) {
      EXPECT_EQ(type, 0x20);
      korvane::AppendDifflist(expected, samples.data(), nullptr, listed, 2);
    } else {
      EXPECT_EQ(type, 0x60);
      expected = carriers;
    }
    for (uint16_t u : units) expected.push_back(uint8_t(u)), expected.push_back(uint8_t(u >> 8));
    EXPECT_EQ(track, expected);
  }
}

TEST(DosageTrack, WholeNumbersWriteTheRecordsOfTheirCodes) {
  // 0/1/2 and missing through the dosage path: the records of the codes alone.
  std::vector<double> dosages(100);
  std::vector<uint8_t> codes(100);
  for (uint32_t s = 0; s < 100; ++s) {
    codes[s] = uint8_t((s * 7 + s / 5) % 4);
    dosages[s] = codes[s] == 3 ? NA : double(codes[s]);
  }
  DosageWriter writer(100);
  const auto [type, record] = writer.Record(dosages);
  DosageWriter plain(100, 1, false);
  const int biallelic = 2;
  plain.w.WriteGenotypeCodes(codes.data(), &biallelic, 1);
  EXPECT_EQ(type, plain.w.recordTypes.back());
  EXPECT_EQ(record, plain.w.recordBuf);
}

TEST(DosageTrack, HeaderHasEightBitTypesAndRoomForTheTrack) {
  // Record-length widths as pgenlibr's: 2 bytes from 108 samples, 3 from 27594.
  struct Case {
    uint32_t samples;
    uint32_t recLenBytes;
  };
  for (const Case c : {Case{107, 1}, Case{108, 2}, Case{27593, 2}, Case{27594, 3}}) {
    const korvane::PgenLayout layout = korvane::ComputePgenLayout(c.samples, 3, false, 2, true);
    EXPECT_EQ(layout.recLenBytes, c.recLenBytes) << c.samples;
    EXPECT_EQ(layout.headerSize, 12 + 8 + 3 * (c.recLenBytes + 1)) << c.samples;
  }
  // The whole file of the first worked example.
  DosageWriter writer(6);
  writer.Record({0, 0.05, 0.5, 1, 1.93, NA});
  korvane::FinishPgenWriter(writer.w);
  const Bytes expected = {0x6c, 0x1b, 0x10, 0x01, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00,
                          0x44, 0x16, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x60, 0x09,
                          0x70, 0x0e, 0x16, 0x33, 0x03, 0x00, 0x20, 0x85, 0x7b};
  EXPECT_EQ(FileBytes(writer.path), expected);
}

TEST(DosageTrack, DosageModeIsSetBeforeTheFirstVariant) {
  DosageWriter writer(1000, 2, false);
  const uint64_t before = writer.w.headerSize;
  korvane::SetDosageMode(writer.w, true);
  EXPECT_GT(writer.w.headerSize, before);
  EXPECT_EQ(FileBytes(writer.path).size(), writer.w.headerSize);  // the region is reserved
  korvane::SetDosageMode(writer.w, true);                        // again: nothing changes
  writer.Record(std::vector<double>(1000, 0.5));
  EXPECT_THROW(korvane::SetDosageMode(writer.w, false), std::runtime_error);

  DosageWriter late(10, 2, false);
  late.Record(std::vector<double>(10, 1.0));
  EXPECT_THROW(korvane::SetDosageMode(late.w, true), std::runtime_error);
  // A fractional dosage without dosage mode is never written with 4-bit record types.
  EXPECT_THROW(late.Record(std::vector<double>(10, 0.5)), std::runtime_error);
}

TEST(DosageInput, BadValuesAreFoundWithTheirPlace) {
  // 37 samples: 32 through the lanes, 5 through the tail; the bad value in either.
  struct Case {
    uint32_t variant, sample;
    double value;
    int alleleCount;
    InputFault fault;
  };
  const Case cases[] = {
      {1, 3, 2.5, 2, InputFault::DosageOutOfRange},
      {0, 35, -0.1, 2, InputFault::DosageOutOfRange},
      {2, 20, INFINITY, 2, InputFault::DosageOutOfRange},
      {1, 36, 2.0000001, 2, InputFault::DosageOutOfRange},
      {2, 1, 0.05, 1, InputFault::BadDosage},
      {0, 33, 0.5, 3, InputFault::DosageNotBiallelic},
  };
  const uint32_t n = 37, m = 3;
  for (const Case &c : cases) {
    std::vector<double> matrix(n * m, 0.3);  // samples in rows
    matrix[c.variant * n + c.sample] = c.value;
    std::vector<int> counts(m, 2);
    counts[c.variant] = c.alleleCount;
    // The rest of a variant without ALT allele is 0, of one with more alleles missing.
    if (c.alleleCount != 2)
      for (uint32_t s = 0; s < n; ++s)
        matrix[c.variant * n + s] = s == c.sample ? c.value : c.alleleCount == 1 ? 0 : NA;
    std::vector<double> byRows(n * m);
    for (uint32_t v = 0; v < m; ++v)
      for (uint32_t s = 0; s < n; ++s) byRows[s * m + v] = matrix[v * n + s];
    for (const bool inRows : {false, true}) {
      std::vector<uint16_t> units(n * m);
      InputFaultAt fault;
      EXPECT_FALSE(korvane::ConvertDosageUnits(inRows ? byRows.data() : matrix.data(), n, m, inRows,
                                               0, m, counts.data(), units.data(), fault));
      EXPECT_EQ(fault.fault, c.fault) << c.value;
      EXPECT_EQ(fault.variant, c.variant) << c.value;
      EXPECT_EQ(fault.sample, c.sample) << c.value;
      EXPECT_EQ(fault.alleleCount, c.alleleCount);
    }
  }
}

TEST(DosageInput, MissingValuesAndLayouts) {
  // NA and NaN are both missing; rows and columns give the same units; a variant of
  // three alleles whose dosages are all missing, or one without ALT allele at 0, passes.
  const uint32_t n = 37, m = 3;
  std::vector<double> matrix(n * m);
  for (uint32_t i = 0; i < n * m; ++i) matrix[i] = double(i % 41) / 20;
  matrix[5] = NA;
  matrix[40] = -std::numeric_limits<double>::quiet_NaN();
  for (uint32_t s = 0; s < n; ++s) matrix[2 * n + s] = NA;
  const std::vector<int> counts = {2, 2, 3};
  std::vector<double> byRows(n * m);
  for (uint32_t v = 0; v < m; ++v)
    for (uint32_t s = 0; s < n; ++s) byRows[s * m + v] = matrix[v * n + s];
  std::vector<uint16_t> columns(n * m), rows(n * m);
  InputFaultAt fault;
  ASSERT_TRUE(korvane::ConvertDosageUnits(matrix.data(), n, m, false, 0, m, counts.data(),
                                          columns.data(), fault));
  ASSERT_TRUE(korvane::ConvertDosageUnits(byRows.data(), n, m, true, 0, m, counts.data(),
                                          rows.data(), fault));
  EXPECT_EQ(columns, rows);
  EXPECT_EQ(columns[5], korvane::kMissingDosageUnits);
  EXPECT_EQ(columns[40], korvane::kMissingDosageUnits);
  EXPECT_EQ(columns[2 * n], korvane::kMissingDosageUnits);
  for (uint32_t i : {0u, 1u, 20u, 36u, 41u})
    EXPECT_EQ(columns[i], korvane::DosageUnits(matrix[i])) << i;
}

TEST(DosageInput, FractionalValuesAreToldFromWholeNumbers) {
  struct Case {
    std::vector<double> values;
    bool fractional;
  };
  const Case cases[] = {
      {{0, 1, 2, NA, 3, -1}, false},
      {{INFINITY, -INFINITY, NA, 1e300, -1e300}, false},
      {{0, 1, 2, 0.5}, true},
      {{1e-300}, true},
      {{}, false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(korvane::HasFractionalValue(c.values.data(), c.values.size()), c.fractional);
  std::vector<double> late(10000, 1.0);
  late.back() = 1.25;
  EXPECT_TRUE(korvane::HasFractionalValue(late.data(), late.size()));
}

TEST(DosageInput, HaploidPositionsDoubleTheirDosages) {
  // A male's dosage at most 1 is its haploid ALT dosage, stored doubled (as the
  // hardcall 1 becomes 2); 2 stays; one between 1 and 2 is refused; females and
  // missing dosages are left alone.
  const int male[] = {1, 0, 1, 1, 1};
  std::vector<uint16_t> units = {8192, 8192, 16384, 32768, korvane::kMissingDosageUnits};
  InputFaultAt fault;
  ASSERT_TRUE(korvane::ApplyHaploidDosageRule(units.data(), 5, 0, 2, korvane::HaploidKind::Males,
                                              male, fault));
  EXPECT_EQ(units, (std::vector<uint16_t>{16384, 8192, 32768, 32768,
                                          korvane::kMissingDosageUnits}));
  std::vector<uint16_t> everyone = {100, 24576};
  EXPECT_FALSE(korvane::ApplyHaploidDosageRule(everyone.data(), 2, 7, 2,
                                               korvane::HaploidKind::Everyone, nullptr, fault));
  EXPECT_EQ(fault.fault, InputFault::HaploidDosage);
  EXPECT_EQ(fault.variant, 7u);
  EXPECT_EQ(fault.sample, 1u);
  EXPECT_EQ(fault.value, 1.5);
}
