/*
 * Checks two ways of filling a result slice of allele pairs: copying the calls of a biallelic
 * variant together with phase flags, and building calls from the number of copies of each ALT
 * allele, one allele at a time. Targets are filled with -1 beforehand, so an entry that was not
 * written shows. An optional source array gives, for each result position, the input sample to
 * read.
 */
#include <gtest/gtest.h>

#include <vector>

#include "read/call_slice.h"

using korvane::FoldAlleleCopies;
using korvane::kIntegerNA;
using korvane::StoreBiallelicCalls;

namespace {
constexpr int32_t NA = kIntegerNA;
}

TEST(StoreBiallelicCalls, CopiesCallsAndFlagsOnlyPhasedHeterozygousCalls) {
  // Samples: phased het, phased het in the other order, homozygous with known
  // phase, missing, unphased het.
  const std::vector<int32_t> codes = {0, 1, 1, 0, 1, 1, NA, NA, 0, 1};
  const std::vector<int32_t> phasePresent = {1, 1, 1, NA, 0};
  std::vector<int32_t> slice(10, -1), flags(5, -1);
  StoreBiallelicCalls(codes.data(), phasePresent.data(), nullptr, 5, slice.data(), flags.data());
  EXPECT_EQ(slice, codes);
  EXPECT_EQ(flags, (std::vector<int32_t>{1, 1, 0, 0, 0}));
}

TEST(StoreBiallelicCalls, PutsSamplesInResultOrderAndLeavesPhaseAloneWithoutFlags) {
  const std::vector<int32_t> codes = {0, 1, 1, 1, NA, NA};
  const std::vector<int32_t> phasePresent = {1, 1, 0};
  // Result sample 0 is read from input 2, 1 from 0 and 2 from 1, so the phased 0/1 of input 0 gets
  // its flag at position 1.
  const std::vector<int32_t> source = {2, 0, 1};
  std::vector<int32_t> slice(6, -1), flags(3, -1);
  StoreBiallelicCalls(codes.data(), phasePresent.data(), source.data(), 3, slice.data(),
                      flags.data());
  EXPECT_EQ(slice, (std::vector<int32_t>{NA, NA, 0, 1, 1, 1}));
  EXPECT_EQ(flags, (std::vector<int32_t>{0, 1, 0}));
  std::fill(slice.begin(), slice.end(), -1);
  StoreBiallelicCalls(codes.data(), nullptr, nullptr, 3, slice.data(), nullptr);
  EXPECT_EQ(slice, codes);
}

// Folds the copies of every alternate allele of one variant.
std::vector<int32_t> Fold(const std::vector<std::vector<int32_t>> &copiesPerAllele,
                          const int32_t *source = nullptr) {
  const size_t samples = copiesPerAllele[0].size();
  // Both arrays are shared by the calls for all alleles and start at -1, so the fold of allele 1
  // has to set them up itself.
  std::vector<int32_t> slice(2 * samples, -1), refCopies(samples, -1);
  const int32_t alleleCount = int32_t(copiesPerAllele.size()) + 1;
  for (int32_t allele = 1; allele < alleleCount; ++allele)
    FoldAlleleCopies(copiesPerAllele[allele - 1].data(), allele, alleleCount, source, samples,
                     slice.data(), refCopies.data());
  return slice;
}

TEST(FoldAlleleCopies, BuildsUnorderedCallsOfEveryKind) {
  // Samples: 0/0, 0/1, 0/3, 1/1, 1/3, 2/3, 3/3, missing.
  const std::vector<std::vector<int32_t>> copies = {
      {0, 1, 0, 2, 1, 0, 0, NA},  // allele 1
      {0, 0, 0, 0, 0, 1, 0, NA},  // allele 2
      {0, 0, 1, 0, 1, 1, 2, NA},  // allele 3
  };
  // The third sample has one copy of allele 3 and none of 1 and 2; the copy left over is the
  // reference, so the call is 0/3, lower index first.
  EXPECT_EQ(Fold(copies), (std::vector<int32_t>{0, 0, 0, 1, 0, 3, 1, 1, 1, 3, 2, 3, 3, 3, NA, NA}));
}

TEST(FoldAlleleCopies, ResetsBetweenVariantsAndFollowsTheResultOrder) {
  const std::vector<int32_t> source = {1, 0};
  // Two samples, 1/2 and 0/0, read in the other order.
  EXPECT_EQ(Fold({{0, 1}, {0, 1}}, source.data()), (std::vector<int32_t>{1, 2, 0, 0}));
  // A single alternate allele: the fold of a biallelic-like record.
  EXPECT_EQ(Fold({{2, NA, 1}}), (std::vector<int32_t>{1, 1, NA, NA, 0, 1}));
}
