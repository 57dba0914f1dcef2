// Byte-level tests of the record decoder: hand-built records of every form and
// track, read back through a file, and damaged records refused with what is wrong.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <vector>

#include "host/failure.h"
#include "pgen/dosage_track.h"
#include "pgen/pgen_writer.h"
#include "read/pgen_reader.h"
#include "temp_path.h"

using Bytes = std::vector<uint8_t>;

namespace {

constexpr int32_t kNa = -9;

struct Record {
  uint8_t type;
  Bytes bytes;
};

// A PGEN file of 8-bit record types and 2-byte record lengths holding `records`.
std::string WritePgen(uint32_t samples, const std::vector<Record> &records) {
  const uint32_t m = static_cast<uint32_t>(records.size());
  Bytes out = {0x6C, 0x1B, 0x10};
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(m >> (8 * i)));
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(samples >> (8 * i)));
  out.push_back(0x45);
  const uint64_t headerSize = 12 + 8 + 3 * uint64_t(m);
  for (int i = 0; i < 8; ++i) out.push_back(uint8_t(headerSize >> (8 * i)));
  for (const Record &r : records) out.push_back(r.type);
  for (const Record &r : records) {
    out.push_back(uint8_t(r.bytes.size()));
    out.push_back(uint8_t(r.bytes.size() >> 8));
  }
  for (const Record &r : records) out.insert(out.end(), r.bytes.begin(), r.bytes.end());
  static int fileNumber = 0;
  const std::string path = testing::TempDir() + "pgen_reader_" + std::to_string(getpid()) + "_" +
                           std::to_string(fileNumber++) + ".pgen";
  std::FILE *file = std::fopen(path.c_str(), "wb");
  std::fwrite(out.data(), 1, out.size(), file);
  std::fclose(file);
  return path;
}

struct Opened {
  std::string path;
  korvane::PgenReader reader;
  Opened(uint32_t samples, const std::vector<Record> &records, const std::vector<int32_t> &alleles)
      : path(WritePgen(samples, records)),
        reader(path, uint32_t(records.size()), samples, alleles.data(), false,
               [](uint32_t v) { return "v" + std::to_string(v + 1); }) {}
  ~Opened() { std::remove(path.c_str()); }
};

std::vector<int32_t> Copies(korvane::PgenReader &reader, uint32_t v, int allele = 1) {
  reader.Load(v);
  std::vector<int32_t> out(reader.OutputCount());
  reader.AlleleCopies(allele, kNa, out.data());
  return out;
}

}  // namespace

TEST(PgenReader, MainTrackFormsDecodeToTheirCodes) {
  // 16 samples. Form 0; form 1 over codes 0 and 1; difflists against 0, 2, 3;
  // then forms 2 and 3 against the last of them that is not 2 or 3.
  const std::vector<Record> records = {
      {0x00, {0xE4, 0xE4, 0x00, 0x00}},        // 0 1 2 3 0 1 2 3, then 0
      {0x01, {0x01, 0xAA, 0xAA, 0x00}},        // alternating 0 and 1
      {0x04, {0x02, 0x05, 0x0E, 0x04}},        // 0 except sample 5 = 2, sample 9 = 3
      {0x06, {0x01, 0x00, 0x01}},              // 2 except sample 0 = 1
      {0x07, {0x00}},                          // all missing
      {0x02, {0x01, 0x03, 0x00}},              // the base (all 3) with sample 3 = 0
      {0x03, {0x01, 0x01, 0x00}},              // base swapped: 3s; sample 1 = swap(0) = 2
  };
  Opened file(16, records, std::vector<int32_t>(records.size(), 2));
  const std::vector<std::vector<int32_t>> expected = {
      {0, 1, 2, kNa, 0, 1, 2, kNa, 0, 0, 0, 0, 0, 0, 0, 0},
      {0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1},
      {0, 0, 0, 0, 0, 2, 0, 0, 0, kNa, 0, 0, 0, 0, 0, 0},
      {1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2},
      std::vector<int32_t>(16, kNa),
      {kNa, kNa, kNa, 0, kNa, kNa, kNa, kNa, kNa, kNa, kNa, kNa, kNa, kNa, kNa, kNa},
      {kNa, 2, kNa, kNa, kNa, kNa, kNa, kNa, kNa, kNa, kNa, kNa, kNa, kNa, kNa, kNa},
  };
  for (uint32_t v = 0; v < records.size(); ++v)
    EXPECT_EQ(Copies(file.reader, v), expected[v]) << "variant " << v + 1;
  // Out of order, so that the base of the last record is decoded on its own.
  EXPECT_EQ(Copies(file.reader, 6), expected[6]);
  EXPECT_EQ(Copies(file.reader, 0), expected[0]);
  EXPECT_EQ(Copies(file.reader, 6), expected[6]);
  // A selection, in another order, through every form.
  file.reader.SelectSamples({9, 5, 0, 3});
  for (uint32_t v : {6u, 2u, 0u, 1u, 5u}) {
    const std::vector<int32_t> got = Copies(file.reader, v);
    EXPECT_EQ(got, (std::vector<int32_t>{expected[v][9], expected[v][5], expected[v][0],
                                         expected[v][3]}))
        << "variant " << v + 1;
  }
}

TEST(PgenReader, MultiallelicAndPhaseTracksGiveAllelesInHaplotypeOrder) {
  // Calls (0,1) (0,2) (2,0) (1,1) (1,2) (2,2) (0,0) missing of a 3-allele
  // variant, every heterozygous call phased: main track 1 1 1 2 2 2 0 3.
  Opened file(8, {{0x18, {0x95, 0xCA, 0x00, 0x06, 0x06, 0x02, 0x08}}}, {3});
  file.reader.Load(0);
  std::vector<int32_t> pairs(16), phased(8);
  file.reader.AllelePairs(kNa, pairs.data(), phased.data());
  EXPECT_EQ(pairs, (std::vector<int32_t>{0, 1, 0, 2, 2, 0, 1, 1, 1, 2, 2, 2, 0, 0, kNa, kNa}));
  EXPECT_EQ(phased, (std::vector<int32_t>{1, 1, 1, 0, 1, 0, 0, 0}));
  file.reader.AlleleCopies(2, kNa, phased.data());
  EXPECT_EQ(phased, (std::vector<int32_t>{0, 1, 1, 0, 1, 2, 0, kNa}));
  // Sample 1 unphased: the phase track's flags, then the phase bits of the others.
  Opened partly(8, {{0x18, {0x95, 0xCA, 0x00, 0x06, 0x06, 0x02, 0x1B, 0x02}}}, {3});
  partly.reader.Load(0);
  partly.reader.AllelePairs(kNa, pairs.data(), phased.data());
  EXPECT_EQ(pairs, (std::vector<int32_t>{0, 1, 0, 2, 2, 0, 1, 1, 1, 2, 2, 2, 0, 0, kNa, kNa}));
  EXPECT_EQ(phased, (std::vector<int32_t>{1, 0, 1, 0, 1, 0, 0, 0}));
}

TEST(PgenReader, DosageTracksOfTheWorkedExamples) {
  // 6 samples, dosages 0, 0.05, 0.5, 1, 1.93, NA: a bit array of the listed samples.
  Opened six(6, {{0x60, {0x70, 0x0E, 0x16, 0x33, 0x03, 0x00, 0x20, 0x85, 0x7B}}}, {2});
  six.reader.Load(0);
  std::vector<double> dosages(6);
  six.reader.Dosages(-1, dosages.data());
  const double expected[6] = {0, 819 / 16384.0, 0.5, 1, 31621 / 16384.0, -1};
  for (int i = 0; i < 6; ++i) EXPECT_DOUBLE_EQ(dosages[i], expected[i]) << i;
  EXPECT_EQ(Copies(six.reader, 0), (std::vector<int32_t>{0, 0, kNa, 1, 2, kNa}));
  // 100 samples, all 0 but sample 37 = 0.25: a sample-index list.
  Opened hundred(100, {{0x24, {0x01, 0x24, 0x03, 0x01, 0x24, 0x00, 0x10}}}, {2});
  hundred.reader.Load(0);
  dosages.resize(100);
  hundred.reader.Dosages(-1, dosages.data());
  for (int i = 0; i < 100; ++i) EXPECT_DOUBLE_EQ(dosages[i], i == 36 ? 0.25 : 0) << i;
  // Every sample listed (bit 6 alone), 0xFFFF missing.
  Opened all(2, {{0x40, {0x05, 0x00, 0x40, 0xFF, 0xFF}}}, {2});
  all.reader.Load(0);
  all.reader.Dosages(-1, dosages.data());
  EXPECT_DOUBLE_EQ(dosages[0], 1);
  EXPECT_DOUBLE_EQ(dosages[1], -1);
}

// Our writer's dosage tracks of every form and density, over 200 samples (three
// words of 64 and a part): each reads back as its units, through the word-wise
// path of the whole file and through a selection alike.
TEST(PgenReader, DosageTracksOfEveryDensityReadAsTheirUnits) {
  constexpr uint32_t n = 200;
  constexpr uint16_t kNaUnits = korvane::PgenReader::kMissingUnits;
  std::srand(21);
  const auto fractional = [] { return uint16_t(1 + std::rand() % 16383); };
  // A sample carries a dosage with probability `share` (in 1/1000), else a
  // hardcall; `missing` in 1/1000 of samples have none.
  const auto draw = [&](int share, int missing) {
    std::vector<uint16_t> units(n);
    for (uint16_t &u : units) {
      const int r = std::rand() % 1000;
      u = r < missing ? kNaUnits : r < missing + share ? fractional() : uint16_t(16384 * (std::rand() % 3));
    }
    return units;
  };
  std::vector<std::vector<uint16_t>> variants = {
      draw(1000, 0),   // every sample: no list
      draw(985, 15),   // nearly every sample: runs of carriers between a few others
      draw(500, 20),   // half: a bit array with carriers scattered
      draw(20, 10),    // a few: a sample list
      draw(0, 30),     // hardcalls only: no dosage track
  };
  // Whole words of carriers next to words with one gap and the partly filled last word.
  std::vector<uint16_t> words(n);
  for (uint32_t s = 0; s < n; ++s) words[s] = s == 70 || s == 199 ? kNaUnits : fractional();
  variants.push_back(words);

  const std::string path = ProcessTempPath("reader_dosage_densities");
  {
    korvane::PgenWriter writer;
    korvane::OpenPgenWriter(writer, path.c_str(), n, uint32_t(variants.size()), false, 2);
    korvane::SetDosageMode(writer, true);
    for (const std::vector<uint16_t> &units : variants) writer.WriteDosageUnits(units.data(), 2);
    korvane::FinishPgenWriter(writer);
  }
  korvane::PgenReader reader(path, uint32_t(variants.size()), n, nullptr);
  const std::vector<uint8_t> expectedTypes = {0x40, 0x60, 0x60, 0x20, 0x00, 0x60};
  std::vector<double> dosages(n), selected(n);
  std::vector<uint32_t> reversed(n);
  for (uint32_t s = 0; s < n; ++s) reversed[s] = n - 1 - s;
  for (size_t v = 0; v < variants.size(); ++v) {
    EXPECT_EQ(reader.Index().recordTypes[v] & 0xE0, expectedTypes[v] & 0xE0) << "variant " << v;
    reader.SelectSamples({});
    reader.Load(uint32_t(v));
    reader.Dosages(-1, dosages.data());
    size_t listed = 0;
    for (uint32_t s = 0; s < n; ++s) {
      const uint16_t u = variants[v][s];
      ASSERT_EQ(dosages[s], u == kNaUnits ? -1 : u / 16384.0) << "variant " << v << " sample " << s;
      listed += u != kNaUnits && u % 16384 != 0;
    }
    EXPECT_EQ(reader.DosageCount(), listed) << "variant " << v;
    std::vector<uint32_t> visited;
    reader.ForEachDosage([&](uint32_t s, uint16_t units) {
      visited.push_back(s);
      EXPECT_EQ(units, variants[v][s]) << "variant " << v << " sample " << s;
    });
    EXPECT_EQ(visited.size(), listed);
    EXPECT_TRUE(std::is_sorted(visited.begin(), visited.end()));
    reader.SelectSamples(reversed);
    reader.Load(uint32_t(v));
    reader.Dosages(-1, selected.data());
    for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(selected[i], dosages[n - 1 - i]) << "variant " << v;
  }
  std::remove(path.c_str());

  // Every sample listed with one missing inside a run of eight, and a value
  // beyond 2 there: the value is refused naming its sample.
  Bytes every = {0x00, 0x00, 0x00, 0x00};  // the main track: all 0
  for (uint32_t s = 0; s < 16; ++s) {
    const uint16_t u = s == 9 ? kNaUnits : uint16_t(1000 * s);
    every.push_back(uint8_t(u));
    every.push_back(uint8_t(u >> 8));
  }
  Opened file(16, {{0x40, every}}, {2});
  file.reader.Load(0);
  std::vector<double> sixteen(16);
  file.reader.Dosages(-1, sixteen.data());
  for (uint32_t s = 0; s < 16; ++s) EXPECT_EQ(sixteen[s], s == 9 ? -1 : 1000 * s / 16384.0) << s;
  Bytes beyond = {0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF};
  for (uint32_t s = 0; s < 16; ++s) {
    const uint16_t u = s == 9 ? 32769 : 100;
    beyond.push_back(uint8_t(u));
    beyond.push_back(uint8_t(u >> 8));
  }
  Opened damaged(16, {{0x60, beyond}}, {2});
  try {
    damaged.reader.Load(0);
    ADD_FAILURE() << "read as data";
  } catch (const korvane::Failure &failure) {
    EXPECT_NE(std::string(failure.what()).find("gives sample 10 the dosage 32769/16384, beyond 2"),
              std::string::npos)
        << failure.what();
  }
}

TEST(PgenReader, DamagedRecordsAreRefusedWithVariantAndReason) {
  struct Case {
    const char *name;
    Record record;
    int alleles;
    const char *expected;
  } cases[] = {
      {"bytes after the main track", {0x04, {0x00, 0x00}}, 2, "1 bytes after its last track"},
      {"a difflist cut short", {0x04, {0x02, 0x05}}, 2, "ends inside its difflist"},
      {"a sample beyond the file", {0x04, {0x01, 0x10, 0x02}}, 2, "lists sample 17 of 16"},
      {"a delta of zero", {0x04, {0x02, 0x05, 0x0E, 0x00}}, 2, "lists sample 6 twice"},
      {"padding bits of the values", {0x04, {0x01, 0x05, 0x06}}, 2, "padding bits"},
      {"an unknown code pair", {0x01, {0x04, 0xAA, 0xAA, 0x00}}, 2, "code pair byte"},
      {"an allele beyond the count", {0x08, {0x55, 0x55, 0x55, 0x55, 0xF0, 0x01, 0x00, 0x03}}, 5,
       "allele 5 of 5"},
      {"an unknown multiallelic format", {0x08, {0x55, 0x55, 0x55, 0x55, 0x22}}, 3, "format byte"},
      {"a phase track without a heterozygous call", {0x14, {0x00, 0x00}}, 2, "no heterozygous"},
      {"a dosage beyond 2", {0x24, {0x00, 0x01, 0x03, 0x01, 0x80}}, 2, "beyond 2"},
      {"phased dosages", {0xE0, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00}}, 2,
       "stores phased dosages at variant 2 ('v2')"},
  };
  for (const Case &c : cases) {
    Opened file(16, {{0x04, {0x00}}, c.record}, {2, c.alleles});
    try {
      file.reader.Load(1);
      ADD_FAILURE() << c.name << ": read as data";
    } catch (const korvane::Failure &failure) {
      const std::string message = failure.what();
      EXPECT_EQ(failure.kind(), korvane::FailureKind::kDamagedSource) << c.name;
      EXPECT_NE(message.find(c.expected), std::string::npos) << c.name << ": " << message;
      EXPECT_NE(message.find("'" + file.path + "'"), std::string::npos) << c.name;
      EXPECT_NE(message.find("variant 2 ('v2')"), std::string::npos) << c.name << ": " << message;
    }
  }
}

// PLINK 2's record of 4 samples, GT:HDS 0|1:0.1,0.8 0|0:0,0 1|0:0.9,0.2 1|1:1,1:
// phase, a dosage bit array and a phased-dosage track (a bit over each dosage, then
// the signed difference of the two haplotypes' units per phased dosage).
TEST(PgenReader, PhasedDosageTracksAreCheckedAndPassedOverOnRequest) {
  const Bytes plink2 = {0x91, 0x04, 0x05, 0x9A, 0x39, 0x66, 0x46, 0x03, 0x33, 0xD3, 0xCD, 0x2C};
  Opened file(4, {{0xF0, plink2}}, {2});
  EXPECT_THROW(file.reader.Load(0), korvane::Failure);
  file.reader.SkipPhasedDosages(true);
  file.reader.Load(0);
  std::vector<double> dosages(4);
  file.reader.Dosages(-1, dosages.data());
  EXPECT_DOUBLE_EQ(dosages[0], 14746 / 16384.0);
  EXPECT_DOUBLE_EQ(dosages[1], 0);
  EXPECT_DOUBLE_EQ(dosages[2], 18022 / 16384.0);
  EXPECT_DOUBLE_EQ(dosages[3], 2);

  struct Case {
    const char *name;
    Bytes track;
    const char *expected;
  } cases[] = {
      {"no phased dosage", {0x00}, "marks no dosage as phased"},
      {"a value cut short", {0x03, 0x33, 0xD3, 0xCD}, "ends inside the values of its phased-dosage"},
      {"a haplotype beyond 1", {0x01, 0x00, 0x7F}, "haplotype dosages beyond 0 to 1"},
      {"bytes after the track", {0x01, 0x33, 0xD3, 0x00}, "bytes after its last track"},
  };
  for (const Case &c : cases) {
    Bytes record(plink2.begin(), plink2.begin() + 7);
    record.insert(record.end(), c.track.begin(), c.track.end());
    Opened damaged(4, {{0xF0, record}}, {2});
    damaged.reader.SkipPhasedDosages(true);
    try {
      damaged.reader.Load(0);
      ADD_FAILURE() << c.name << ": read as data";
    } catch (const korvane::Failure &failure) {
      EXPECT_NE(std::string(failure.what()).find(c.expected), std::string::npos)
          << c.name << ": " << failure.what();
    }
  }
}

TEST(PgenReader, ARecordAgainstAnEarlierOneNeedsOneInItsBlock) {
  EXPECT_THROW(Opened(4, {{0x02, {0x00}}}, {2}), korvane::Failure);
}

namespace {

// Random calls of up to `maxAlleles` alleles, some missing, some phased, through our
// writer (compact: records against earlier ones too) and back through the reader.
void ExpectWriterRoundTrip(uint32_t samples, uint32_t variants, uint32_t maxAlleles,
                           bool compact, uint32_t seed) {
  std::srand(seed);
  std::vector<uint8_t> alleles(size_t(2) * samples * variants), phase(size_t(samples) * variants);
  std::vector<int> alleleCounts(variants);
  // Runs of seven variants: the first drawn afresh, the others copies of the one
  // before with a few calls changed (some with the two homozygous calls swapped),
  // so that compact mode stores them against earlier ones.
  for (uint32_t v = 0; v < variants; ++v) {
    const bool copy = v % 7 != 0;
    alleleCounts[v] = copy ? alleleCounts[v - 1] : 2 + int(std::rand() % (maxAlleles - 1));
    const bool swap = copy && std::rand() % 4 == 0;
    for (uint32_t s = 0; s < samples; ++s) {
      for (int k = 0; k < 2; ++k) {
        const size_t at = 2 * (size_t(v) * samples + s) + k;
        const int r = std::rand() % 100;
        uint8_t a = r < 70 ? 0 : uint8_t(1 + std::rand() % (alleleCounts[v] - 1));
        if (r == 99) a = 255;
        if (copy && std::rand() % 100 < 97) {
          a = alleles[at - 2 * size_t(samples)];
          if (swap && a < 2) a = uint8_t(1 - a);
        }
        alleles[at] = a;
      }
      phase[size_t(v) * samples + s] = std::rand() % 3 != 0;
    }
  }
  const std::string path = testing::TempDir() + "pgen_round_" + std::to_string(getpid()) + ".pgen";
  {
    korvane::PgenWriter writer;
    korvane::OpenPgenWriter(writer, path.c_str(), samples, variants, true, maxAlleles);
    writer.compact = compact;
    writer.WriteBlock(alleles.data(), phase.data(), alleleCounts.data(), variants, false);
    if (compact) {
      EXPECT_GT(writer.nBaseDiffRecords, 0u) << "no record against an earlier one";
    }
    korvane::FinishPgenWriter(writer);
  }
  std::vector<int32_t> counts(alleleCounts.begin(), alleleCounts.end());
  korvane::PgenReader reader(path, variants, samples, counts.data());
  std::vector<int32_t> pairs(2 * samples), phased(samples);
  const auto expectVariant = [&](uint32_t v, const std::vector<uint32_t> &selection) {
    reader.Load(v, variants);
    reader.AllelePairs(kNa, pairs.data(), phased.data());
    for (size_t i = 0; i < reader.OutputCount(); ++i) {
      const uint32_t s = selection.empty() ? uint32_t(i) : selection[i];
      const uint8_t a = alleles[2 * (size_t(v) * samples + s)], b = alleles[2 * (size_t(v) * samples + s) + 1];
      int32_t first = a, second = b;
      const bool missing = a == 255 || b == 255, het = !missing && a != b;
      const bool isPhased = het && phase[size_t(v) * samples + s];
      if (missing) first = second = kNa;
      else if (!isPhased && first > second) std::swap(first, second);
      ASSERT_EQ(pairs[2 * i], first) << "variant " << v << " sample " << s;
      ASSERT_EQ(pairs[2 * i + 1], second) << "variant " << v << " sample " << s;
      ASSERT_EQ(phased[i], int32_t(isPhased)) << "variant " << v << " sample " << s;
    }
  };
  for (uint32_t v = 0; v < variants; ++v) expectVariant(v, {});
  const std::vector<uint32_t> selection = {samples - 1, 0, samples / 2};
  reader.SelectSamples(selection);
  for (uint32_t v = variants; v-- > 0;) expectVariant(v, selection);
  std::remove(path.c_str());
}

}  // namespace

TEST(PgenReader, OurWritersFilesReadBackAcrossFormsSelectionsAndBlocks) {
  ExpectWriterRoundTrip(70, 300, 2, false, 1);
  ExpectWriterRoundTrip(70, 300, 7, false, 2);
  ExpectWriterRoundTrip(300, 200, 2, true, 3);
  ExpectWriterRoundTrip(300, 200, 5, true, 4);
  // Two blocks of the index: the first variant of the second starts a new base.
  ExpectWriterRoundTrip(5, 65540, 3, true, 5);
}

namespace {

// Codes of `n` samples, as good as random, with every code present.
std::vector<uint8_t> SomeCodes(uint32_t n, uint32_t seed) {
  std::vector<uint8_t> codes(n);
  for (uint32_t s = 0; s < n; ++s) codes[s] = uint8_t((s * 2654435761u + seed) >> 13 & 3);
  return codes;
}

Bytes TwoBitArray(const std::vector<uint8_t> &codes) {
  Bytes out((codes.size() + 3) / 4, 0);
  for (size_t s = 0; s < codes.size(); ++s) out[s / 4] |= uint8_t(codes[s] << (2 * (s % 4)));
  return out;
}

// The container's order of an unphased call: alternate alleles first, the smaller
// first, then the reference allele.
void StoredOrder(int32_t &first, int32_t &second) {
  if (first >= 0 && second >= 0 && uint32_t(first - 1) > uint32_t(second - 1)) std::swap(first, second);
}

// StoredSlots of the loaded variant against its allele pairs, put in stored order.
void ExpectSlotsFromPairs(korvane::PgenReader &reader, const char *what) {
  const size_t n = reader.OutputCount();
  std::vector<int32_t> pairs(2 * n), phased(n);
  reader.AllelePairs(-1, pairs.data(), phased.data());
  std::vector<int8_t> slots(2 * n);
  std::vector<uint8_t> flags(n);
  reader.StoredSlots(slots.data(), flags.data());
  for (size_t i = 0; i < n; ++i) {
    int32_t first = pairs[2 * i], second = pairs[2 * i + 1];
    if (!phased[i]) StoredOrder(first, second);
    EXPECT_EQ(int(slots[2 * i]), first) << what << ", sample " << i + 1;
    EXPECT_EQ(int(slots[2 * i + 1]), second) << what << ", sample " << i + 1;
    EXPECT_EQ(int(flags[i]), phased[i]) << what << ", sample " << i + 1;
  }
}

}  // namespace

TEST(PgenReader, WideArraysDecodeSampleBySample) {
  // Sample counts around the 64-code and 8-code steps of the unpacking.
  for (uint32_t n : {63u, 64u, 203u}) {
    const std::vector<uint8_t> codes = SomeCodes(n, n);
    std::vector<uint8_t> lowHigh(n);
    Bytes bits((n + 7) / 8, 0);
    for (uint32_t s = 0; s < n; ++s) {
      lowHigh[s] = codes[s] & 1 ? 2 : 0;
      bits[s / 8] |= uint8_t((codes[s] & 1) << (s % 8));
    }
    Bytes oneBit = {0x02};  // 1-bit array of codes 0 and 2, no difflist
    oneBit.insert(oneBit.end(), bits.begin(), bits.end());
    oneBit.push_back(0x00);
    Opened file(n, {{0x00, TwoBitArray(codes)}, {0x01, oneBit}}, {2, 2});
    for (uint32_t v = 0; v < 2; ++v) {
      // Copies of the first ALT, and of an allele no call carries.
      const std::vector<int32_t> got = Copies(file.reader, v), none = Copies(file.reader, v, 2);
      for (uint32_t s = 0; s < n; ++s) {
        const uint8_t code = v == 0 ? codes[s] : lowHigh[s];
        EXPECT_EQ(got[s], code == 3 ? kNa : int32_t(code)) << n << " samples, variant " << v + 1
                                                           << ", sample " << s + 1;
        EXPECT_EQ(none[s], code == 3 ? kNa : 0) << n << " samples, variant " << v + 1
                                                << ", sample " << s + 1;
      }
    }
  }
}

TEST(PgenReader, StoredSlotsAreTheContainersOrderOfTheCalls) {
  // 41 samples (the 16-sample steps and a tail): without phase, every
  // heterozygous call phased, and some phased; then the multiallelic record above.
  const uint32_t n = 41;
  const std::vector<uint8_t> codes = SomeCodes(n, 7);
  uint32_t hets = 0;
  for (uint8_t c : codes) hets += c == 1;
  Bytes allPhased = TwoBitArray(codes), somePhased = allPhased;
  Bytes order((hets + 1 + 7) / 8, 0), marks((hets + 1 + 7) / 8, 0), orderOfMarked;
  uint32_t marked = 0;
  for (uint32_t j = 1; j <= hets; ++j) {
    if (j % 3 != 0) order[j / 8] |= uint8_t(1 << (j % 8));
    if (j % 2 != 0) {
      marks[j / 8] |= uint8_t(1 << (j % 8));
      if (orderOfMarked.size() <= marked / 8) orderOfMarked.push_back(0);
      if (j % 5 != 0) orderOfMarked[marked / 8] |= uint8_t(1 << (marked % 8));
      ++marked;
    }
  }
  marks[0] |= 1;
  allPhased.insert(allPhased.end(), order.begin(), order.end());
  somePhased.insert(somePhased.end(), marks.begin(), marks.end());
  somePhased.insert(somePhased.end(), orderOfMarked.begin(), orderOfMarked.end());
  Opened file(n, {{0x00, TwoBitArray(codes)}, {0x10, allPhased}, {0x10, somePhased}}, {2, 2, 2});
  const char *what[] = {"no phase", "all phased", "some phased"};
  for (uint32_t v = 0; v < 3; ++v) {
    file.reader.Load(v);
    ExpectSlotsFromPairs(file.reader, what[v]);
  }
  // A heterozygous call phased with the reference first keeps that order.
  file.reader.Load(1);
  std::vector<int8_t> slots(2 * n);
  std::vector<uint8_t> flags(n);
  file.reader.StoredSlots(slots.data(), flags.data());
  int phasedRefFirst = 0;
  for (uint32_t s = 0; s < n; ++s) phasedRefFirst += flags[s] && slots[2 * s] == 0 && slots[2 * s + 1] == 1;
  EXPECT_GT(phasedRefFirst, 0);

  Opened multi(8, {{0x18, {0x95, 0xCA, 0x00, 0x06, 0x06, 0x02, 0x1B, 0x02}}}, {3});
  multi.reader.Load(0);
  ExpectSlotsFromPairs(multi.reader, "multiallelic");
  multi.reader.SelectSamples({5, 0});
  multi.reader.Load(0);
  ExpectSlotsFromPairs(multi.reader, "multiallelic, two samples");
}

namespace {

// Every output's allele pairs and phase of variant `v`, or the message refusing it.
std::string Outcome(korvane::PgenReader &reader, uint32_t v, uint32_t runEnd = 0) {
  try {
    reader.Load(v, runEnd);
  } catch (const korvane::Failure &failure) {
    return failure.what();
  }
  std::vector<int32_t> pairs(2 * reader.OutputCount()), phased(reader.OutputCount());
  reader.AllelePairs(kNa, pairs.data(), phased.data());
  std::string out;
  for (size_t i = 0; i < reader.OutputCount(); ++i)
    out += std::to_string(pairs[2 * i]) + "/" + std::to_string(pairs[2 * i + 1]) +
           (phased[i] ? "p " : " ");
  return out;
}

// Selections of every density over `n` samples: one sample (first, last), a
// sparse one, half in shuffled order, all but one, every sample reversed.
std::vector<std::vector<uint32_t>> SelectionsOf(uint32_t n, uint32_t seed) {
  std::vector<std::vector<uint32_t>> selections = {{0}, {n - 1}, {}, {}, {}, {}};
  for (uint32_t s = 3; s < n; s += 37) selections[2].push_back(s);
  for (uint32_t s = 0; s < n; s += 2) selections[3].push_back(s);
  std::srand(seed);
  for (size_t i = selections[3].size(); i > 1; --i)
    std::swap(selections[3][i - 1], selections[3][std::rand() % i]);
  for (uint32_t s = 0; s < n; ++s)
    if (s != n / 3) selections[4].push_back(s);
  for (uint32_t s = n; s-- > 0;) selections[5].push_back(s);
  return selections;
}

// Calls in chains through our compact writer: each variant a copy of the one
// before with `changes` percent of its alleles drawn afresh (a quarter of them
// with the homozygous calls swapped), a new draw every `chain` variants; phase
// and a third allele only where asked.
std::vector<int32_t> WriteChains(const std::string &path, uint32_t samples, uint32_t variants,
                                 int changes, uint32_t chain, bool extraTracks, uint32_t seed) {
  std::srand(seed);
  std::vector<uint8_t> alleles(size_t(2) * samples * variants), phase(size_t(samples) * variants, 0);
  std::vector<int> counts(variants);
  for (uint32_t v = 0; v < variants; ++v) {
    const bool copy = v % chain != 0;
    counts[v] = extraTracks && v % 11 == 5 ? 3 : 2;
    const bool swap = copy && std::rand() % 4 == 0;
    for (uint32_t s = 0; s < samples; ++s) {
      for (int k = 0; k < 2; ++k) {
        const size_t at = 2 * (size_t(v) * samples + s) + k;
        const int r = std::rand() % 100;
        uint8_t a = r < 75 ? 0 : uint8_t(1 + std::rand() % (counts[v] - 1));
        if (r == 99) a = 255;
        if (copy && std::rand() % 100 >= changes) {
          a = alleles[at - 2 * size_t(samples)];
          if (a != 255 && a >= counts[v]) a = 1;
          if (swap && a < 2) a = uint8_t(1 - a);
        }
        alleles[at] = a;
      }
      phase[size_t(v) * samples + s] = extraTracks && v % 13 == 4 && s % 2 == 0;
    }
  }
  korvane::PgenWriter writer;
  korvane::OpenPgenWriter(writer, path.c_str(), samples, variants, extraTracks, 3);
  writer.compact = true;
  writer.WriteBlock(alleles.data(), extraTracks ? phase.data() : nullptr, counts.data(), variants,
                    false);
  korvane::FinishPgenWriter(writer);
  return std::vector<int32_t>(counts.begin(), counts.end());
}

}  // namespace

// A selection decodes records against an earlier one from the selected codes of
// their base: the same calls as the whole record decoded and then selected, in
// every order of reading (bases decoded on their own or kept from the last read).
TEST(PgenReader, SelectionsOfRecordsAgainstEarlierOnesEqualTheWholeDecodeSelected) {
  struct Case {
    const char *name;
    uint32_t samples, variants;
    int changes;
    uint32_t chain;
    bool extraTracks;
  } cases[] = {
      {"long chains of 700 samples, difflists of several groups", 700, 160, 6, 40, false},
      {"sparse difflists of 12,000 samples, deltas of one and two bytes", 12000, 40, 1, 40, false},
      {"short chains with multiallelic and phased records among them", 300, 200, 2, 7, true},
      {"a chain across the start of the second block", 8, 65560, 2, 65560, false},
  };
  for (const Case &c : cases) {
    const std::string path = ProcessTempPath("reader_selection_chains");
    const std::vector<int32_t> counts =
        WriteChains(path, c.samples, c.variants, c.changes, c.chain, c.extraTracks, c.samples);
    korvane::PgenReader whole(path, c.variants, c.samples, counts.data());
    uint32_t forms[8] = {};
    for (uint32_t v = 0; v < c.variants; ++v) ++forms[whole.Index().recordTypes[v] & 7];
    EXPECT_GT(forms[2], 0u) << c.name;
    EXPECT_GT(forms[3], 0u) << c.name;
    // The whole decode of every variant, as pairs per sample.
    std::vector<std::vector<int32_t>> pairs(c.variants), phased(c.variants);
    for (uint32_t v = 0; v < c.variants; ++v) {
      whole.Load(v);
      pairs[v].resize(2 * size_t(c.samples));
      phased[v].resize(c.samples);
      whole.AllelePairs(kNa, pairs[v].data(), phased[v].data());
    }
    // Ascending (with runs read ahead), descending, and strided.
    std::vector<std::vector<uint32_t>> orders(3);
    for (uint32_t v = 0; v < c.variants; ++v) {
      orders[0].push_back(v);
      orders[1].push_back(c.variants - 1 - v);
      orders[2].push_back(uint32_t(uint64_t(v) * 7919 % c.variants));
    }
    if (c.variants > 1000) {  // around the block start only
      for (auto &order : orders)
        order.erase(std::remove_if(order.begin(), order.end(),
                                   [](uint32_t v) { return v + 40 < 65536 || v > 65536 + 20; }),
                    order.end());
    }
    korvane::PgenReader reader(path, c.variants, c.samples, counts.data());
    for (const std::vector<uint32_t> &selection : SelectionsOf(c.samples, c.samples)) {
      reader.SelectSamples(selection);
      std::vector<int32_t> got(2 * selection.size()), gotPhased(selection.size());
      for (size_t o = 0; o < orders.size(); ++o) {
        for (uint32_t v : orders[o]) {
          reader.Load(v, o == 0 ? c.variants : 0);
          reader.AllelePairs(kNa, got.data(), gotPhased.data());
          for (size_t i = 0; i < selection.size(); ++i) {
            const uint32_t s = selection[i];
            ASSERT_TRUE(got[2 * i] == pairs[v][2 * s] && got[2 * i + 1] == pairs[v][2 * s + 1] &&
                        gotPhased[i] == phased[v][s])
                << c.name << ": " << selection.size() << " selected, order " << o << ", variant "
                << v + 1 << " (form " << (whole.Index().recordTypes[v] & 7) << "), sample " << s + 1;
          }
        }
      }
    }
    std::remove(path.c_str());
  }
}

namespace {

// A difflist of (sample, code) entries, ascending, with sample indices of `width`
// bytes (1 below 256 samples).
Bytes Difflist(const std::vector<std::pair<uint32_t, uint8_t>> &entries, uint32_t width = 1) {
  Bytes out;
  const auto varint = [&out](uint32_t value) {
    for (;; value >>= 7) {
      out.push_back(uint8_t((value & 0x7F) | (value > 0x7F ? 0x80 : 0)));
      if (value <= 0x7F) break;
    }
  };
  varint(uint32_t(entries.size()));
  if (entries.empty()) return out;
  const size_t groups = (entries.size() + 63) / 64;
  for (size_t g = 0; g < groups; ++g)
    for (uint32_t i = 0; i < width; ++i) out.push_back(uint8_t(entries[64 * g].first >> (8 * i)));
  const size_t extraAt = out.size();
  out.resize(out.size() + groups - 1);
  Bytes values((2 * entries.size() + 7) / 8, 0);
  for (size_t k = 0; k < entries.size(); ++k) values[k / 4] |= uint8_t(entries[k].second << (2 * (k % 4)));
  out.insert(out.end(), values.begin(), values.end());
  for (size_t g = 0; g < groups; ++g) {
    const size_t groupStart = out.size();
    for (size_t k = 64 * g + 1; k < std::min(entries.size(), 64 * g + 64); ++k)
      varint(entries[k].first - entries[k - 1].first);
    if (g + 1 < groups) out[extraAt + g] = uint8_t(out.size() - groupStart - 63);
  }
  return out;
}

}  // namespace

// A damaged record against an earlier one, or a damaged base, is refused with the
// same message by the whole decode and by every selection, read in order or alone.
TEST(PgenReader, DamageAgainstAnEarlierRecordIsRefusedByEveryPathAlike) {
  constexpr uint32_t n = 199;  // 2-bit arrays with padding bits
  std::vector<std::pair<uint32_t, uint8_t>> seventy;
  for (uint32_t k = 0; k < 70; ++k) seventy.push_back({2 * k + 1, uint8_t(1 + k % 3)});
  const Bytes two = Difflist({{3, 1}, {7, 2}, {120, 3}});  // count, header, values, deltas
  const Bytes groups = Difflist(seventy);                   // count, 2 headers, extra, ...
  const size_t firstDelta = 1 + 2 + 1 + 18;                 // ... 18 bytes of values, deltas
  // Entries of a 1-bit array's difflist of codes 0 and 1: 2 or 3, entry 40 a 1.
  std::vector<std::pair<uint32_t, uint8_t>> seventyHigh = seventy;
  for (size_t k = 0; k < seventyHigh.size(); ++k) seventyHigh[k].second = uint8_t(2 + k % 2);
  seventyHigh[40].second = 1;
  const auto with = [](Bytes bytes, size_t at, uint8_t value) {
    bytes[at] = value;
    return bytes;
  };
  const auto append = [](Bytes bytes, Bytes more) {
    bytes.insert(bytes.end(), more.begin(), more.end());
    return bytes;
  };
  Bytes plain(50, 0x55);  // every sample 1, padding zero
  plain[49] = 0x15;
  const Bytes allZero = {0x00};
  struct Case {
    const char *name;
    std::vector<Record> records;
    uint32_t damaged;  // the variant the message names
    const char *expected;
  } cases[] = {
      {"a sample beyond the file", {{0x04, allZero}, {0x02, with(two, 1, 250)}}, 1, "lists sample 251 of 199"},
      {"a delta of zero", {{0x04, allZero}, {0x02, with(two, 3, 0)}}, 1, "lists sample 4 twice"},
      {"a delta beyond the file", {{0x00, plain}, {0x03, with(two, 3, 127)}}, 1, "lists sample 244 of 199"},
      {"more entries than samples", {{0x04, allZero}, {0x02, {0xC8, 0x01}}}, 1, "more than the 199"},
      {"a varint beyond 32 bits", {{0x04, allZero}, {0x02, {0xFF, 0xFF, 0xFF, 0xFF, 0x1F}}}, 1, "exceeds 32 bits"},
      {"padding bits of the values", {{0x04, allZero}, {0x02, {0x01, 0x05, 0x07}}}, 1, "padding bits"},
      {"a record cut short", {{0x04, allZero}, {0x02, Bytes(two.begin(), two.end() - 1)}}, 1, "ends inside"},
      {"bytes after the difflist", {{0x04, allZero}, {0x03, append(two, {0x00})}}, 1, "1 bytes after its last track"},
      {"a group size byte", {{0x04, allZero}, {0x02, with(groups, 3, uint8_t(groups[3] + 1))}}, 1, "group 1 of"},
      {"groups out of order", {{0x04, allZero}, {0x02, with(groups, 2, 100)}}, 1, "out of order"},
      {"a delta of zero in a full group", {{0x04, allZero}, {0x02, with(groups, firstDelta + 10, 0)}}, 1,
       "lists sample 22 twice"},
      {"a zero delta in two bytes", {{0x04, allZero}, {0x02, with(with(groups, firstDelta + 10, 0x80), firstDelta + 11, 0)}}, 1,
       "lists sample 22 twice"},
      {"a two-byte delta in a full group", {{0x04, allZero}, {0x02, with(with(groups, firstDelta + 10, 0x82), firstDelta + 11, 0)}}, 1,
       "group 1 of"},
      {"a full group's code of the 1-bit array",
       {{0x01, append(append({0x01}, Bytes(25, 0)), Difflist(seventyHigh))}}, 0,
       "gives sample 82 a code of the array itself"},
      {"the second of a chain", {{0x06, allZero}, {0x03, two}, {0x02, with(two, 1, 240)}}, 2,
       "lists sample 241 of 199"},
      {"a base's code pair byte", {{0x01, append({0x04}, Bytes(25, 0))}, {0x02, two}}, 0, "code pair byte"},
      {"a base's difflist", {{0x04, {0x01, 0xF0, 0x01}}, {0x02, two}}, 0, "lists sample 241 of 199"},
      {"a base's padding bits", {{0x00, with(plain, 49, 0xD5)}, {0x03, two}}, 0, "padding bits"},
      {"a base's 1-bit array patched with its own code",
       {{0x01, append(append({0x01}, Bytes(25, 0)), {0x01, 0x09, 0x00})}, {0x02, two}}, 0,
       "a code of the array itself"},
  };
  for (const Case &c : cases) {
    std::vector<int32_t> alleles(c.records.size(), 2);
    Opened file(n, c.records, alleles);
    const uint32_t last = uint32_t(c.records.size() - 1);
    korvane::PgenReader &reader = file.reader;
    // The damaged record read alone, then every record in order.
    const auto outcomes = [&] {
      std::vector<std::string> out = {Outcome(reader, last)};
      for (uint32_t v = 0; v <= last; ++v) out.push_back(Outcome(reader, v, last + 1));
      return out;
    };
    const std::vector<std::string> expected = outcomes();
    EXPECT_NE(expected[0].find(c.expected), std::string::npos) << c.name << ": " << expected[0];
    EXPECT_NE(expected[0].find("variant " + std::to_string(c.damaged + 1) + " ('v"), std::string::npos)
        << c.name << ": " << expected[0];
    for (const std::vector<uint32_t> &selection : SelectionsOf(n, 3)) {
      reader.SelectSamples(selection);
      const std::vector<std::string> got = outcomes();
      for (size_t k = 0; k < got.size(); ++k) {
        // A message, or the calls of the selected samples.
        if (expected[k].find("is damaged") != std::string::npos) {
          EXPECT_EQ(got[k], expected[k]) << c.name << ", " << selection.size() << " selected";
        } else {
          EXPECT_EQ(got[k].find("is damaged"), std::string::npos) << c.name << ": " << got[k];
        }
      }
      reader.SelectSamples({});
    }
  }
}

// Difflists whose deltas take one, two and three bytes, in full groups and a last
// one: the whole decode gives the listed codes, and every selection its samples'.
TEST(PgenReader, DifflistDeltasOfEveryWidthDecodeAlikeWholeAndSelected) {
  constexpr uint32_t n = 1000000;  // sample indices of 3 bytes
  const uint32_t steps[] = {1, 127, 128, 2000, 16383, 16384, 5, 3};
  std::vector<std::pair<uint32_t, uint8_t>> listed, patched;
  for (uint32_t k = 0, sample = 7; k < 150; sample += steps[k++ % 8])
    listed.push_back({sample, uint8_t(1 + k % 3)});
  for (size_t k = 0; k < listed.size(); k += 2) patched.push_back({listed[k].first, 0});
  Opened file(n, {{0x04, Difflist(listed, 3)}, {0x02, Difflist(patched, 3)}}, {2, 2});
  std::vector<std::vector<int32_t>> whole = {Copies(file.reader, 0), Copies(file.reader, 1)};
  for (uint32_t v = 0; v < 2; ++v) {
    std::vector<int32_t> expected(n, 0);
    for (const auto &entry : listed) expected[entry.first] = entry.second == 3 ? kNa : entry.second;
    if (v == 1)
      for (const auto &entry : patched) expected[entry.first] = 0;
    EXPECT_EQ(whole[v], expected) << "variant " << v + 1;
  }
  const std::vector<std::vector<uint32_t>> selections = {
      {0}, {listed[70].first}, {listed[70].first + 1, listed[3].first}, {n - 1, listed[149].first}};
  for (const std::vector<uint32_t> &selection : selections) {
    file.reader.SelectSamples(selection);
    for (uint32_t v = 0; v < 2; ++v) {
      const std::vector<int32_t> got = Copies(file.reader, v);
      for (size_t i = 0; i < selection.size(); ++i)
        EXPECT_EQ(got[i], whole[v][selection[i]]) << "variant " << v + 1 << ", sample " << selection[i];
    }
  }
}
