/*
 * Checks that integer and double matrices of allele indices or dosages become the same allele
 * bytes (255 for missing) and genotype codes (0 to 2 copies of ALT, 3 for missing), and that a bad
 * value is reported with its variant and sample. Results are held against values worked out in the
 * tests, the writer's own classification, or the file written from ready-made codes. Double inputs
 * are copies of the integer ones with NaN in place of NA. A writer is opened for a fixed number of
 * variants, then finished before its file is read, or abandoned when the file is not needed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <utility>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "pgen/base_diff.h"
#include "pgen/block_input.h"
#include "pgen/pgen_writer.h"
#include "pgen/variant_record.h"
#include "temp_path.h"

using korvane::InputFault;
using korvane::InputFaultAt;
using korvane::kIntegerNA;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr int NA = kIntegerNA;
// 37 samples: 32 run through the 16-at-a-time loops, 5 through the tails.
constexpr uint32_t kSamples = 37;

// Calls of one variant cycling through `pattern` (pairs of allele indices).
std::vector<int> CyclingCalls(const std::vector<int> &pattern, uint32_t samples = kSamples) {
  // Sample s owns entries 2s and 2s + 1, so a pattern needs an even length to keep its pairs
  // together when it repeats.
  std::vector<int> calls(2 * samples);
  for (size_t i = 0; i < calls.size(); ++i) calls[i] = pattern[i % pattern.size()];
  return calls;
}

// Codes the writer's own classification gives for the allele bytes of one variant.
Bytes ClassifiedCodes(const Bytes &alleles, int alleleCount) {
  // ClassifyVariant leaves its result in the writer's genoCodes, so a writer for this one variant
  // is opened even though its file is not wanted. The codes are returned after AbandonPgenWriter,
  // which therefore must not clear them.
  korvane::PgenWriter w;
  const std::string path = ProcessTempPath("block_input");
  korvane::OpenPgenWriter(w, path.c_str(), uint32_t(alleles.size() / 2), 1, false, 255);
  korvane::ClassifyVariant(w, alleles.data(), nullptr, uint32_t(alleleCount), false);
  korvane::AbandonPgenWriter(w);
  return w.genoCodes;
}

}  // namespace

TEST(BlockInput, AlleleIndicesBecomeBytesAndCodes) {
  struct Case {
    std::vector<int> pattern;
    int alleleCount;
  };
  // Missing is given both as NA and as 255. The first pattern has eight pairs of 0, 1 and missing;
  // the second keeps to 0 and missing because its variant has a single allele; the third has
  // indices up to 3, the highest that four alleles allow.
  const Case cases[] = {
      {{0, 0, 0, 1, 1, 0, 1, 1, NA, 0, 1, 255, NA, NA, 255, 255}, 2},
      {{0, 0, NA, 0, 0, 255}, 1},
      {{0, 2, 3, 1, NA, 2, 2, 2, 0, 0}, 4},
  };
  for (const Case &c : cases) {
    const std::vector<int> calls = CyclingCalls(c.pattern);
    const std::vector<double> asDouble(calls.begin(), calls.end());
    const int counts[] = {c.alleleCount};
    Bytes fromInt(calls.size()), fromDouble(calls.size());
    InputFaultAt fault;
    ASSERT_TRUE(korvane::ConvertAlleleIndices(calls.data(), kSamples, 0, 1, counts, fromInt.data(), fault));
    for (size_t i = 0; i < calls.size(); ++i)
      EXPECT_EQ(fromInt[i], calls[i] == NA ? 255 : calls[i]) << i;
    // Plain conversion turns NA into an ordinary number, so it is replaced by NaN, the missing
    // value of double input.
    std::vector<double> withNaN = asDouble;
    for (double &x : withNaN) if (x == double(NA)) x = NAN;
    ASSERT_TRUE(korvane::ConvertAlleleIndices(withNaN.data(), kSamples, 0, 1, counts, fromDouble.data(), fault));
    EXPECT_EQ(fromDouble, fromInt);
    if (c.alleleCount > 2) continue;
    Bytes codes(kSamples), doubleCodes(kSamples);
    ASSERT_TRUE(korvane::ConvertBiallelicCalls(calls.data(), kSamples, 0, counts, codes.data(), fault));
    ASSERT_TRUE(korvane::ConvertBiallelicCalls(withNaN.data(), kSamples, 0, counts, doubleCodes.data(), fault));
    EXPECT_EQ(codes, ClassifiedCodes(fromInt, c.alleleCount));
    EXPECT_EQ(doubleCodes, codes);
  }
}

TEST(BlockInput, FirstBadAlleleIndexIsReported) {
  struct Case {
    double value;
    uint32_t at;  // index of the allele within the variant
    int alleleCount;
    InputFault fault;
  };
  // The limits are tested at their edge: 2 of 2 alleles, 1 of 1 and 7 of 7 are each one too high,
  // and 256 is the first value beyond a byte. -2147483647 is one above the smallest int and must
  // count as negative, not as missing. Allele 64 belongs to sample 32, the first one in the tail
  // after two runs of 16.
  const Case cases[] = {
      {-1, 5, 2, InputFault::Negative},       {256, 70, 2, InputFault::AboveLimit},
      {2, 31, 2, InputFault::NotBelowAlleles}, {1, 72, 1, InputFault::NotBelowAlleles},
      {7, 64, 7, InputFault::NotBelowAlleles}, {-2147483647, 0, 2, InputFault::Negative},
      {1.5, 40, 2, InputFault::NotWhole},     {-0.5, 2, 4, InputFault::NotWhole},
      {INFINITY, 9, 2, InputFault::AboveLimit},
  };
  for (const Case &c : cases) {
    // Variant 1 of two is bad; a second bad value later must not be the one reported.
    std::vector<double> values(4 * kSamples, 0);
    values[2 * kSamples + c.at] = c.value;
    // For the case at allele 72 this is the other allele of the same sample 36, so the kind of
    // fault, not the sample, shows that the first of the two was reported.
    values[2 * kSamples + 2 * kSamples - 1] = -3;
    const int counts[] = {2, c.alleleCount};
    Bytes out(2 * kSamples);
    InputFaultAt fault;
    EXPECT_FALSE(korvane::ConvertAlleleIndices(values.data(), kSamples, 1, 1, counts, out.data(), fault));
    EXPECT_EQ(fault.fault, c.fault) << c.value;
    // The position counts from the start of the matrix; counted from the start of the converted
    // chunk it would be 0.
    EXPECT_EQ(fault.variant, 1u);
    EXPECT_EQ(fault.sample, c.at / 2);
    EXPECT_EQ(fault.alleleCount, c.alleleCount);
    // Only whole, finite values have an integer twin: 1.5 would be cut to the valid index 1, and
    // converting infinity to int is undefined.
    if (c.value != std::floor(c.value) || std::isinf(c.value)) continue;
    const std::vector<int> ints(values.begin(), values.end());
    InputFaultAt intFault;
    EXPECT_FALSE(korvane::ConvertAlleleIndices(ints.data(), kSamples, 1, 1, counts, out.data(), intFault));
    EXPECT_EQ(intFault.fault, c.fault) << c.value;
    EXPECT_EQ(intFault.sample, c.at / 2);
    EXPECT_EQ(intFault.value, c.value);
    if (c.alleleCount > 2) continue;
    InputFaultAt codeFault;
    EXPECT_FALSE(korvane::ConvertBiallelicCalls(ints.data(), kSamples, 1, counts, out.data(), codeFault));
    EXPECT_EQ(codeFault.fault, c.fault) << c.value;
    EXPECT_EQ(codeFault.sample, c.at / 2);
  }
}

TEST(BlockInput, DosagesInEitherOrientation) {
  const uint32_t variants = 3;
  const int counts[] = {2, 1, 2};
  // samples x variants, column-major; variant 1 has no ALT allele.
  std::vector<int> bySample(kSamples * variants);
  for (uint32_t s = 0; s < kSamples; ++s) {
    bySample[s] = s % 5 == 4 ? NA : int(s % 3);
    bySample[kSamples + s] = s % 4 == 0 ? NA : 0;
    bySample[2 * kSamples + s] = 2 - int(s % 3);
  }
  std::vector<int> byVariant(bySample.size());
  // The same matrix transposed: sample 1 of variant 2 moves from entry 1 + 2 * 37 = 75 to entry 2
  // + 1 * 3 = 5.
  for (uint32_t s = 0; s < kSamples; ++s)
    for (uint32_t v = 0; v < variants; ++v) byVariant[v + s * variants] = bySample[s + v * kSamples];
  Bytes expected(bySample.size());
  for (size_t i = 0; i < expected.size(); ++i) expected[i] = bySample[i] == NA ? 3 : uint8_t(bySample[i]);

  // With inRows set, a variant's samples lie `variants` entries apart in the input, but the codes
  // come out one variant after the other in both cases, so one expected array serves both.
  for (bool inRows : {false, true}) {
    const std::vector<int> &input = inRows ? byVariant : bySample;
    std::vector<double> asDouble(input.begin(), input.end());
    for (double &x : asDouble) if (x == double(NA)) x = NAN;
    Bytes codes(expected.size()), doubleCodes(expected.size());
    InputFaultAt fault;
    ASSERT_TRUE(korvane::ConvertDosages(input.data(), kSamples, variants, inRows, 0, variants, counts, codes.data(), fault));
    ASSERT_TRUE(korvane::ConvertDosages(asDouble.data(), kSamples, variants, inRows, 0, variants, counts, doubleCodes.data(), fault));
    EXPECT_EQ(codes, expected);
    EXPECT_EQ(doubleCodes, expected);
    // A chunk from the middle, and the first bad value of it.
    Bytes part(kSamples);
    ASSERT_TRUE(korvane::ConvertDosages(input.data(), kSamples, variants, inRows, 2, 1, counts, part.data(), fault));
    EXPECT_EQ(part, Bytes(expected.begin() + 2 * kSamples, expected.end()));
    for (const auto &[variant, sample, value] :
         std::vector<std::tuple<uint32_t, uint32_t, int>>{{0, 33, 3}, {1, 2, 1}, {2, 36, -1}, {2, 0, 4}}) {
      // The 3 is refused although it is the code for missing, and the 1 because variant 1 has no
      // ALT allele to count. Samples 33 and 36 lie in the tail, samples 0 and 2 in the first run
      // of 16.
      std::vector<int> bad = input;
      bad[inRows ? variant + sample * variants : sample + variant * kSamples] = value;
      InputFaultAt found;
      EXPECT_FALSE(korvane::ConvertDosages(bad.data(), kSamples, variants, inRows, 0, variants, counts, codes.data(), found));
      EXPECT_EQ(found.fault, InputFault::BadDosage);
      EXPECT_EQ(found.variant, variant);
      EXPECT_EQ(found.sample, sample);
      EXPECT_EQ(found.value, value);
    }
  }
  std::vector<double> half(kSamples * variants, 0);
  half[kSamples + 3] = 0.5;
  Bytes codes(half.size());
  InputFaultAt found;
  EXPECT_FALSE(korvane::ConvertDosages(half.data(), kSamples, variants, false, 0, variants, counts, codes.data(), found));
  EXPECT_EQ(found.variant, 1u);
  EXPECT_EQ(found.sample, 3u);
}

TEST(BlockInput, ReadyMadeCodesWriteTheClassifiedRecord) {
  const std::vector<int> calls = CyclingCalls({0, 0, 0, 1, 0, 0, 1, 1, NA, 0, 0, 0, 0, 0});
  Bytes alleles(calls.size());
  const int counts[] = {2};
  InputFaultAt fault;
  ASSERT_TRUE(korvane::ConvertAlleleIndices(calls.data(), kSamples, 0, 1, counts, alleles.data(), fault));
  Bytes codes(kSamples);
  ASSERT_TRUE(korvane::ConvertBiallelicCalls(calls.data(), kSamples, 0, counts, codes.data(), fault));
  // Writes the same variant twice, from codes or from allele bytes, and returns the file. Both
  // ways use one path, so the bytes are read into memory before the next call writes there again.
  auto fileOf = [&](bool fromCodes, bool phased) {
    korvane::PgenWriter w;
    const std::string path = ProcessTempPath("codes");
    korvane::OpenPgenWriter(w, path.c_str(), kSamples, 2, phased, 2);
    for (int v = 0; v < 2; ++v) {
      if (fromCodes) w.WriteGenotypeCodes(codes.data(), counts, 1);
      else w.WriteBlock(alleles.data(), nullptr, counts, 1, false);
    }
    korvane::FinishPgenWriter(w);
    FILE *f = std::fopen(path.c_str(), "rb");
    Bytes bytes(1 << 16);
    bytes.resize(std::fread(bytes.data(), 1, bytes.size(), f));
    std::fclose(f);
    return bytes;
  };
  EXPECT_EQ(fileOf(true, false), fileOf(false, false));
  EXPECT_EQ(fileOf(true, true), fileOf(false, true));

  korvane::PgenWriter w;
  const std::string path = ProcessTempPath("codes");
  korvane::OpenPgenWriter(w, path.c_str(), kSamples, 1, false, 2);
  const int tooMany[] = {3};
  // The refused variant must not use up the single announced place, or the valid write that
  // follows would fail.
  EXPECT_THROW(w.WriteGenotypeCodes(codes.data(), tooMany, 1), std::runtime_error);
  w.WriteGenotypeCodes(codes.data(), counts, 1);
  try {
    w.WriteGenotypeCodes(codes.data(), counts, 1);
    ADD_FAILURE() << "a variant beyond the announced count was written";
  } catch (const std::runtime_error &e) {
    EXPECT_STREQ(e.what(), "More variants than expected.");
  }
  korvane::AbandonPgenWriter(w);
}

namespace {

// Dosage columns of `samples` samples with every mix of codes: mostly 0 with a few
// others (difflist records), common ALT alleles (1-bit and plain records), missing.
std::vector<int> RandomDosageColumns(uint32_t samples, uint32_t variants, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<int> d(size_t(samples) * variants);
  for (uint32_t v = 0; v < variants; ++v) {
    // The ALT frequency repeats every five variants and missing values every three, so the
    // combinations repeat after 15. At 0.001, a column of 1000 samples has about two carriers.
    const double p = std::vector<double>{0.001, 0.02, 0.1, 0.4, 0.9}[v % 5];
    std::bernoulli_distribution alt(p), missing(v % 3 == 0 ? 0.05 : 0.0);
    for (uint32_t s = 0; s < samples; ++s)
      d[size_t(v) * samples + s] = missing(rng) ? NA : int(alt(rng)) + int(alt(rng));
  }
  return d;
}

Bytes FileBytes(const std::string &path) {
  FILE *f = std::fopen(path.c_str(), "rb");
  Bytes bytes;
  uint8_t buffer[4096];
  for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, f)) > 0;)
    bytes.insert(bytes.end(), buffer, buffer + got);
  std::fclose(f);
  return bytes;
}

}  // namespace

TEST(BlockInput, DosageColumnsAreCountedAsTheyAreConverted) {
  // Around the 16-sample runs and the 255-run rounds of the byte counters.
  for (const uint32_t samples : {1u, 15u, 16u, 17u, 100u, 4080u, 4081u, 4096u + 15u, 9000u}) {
    // 4080 samples are 255 runs of 16, the most a one-byte counter can count one by one. 4081 adds
    // a tail of one sample, and 4096 + 15 makes a 256th run and a tail of 15.
    const uint32_t variants = 10;
    const std::vector<int> d = RandomDosageColumns(samples, variants, samples);
    std::vector<double> asDouble(d.begin(), d.end());
    for (double &x : asDouble) if (x == double(NA)) x = NAN;
    const std::vector<int> counts(variants, 2);
    Bytes expected(d.size()), codes(samples);
    InputFaultAt fault;
    ASSERT_TRUE(korvane::ConvertDosages(d.data(), samples, variants, false, 0, variants, counts.data(), expected.data(), fault));
    for (uint32_t v = 0; v < variants; ++v) {
      const Bytes column(expected.begin() + size_t(v) * samples, expected.begin() + size_t(v + 1) * samples);
      uint32_t want[4] = {0, 0, 0, 0};
      for (uint8_t c : column) ++want[c];
      for (const bool fromDouble : {false, true}) {
        korvane::TalliedCodes out{codes.data(), {}};
        ASSERT_TRUE(fromDouble ? korvane::ConvertDosageColumn(asDouble.data(), samples, v, counts.data(), out, fault)
                               : korvane::ConvertDosageColumn(d.data(), samples, v, counts.data(), out, fault));
        EXPECT_EQ(codes, column) << samples << " " << v;
        for (int c = 0; c < 4; ++c) EXPECT_EQ(out.tally.counts[c], want[c]) << samples << " " << v << " " << c;
      }
    }
    // A bad value anywhere in the column, the tail included, is found and placed.
    for (const uint32_t at : {0u, samples / 2, samples - 1}) {
      for (const double value : {3.0, -1.0, 0.5, 2.5, 1e10, -1e300, double(INFINITY)}) {
        std::vector<int> bad = d;
        // Only 3 and -1 have an integer form. For the other values NA marks that there is none,
        // and the integer pass skips them below; 1e10, for one, would not fit an int.
        bad[size_t(3) * samples + at] = value == 3.0 || value == -1.0 ? int(value) : NA;
        std::vector<double> badDouble = asDouble;
        badDouble[size_t(3) * samples + at] = value;
        korvane::TalliedCodes out{codes.data(), {}};
        for (const bool fromDouble : {false, true}) {
          if (!fromDouble && bad[size_t(3) * samples + at] == NA) continue;
          InputFaultAt found;
          EXPECT_FALSE(fromDouble ? korvane::ConvertDosageColumn(badDouble.data(), samples, 3, counts.data(), out, found)
                                  : korvane::ConvertDosageColumn(bad.data(), samples, 3, counts.data(), out, found));
          EXPECT_EQ(found.fault, InputFault::BadDosage);
          EXPECT_EQ(found.variant, 3u);
          EXPECT_EQ(found.sample, at);
          EXPECT_EQ(found.value, value);
        }
      }
    }
    // Negative zero is zero.
    std::vector<double> negativeZero(samples, -0.0);
    korvane::TalliedCodes out{codes.data(), {}};
    ASSERT_TRUE(korvane::ConvertDosageColumn(negativeZero.data(), samples, 0, counts.data(), out, fault));
    EXPECT_EQ(codes, Bytes(samples, 0));
    EXPECT_EQ(out.tally.counts[0], samples);
  }
}

TEST(BlockInput, DosageColumnsWriteTheFileOfTheirCodes) {
  const uint32_t samples = 1000, variants = 60;
  const std::vector<int> d = RandomDosageColumns(samples, variants, 7);
  std::vector<double> asDouble(d.begin(), d.end());
  for (double &x : asDouble) if (x == double(NA)) x = NAN;
  std::vector<int> counts(variants, 2);
  counts[5] = 1;  // a variant without ALT allele: zeros only
  std::vector<int> input = d;
  // A 1 or 2 drawn for variant 5 would be refused now that it has one allele, so its column is
  // cleared in the integer and the double matrix alike.
  std::fill(input.begin() + 5 * samples, input.begin() + 6 * samples, 0);
  for (size_t i = 5 * samples; i < 6 * samples; ++i) asDouble[i] = 0;
  Bytes codes(input.size());
  InputFaultAt fault;
  ASSERT_TRUE(korvane::ConvertDosages(input.data(), samples, variants, false, 0, variants, counts.data(), codes.data(), fault));
  const std::string path = ProcessTempPath("dosage_columns");
  for (const bool compact : {false, true}) {
    auto fileOf = [&](int source) {
      korvane::PgenWriter w;
      korvane::OpenPgenWriter(w, path.c_str(), samples, variants, false, 2);
      korvane::SetCompactMode(w, compact);
      InputFaultAt found;
      // Two calls, so that the second starts inside the matrix.
      for (const auto &[first, count] : {std::pair<uint32_t, uint32_t>{0, 25}, {25, variants - 25}}) {
        bool good = true;
        // WriteGenotypeCodes starts at the pointers it gets, so the caller moves them on, by 25 *
        // 1000 codes for the second call. WriteDosageColumns takes the start of the matrix and
        // finds the column from `first`.
        if (source == 0) w.WriteGenotypeCodes(codes.data() + size_t(first) * samples, counts.data() + first, count);
        if (source == 1) good = korvane::WriteDosageColumns(w, input.data(), first, count, counts.data(), nullptr, found);
        if (source == 2) good = korvane::WriteDosageColumns(w, asDouble.data(), first, count, counts.data(), nullptr, found);
        EXPECT_TRUE(good);
      }
      korvane::FinishPgenWriter(w);
      return FileBytes(path);
    };
    const Bytes expected = fileOf(0);
    EXPECT_EQ(fileOf(1), expected) << compact;
    EXPECT_EQ(fileOf(2), expected) << compact;
  }

  // A bad value stops the writing at its variant, the variants before it written.
  std::vector<int> bad = input;
  // Entry 7999, the last sample of variant 7: the variant must not count as written although 999
  // good samples come before the bad one.
  bad[size_t(7) * samples + 999] = -1;
  korvane::PgenWriter w;
  korvane::OpenPgenWriter(w, path.c_str(), samples, variants, false, 2);
  InputFaultAt found;
  EXPECT_FALSE(korvane::WriteDosageColumns(w, bad.data(), 0, variants, counts.data(), nullptr, found));
  EXPECT_EQ(found.variant, 7u);
  EXPECT_EQ(found.sample, 999u);
  EXPECT_EQ(w.variantsWritten, 7u);
  // Picks up at the refused variant with good input. Its 53 variants bring the total to the
  // announced 60, so one more must throw.
  korvane::WriteDosageColumns(w, input.data(), 7, variants - 7, counts.data(), nullptr, found);
  EXPECT_THROW(korvane::WriteDosageColumns(w, input.data(), 0, 1, counts.data(), nullptr, found), std::runtime_error);
  korvane::AbandonPgenWriter(w);
}

TEST(BlockInput, HaploidRuleMakesHalfCallsHomozygousAndRefusesHeterozygousOnes) {
  constexpr uint8_t M = 255;
  // Samples: male, female, male, unknown (logical NA).
  const std::vector<int> males = {1, 0, 1, NA};
  const std::vector<int> kinds = {0, 1, 2};  // diploid, haploid for males, for everyone
  korvane::HaploidRule rule;
  // The rule holds pointers only, so both vectors must outlive it. Kinds are looked up by variant,
  // males by sample.
  rule.variantKinds = kinds.data();
  rule.maleSamples = males.data();
  struct Case {
    uint64_t variant;
    Bytes alleles, expected;
    uint64_t halfCalls;
  };
  // A sample of unknown sex is treated as not male. In the second case male sample 0 goes from 1/M
  // to 1/1 and male sample 2 from M/2 to 2/2, while M/0 of the female and 0/M of the unknown
  // sample stay and make the count 2. A call with both alleles missing is not counted.
  const std::vector<Case> cases = {
      {0, {1, M, M, 0, 0, 1, M, M}, {1, M, M, 0, 0, 1, M, M}, 2},  // counted, left as they are
      {1, {1, M, M, 0, M, 2, 0, M}, {1, 1, M, 0, 2, 2, 0, M}, 2},  // males filled
      {1, {1, 1, 0, 1, 2, 2, 1, 0}, {1, 1, 0, 1, 2, 2, 1, 0}, 0},  // females keep heterozygous calls
      {2, {M, 3, 0, M, M, M, 2, 2}, {3, 3, 0, 0, M, M, 2, 2}, 0},  // everyone filled
  };
  for (const Case &c : cases) {
    Bytes alleles = c.alleles;
    rule.halfCallsMissing = 0;
    InputFaultAt fault;
    EXPECT_TRUE(korvane::ApplyHaploidRule(alleles.data(), 4, c.variant, 4, rule, fault));
    EXPECT_EQ(alleles, c.expected) << c.variant;
    EXPECT_EQ(rule.halfCallsMissing, c.halfCalls) << c.variant;
  }
  // A heterozygous call at a haploid position is the fault, with both alleles.
  for (const auto &[variant, alleles, sample] :
       {std::tuple<uint64_t, Bytes, uint64_t>{1, {0, 0, 0, 1, 2, 1, 0, 1}, 2},
        {2, {0, 0, 0, 1, 1, 1, 1, 1}, 1}}) {
    // In variant 1 the 0/1 of female sample 1 is allowed, so the fault is 2/1 of male sample 2.
    // Variant 2 is haploid for everyone, which makes sample 1 the first fault.
    Bytes bytes = alleles;
    InputFaultAt fault;
    EXPECT_FALSE(korvane::ApplyHaploidRule(bytes.data(), 4, variant, 3, rule, fault));
    EXPECT_EQ(fault.fault, InputFault::HeterozygousHaploid);
    EXPECT_EQ(fault.sample, sample);
    // Compared with the untouched originals, since the rule works in place on `bytes`.
    EXPECT_EQ(fault.value, double(alleles[2 * sample]));
    EXPECT_EQ(fault.secondValue, double(alleles[2 * sample + 1]));
    EXPECT_EQ(fault.alleleCount, 3);
  }
}

TEST(BlockInput, HalfCallsAreCountedInEveryInputForm) {
  const std::vector<int> calls = CyclingCalls({0, NA, NA, NA, 1, 255, 1, 0, NA, 1});
  std::vector<double> asDouble(calls.begin(), calls.end());
  for (double &x : asDouble) if (x == double(NA)) x = NAN;
  Bytes bytes(calls.size());
  for (size_t i = 0; i < calls.size(); ++i) bytes[i] = calls[i] == NA ? 255 : uint8_t(calls[i]);
  // Three of the five pairs in the pattern are half missing: 0/NA, 1/255 and NA/1. Seven full
  // cycles give 21 and the two samples left over, 0/NA and NA/NA, give one more, so 22.
  uint64_t expected = 0;
  for (uint32_t s = 0; s < kSamples; ++s)
    expected += (bytes[2 * s] == 255) != (bytes[2 * s + 1] == 255);
  EXPECT_GT(expected, 0u);
  EXPECT_EQ(korvane::CountHalfCalls(calls.data(), kSamples), expected);
  EXPECT_EQ(korvane::CountHalfCalls(asDouble.data(), kSamples), expected);
  EXPECT_EQ(korvane::CountHalfCalls(bytes.data(), kSamples), expected);
  // The biallelic converter counts them as it codes them, in its vector loop and tail.
  const int counts[] = {2};
  Bytes codes(kSamples);
  InputFaultAt fault;
  for (const bool asDoubles : {false, true}) {
    uint64_t half = 0;
    ASSERT_TRUE(asDoubles ? korvane::ConvertBiallelicCalls(asDouble.data(), kSamples, 0, counts,
                                                           codes.data(), fault, &half)
                          : korvane::ConvertBiallelicCalls(calls.data(), kSamples, 0, counts,
                                                           codes.data(), fault, &half));
    EXPECT_EQ(half, expected) << asDoubles;
  }
}

TEST(BlockInput, HaploidDosagesWriteOneAltCopyHomozygous) {
  const uint32_t samples = 40, variants = 3;
  const std::vector<int> d = RandomDosageColumns(samples, variants, 3);
  std::vector<int> males(samples, 0);
  for (uint32_t s = 0; s < samples; s += 3) males[s] = 1;
  const std::vector<int> kinds = {0, 1, 2};
  korvane::HaploidRule rule;
  rule.variantKinds = kinds.data();
  rule.maleSamples = males.data();
  const std::vector<int> counts(variants, 2);
  Bytes codes(d.size());
  InputFaultAt fault;
  ASSERT_TRUE(korvane::ConvertDosages(d.data(), samples, variants, false, 0, variants, counts.data(), codes.data(), fault));
  // Built by hand: code 1 becomes 2 where the position is haploid. If male sample 0 had code 1
  // everywhere, variant 0 would keep it and variants 1 and 2 would get 2. Unlike a heterozygous
  // pair of alleles, a dosage of 1 is no fault here.
  Bytes expected = codes;
  for (uint32_t v = 0; v < variants; ++v)
    for (uint32_t s = 0; s < samples; ++s) {
      const bool haploid = kinds[v] == 2 || (kinds[v] == 1 && males[s] == 1);
      if (haploid && expected[v * samples + s] == 1) expected[v * samples + s] = 2;
    }
  const std::string path = ProcessTempPath("haploid_dosage");
  auto fileOf = [&](bool viaRule) {
    korvane::PgenWriter w;
    korvane::OpenPgenWriter(w, path.c_str(), samples, variants, false, 2);
    InputFaultAt found;
    if (viaRule) EXPECT_TRUE(korvane::WriteDosageColumns(w, d.data(), 0, variants, counts.data(), &rule, found));
    else w.WriteGenotypeCodes(expected.data(), counts.data(), variants);
    korvane::FinishPgenWriter(w);
    return FileBytes(path);
  };
  EXPECT_EQ(fileOf(true), fileOf(false));
  Bytes one = codes;
  // The diploid kind must change nothing and return 0, even though males are passed.
  EXPECT_EQ(korvane::HaploidDosageCodes(one.data(), samples, korvane::HaploidKind::Diploid, males.data()), 0u);
  EXPECT_EQ(one, codes);
}
