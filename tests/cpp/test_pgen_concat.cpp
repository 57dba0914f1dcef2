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

struct Written {
  std::string path;
  std::vector<int32_t> alleleCounts;
};

// Phased calls of up to 3 alleles in runs of seven linked variants, written
// compact (records against earlier ones).
Written WriteLinked(const std::string &name, uint32_t samples, uint32_t variants, uint32_t seed) {
  std::srand(seed);
  std::vector<uint8_t> alleles(size_t(2) * samples * variants), phase(size_t(samples) * variants);
  std::vector<int> counts(variants);
  for (uint32_t v = 0; v < variants; ++v) {
    const bool copy = v % 7 != 0;
    counts[v] = copy ? counts[v - 1] : 2 + std::rand() % 2;
    for (uint32_t s = 0; s < samples; ++s) {
      for (int k = 0; k < 2; ++k) {
        const size_t at = 2 * (size_t(v) * samples + s) + k;
        uint8_t a = std::rand() % 100 < 60 ? 0 : uint8_t(1 + std::rand() % (counts[v] - 1));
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
  writer.compact = true;
  writer.WriteBlock(alleles.data(), phase.data(), counts.data(), variants, false);
  korvane::FinishPgenWriter(writer);
  out.alleleCounts.assign(counts.begin(), counts.end());
  return out;
}

}  // namespace

TEST(PgenConcat, JoinedFileReadsAsItsInputsWithOnlyBaselessRecordsReencoded) {
  const uint32_t samples = 9;
  // The joined file's second block starts at variant 65526 of the second input,
  // inside a run of linked records.
  const Written first = WriteLinked("a", samples, 10, 1);
  const Written second = WriteLinked("b", samples, 65540, 2);
  const std::string joined = testing::TempDir() + "concat_joined_" + std::to_string(getpid()) + ".pgen";
  uint64_t steps = 0;
  const korvane::ConcatCounts counts = korvane::ConcatenatePgen(
      {{first.path, first.alleleCounts}, {second.path, second.alleleCounts}}, samples,
      joined, joined, [&](uint32_t step) { steps += step; });
  EXPECT_EQ(counts.variants, 65550u);
  EXPECT_EQ(steps, 65550u);
  EXPECT_GT(counts.reencoded, 0u);

  std::vector<int32_t> all(first.alleleCounts);
  all.insert(all.end(), second.alleleCounts.begin(), second.alleleCounts.end());
  korvane::PgenReader out(joined, 65550, samples, all.data());
  korvane::PgenReader a(first.path, 10, samples, first.alleleCounts.data());
  korvane::PgenReader b(second.path, 65540, samples, second.alleleCounts.data());
  std::vector<int32_t> got(2 * samples), want(2 * samples), gotPhase(samples), wantPhase(samples);
  uint64_t changed = 0;
  for (uint32_t v = 0; v < 65550; ++v) {
    korvane::PgenReader &in = v < 10 ? a : b;
    const uint32_t w = v < 10 ? v : v - 10;
    out.Load(v, 65550);
    in.Load(w, v < 10 ? 10 : 65540);
    out.AllelePairs(-1, got.data(), gotPhase.data());
    in.AllelePairs(-1, want.data(), wantPhase.data());
    ASSERT_EQ(got, want) << "variant " << v;
    ASSERT_EQ(gotPhase, wantPhase) << "variant " << v;
    const uint8_t outType = out.Index().recordTypes[v], inType = in.Index().recordTypes[w];
    if (outType != inType) {
      ++changed;
      ASSERT_TRUE((inType & 7) == 2 || (inType & 7) == 3) << "variant " << v;
      ASSERT_EQ(outType, inType & 0xF8) << "variant " << v;
    } else {
      const size_t length = out.Index().RecordLength(v);
      ASSERT_EQ(length, in.Index().RecordLength(w));
      ASSERT_EQ(std::vector<uint8_t>(out.LoadedRecord(), out.LoadedRecord() + length),
                std::vector<uint8_t>(in.LoadedRecord(), in.LoadedRecord() + length))
          << "variant " << v;
    }
  }
  EXPECT_EQ(changed, counts.reencoded);
  EXPECT_EQ(out.Index().recordTypes[65536] & 7, 0u);
  std::remove(joined.c_str());
  std::remove(first.path.c_str());
  std::remove(second.path.c_str());
}

TEST(PgenConcat, ADamagedInputIsRefusedAndAnUnwritablePartReported) {
  const Written input = WriteLinked("damaged", 4, 20, 3);
  const std::string part = input.path + ".joined";
  {
    std::FILE *file = std::fopen(input.path.c_str(), "r+b");
    std::fseek(file, -1, SEEK_END);
    std::fputc(0xFF, file);  // padding bits or codes of the last record
    std::fclose(file);
  }
  try {
    korvane::ConcatenatePgen({{input.path, input.alleleCounts}}, 4, part, part, [](uint32_t) {});
    FAIL() << "no failure";
  } catch (const korvane::Failure &e) {
    EXPECT_EQ(e.kind(), korvane::FailureKind::kDamagedSource);
  }
  const Written good = WriteLinked("good", 4, 20, 4);
  try {
    korvane::ConcatenatePgen({{good.path, good.alleleCounts}}, 4, "/nonexistent/dir/x.pgen",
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
