// Joining .pgen files: the joined file decodes to the inputs' calls in order, the
// records that lost their base are re-encoded and the others copied, and a damaged
// input is refused.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "concat/pgen_concat.h"
#include "host/failure.h"
#include "pgen/pgen_writer.h"
#include "read/pgen_reader.h"

namespace {

// What the join and the readers are given about one test input: where it lies and how many alleles
// each variant has, in file order. The counts are those drawn while writing, so the joined list
// can be built by appending them.
struct Written {
  std::string path;
  std::vector<int32_t> alleleCounts;
};

// Phased calls of up to 3 alleles in runs of seven linked variants, written
// compact (records against earlier ones).
Written WriteLinked(const std::string &name, uint32_t samples, uint32_t variants, uint32_t seed) {
  // A fixed seed repeats the same draws on each run, and the two inputs of a join get different
  // seeds so that their calls differ.
  std::srand(seed);
  std::vector<uint8_t> alleles(size_t(2) * samples * variants), phase(size_t(samples) * variants);
  std::vector<int> counts(variants);
  for (uint32_t v = 0; v < variants; ++v) {
    const bool copy = v % 7 != 0;
    // A linked variant keeps the allele count of the one before, because most of its alleles are
    // copied: an allele 2 copied into a variant of two alleles would be out of range.
    counts[v] = copy ? counts[v - 1] : 2 + std::rand() % 2;
    for (uint32_t s = 0; s < samples; ++s) {
      for (int k = 0; k < 2; ++k) {
        const size_t at = 2 * (size_t(v) * samples + s) + k;
        uint8_t a = std::rand() % 100 < 60 ? 0 : uint8_t(1 + std::rand() % (counts[v] - 1));
        // The same haplotype of the same sample one variant earlier lies 2 * samples entries back.
        // About 5% of the alleles keep their fresh draw, so linked variants are close but can
        // still differ.
        if (copy && std::rand() % 100 < 95) a = alleles[at - 2 * size_t(samples)];
        alleles[at] = a;
      }
      phase[size_t(v) * samples + s] = std::rand() % 2;
    }
  }
  Written out;
  out.path = testing::TempDir() + "concat_" + name + "_" + std::to_string(getpid()) + ".pgen";
  korvane::PgenWriter writer;
  korvane::OpenPgenWriter(writer, out.path.c_str(), samples, variants, true, 3);
  // Compact mode has to be on before the block is written, as it allows records to be stored
  // against earlier ones.
  writer.compact = true;
  writer.WriteBlock(alleles.data(), phase.data(), counts.data(), variants, false);
  korvane::FinishPgenWriter(writer);
  out.alleleCounts.assign(counts.begin(), counts.end());
  return out;
}

}  // namespace

TEST(PgenConcat, JoinedFileReadsAsItsInputsWithOnlyBaselessRecordsReencoded) {
  struct Case {
    const char *name;
    uint32_t samples, firstVariants, secondVariants;
    // Whether some record loses its base. Variant 65526 of the second input is the last of the run
    // begun at 65520 (7 * 9360); behind 10 others it becomes joined variant 65536, the first of a
    // new block. The other case has 5700 variants, all in one block.
    bool reencodes;
  } cases[] = {
      // The joined file's second block starts at variant 65526 of the second
      // input, inside a run of linked records.
      {"a block start inside a run of linked records", 9, 10, 65540, true},
      // Inputs larger than what the join reads at once (1 MiB).
      {"records copied across refills of the reader", 2000, 700, 5000, false},
  };
  for (const Case &c : cases) {
    const uint32_t samples = c.samples, m1 = c.firstVariants, m2 = c.secondVariants, m = m1 + m2;
    const Written first = WriteLinked("a", samples, m1, 1);
    const Written second = WriteLinked("b", samples, m2, 2);
    const std::string joined = testing::TempDir() + "concat_joined_" + std::to_string(getpid()) + ".pgen";
    // The callback is given increments, not a running total, so their sum has to reach the variant
    // count.
    uint64_t steps = 0;
    const korvane::ConcatCounts counts = korvane::ConcatenatePgen(
        {{first.path, first.alleleCounts, {}}, {second.path, second.alleleCounts, {}}}, samples,
        joined, joined, [&](uint32_t step) { steps += step; });
    EXPECT_EQ(counts.variants, m) << c.name;
    EXPECT_EQ(steps, m) << c.name;
    // Only whether anything was re-encoded is known in advance; the number itself is compared
    // below with the records whose type changed.
    EXPECT_EQ(counts.reencoded > 0, c.reencodes) << c.name;

    std::vector<int32_t> all(first.alleleCounts);
    all.insert(all.end(), second.alleleCounts.begin(), second.alleleCounts.end());
    korvane::PgenReader out(joined, m, samples, all.data());
    korvane::PgenReader a(first.path, m1, samples, first.alleleCounts.data());
    korvane::PgenReader b(second.path, m2, samples, second.alleleCounts.data());
    // The low three bits are the record's form, and form 0 needs no earlier record. In the
    // one-block case the second input's records must span over 2 MiB instead, or copying them
    // would not take several reads.
    if (m2 > 65536) EXPECT_EQ(out.Index().recordTypes[65536] & 7, 0u) << c.name;
    else EXPECT_GT(out.Index().recordStarts[m1 + m2] - out.Index().recordStarts[m1], 1u << 21) << c.name;
    std::vector<int32_t> got(2 * samples), want(2 * samples), gotPhase(samples), wantPhase(samples);
    uint64_t changed = 0;
    for (uint32_t v = 0; v < m; ++v) {
      // Each file has its own reader, so the input's and the output's loaded records can be
      // compared byte by byte.
      korvane::PgenReader &in = v < m1 ? a : b;
      const uint32_t w = v < m1 ? v : v - m1;
      out.Load(v, m);
      in.Load(w, v < m1 ? m1 : m2);
      out.AllelePairs(-1, got.data(), gotPhase.data());
      in.AllelePairs(-1, want.data(), wantPhase.data());
      ASSERT_EQ(got, want) << c.name << ", variant " << v;
      ASSERT_EQ(gotPhase, wantPhase) << c.name << ", variant " << v;
      const uint8_t outType = out.Index().recordTypes[v], inType = in.Index().recordTypes[w];
      if (outType != inType) {
        ++changed;
        // Only forms 2 and 3, stored against an earlier record, may change. They become form 0 and
        // keep the higher bits, which mark further tracks: 0x12 turns into 0x10.
        ASSERT_TRUE((inType & 7) == 2 || (inType & 7) == 3) << c.name << ", variant " << v;
        ASSERT_EQ(outType, inType & 0xF8) << c.name << ", variant " << v;
      } else {
        const size_t length = out.Index().RecordLength(v);
        ASSERT_EQ(length, in.Index().RecordLength(w));
        ASSERT_EQ(std::vector<uint8_t>(out.LoadedRecord(), out.LoadedRecord() + length),
                  std::vector<uint8_t>(in.LoadedRecord(), in.LoadedRecord() + length))
            << c.name << ", variant " << v;
      }
    }
    EXPECT_EQ(changed, counts.reencoded) << c.name;
    std::remove(joined.c_str());
    std::remove(first.path.c_str());
    std::remove(second.path.c_str());
  }
}

TEST(PgenConcat, ADamagedInputIsRefusedAndAnUnwritablePartReported) {
  const Written input = WriteLinked("damaged", 4, 20, 3);
  const std::string part = input.path + ".joined";
  {
    // Overwriting the last byte in place keeps the file's length, so the index still adds up and
    // the damage has to be found in the record itself.
    std::FILE *file = std::fopen(input.path.c_str(), "r+b");
    std::fseek(file, -1, SEEK_END);
    std::fputc(0xFF, file);  // padding bits or codes of the last record
    std::fclose(file);
  }
  try {
    korvane::ConcatenatePgen({{input.path, input.alleleCounts, {}}}, 4, part, part, [](uint32_t) {});
    FAIL() << "no failure";
  } catch (const korvane::Failure &e) {
    EXPECT_EQ(e.kind(), korvane::FailureKind::kDamagedSource);
  }
  const Written good = WriteLinked("good", 4, 20, 4);
  try {
    // The input is sound here, so the failure can only come from the output's directory, which
    // does not exist.
    korvane::ConcatenatePgen({{good.path, good.alleleCounts, {}}}, 4, "/nonexistent/dir/x.pgen",
                             "x.pgen", [](uint32_t) {});
    FAIL() << "no failure";
  } catch (const korvane::Failure &e) {
    EXPECT_EQ(e.kind(), korvane::FailureKind::kFileSystem);
    EXPECT_NE(e.systemErrno(), 0);
  }
  std::remove(part.c_str());
  std::remove(input.path.c_str());
  std::remove(good.path.c_str());
}
