#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <vector>

#include "container/plane_layout.h"

using korvane::AlleleIndicesFromPlanes;
using korvane::PlaneBytesFromCalls;
using korvane::PlanesFor;

namespace {
constexpr int NA = std::numeric_limits<int>::min();
}

TEST(PlaneLayout, PlaneCountsStepEveryFourAlleles) {
  EXPECT_EQ(PlanesFor(1), 1u);
  EXPECT_EQ(PlanesFor(3), 1u);
  EXPECT_EQ(PlanesFor(4), 2u);
  EXPECT_EQ(PlanesFor(127), 32u);
}

TEST(PlaneLayout, IndicesSurviveTheirPlanesInEveryOrderWithMissingAlleles) {
  // Three samples of a 6-allele variant: a phased-looking 5|0, a half-missing call,
  // a fully missing one.
  const std::vector<int> alleles = {5, 0, NA, 3, NA, NA};
  std::vector<uint8_t> bytes(2 * alleles.size());
  const std::vector<int> phased = {1, 1, 1};
  PlaneBytesFromCalls(alleles.data(), phased.data(), 3, 2, bytes.data());
  const std::vector<int> planes(bytes.begin(), bytes.end());
  EXPECT_EQ(planes, (std::vector<int>{1, 0, 3, 3, 3, 3, 1, 0, 3, 0, 3, 3}));
  std::vector<int> back(6);
  AlleleIndicesFromPlanes(planes.data(), 3, 2, 6, nullptr, 3, back.data());
  EXPECT_EQ(back, alleles);
  // A subset in another order picks whole calls.
  const std::vector<int> subset = {2, 0};
  std::vector<int> picked(4);
  AlleleIndicesFromPlanes(planes.data(), 3, 2, 6, subset.data(), 2, picked.data());
  EXPECT_EQ(picked, (std::vector<int>{NA, NA, 5, 0}));
}

TEST(PlaneLayout, AnIndexNotBelowTheAlleleCountReadsMissing) {
  const std::vector<int> planes = {2, 1};  // one sample: indices 2 and 1 of a biallelic variant
  std::vector<int> back(2);
  AlleleIndicesFromPlanes(planes.data(), 1, 1, 2, nullptr, 1, back.data());
  EXPECT_EQ(back, (std::vector<int>{NA, 1}));
}

// The bytes an append takes hold, plane by plane, what the stored planes read
// back as: each index survives them, a missing allele reads 3 in every plane.
TEST(PlaneLayout, IndicesSurviveTheirPlaneBytesUpToTheLargestAlleleCount) {
  struct Case {
    int alleleCount;
    std::vector<int> alleles;
  };
  const std::vector<Case> cases = {
      {2, {0, 1, 1, 1, NA, NA}},
      {5, {4, 0, NA, 3, 2, 1}},
      {17, {16, 15, 0, NA, -1, 8}},
      {127, {126, 64, 63, 0, NA, 100}},
  };
  for (const Case &c : cases) {
    const uint32_t slots = uint32_t(c.alleles.size()), planes = korvane::PlanesFor(c.alleleCount);
    std::vector<uint8_t> bytes(planes * slots, 0xAA);
    const std::vector<int> phased(slots / 2, 1);
    PlaneBytesFromCalls(c.alleles.data(), phased.data(), slots / 2, planes, bytes.data());
    std::vector<int> values(bytes.begin(), bytes.end());
    std::vector<int> back(slots);
    korvane::AlleleIndicesFromPlanes(values.data(), slots / 2, planes, c.alleleCount, nullptr,
                                     slots / 2, back.data());
    std::vector<int> expected = c.alleles;
    for (int &a : expected) a = a < 0 ? NA : a;
    EXPECT_EQ(back, expected) << c.alleleCount << " alleles";
    for (uint32_t p = 0; p < planes; ++p) {
      for (uint32_t i = 0; i < slots; ++i) {
        if (c.alleles[i] < 0) {
          EXPECT_EQ(bytes[p * slots + i], 3) << "plane " << p;
        } else if (p >= 4) {
          EXPECT_EQ(bytes[p * slots + i], 0) << "plane " << p;
        }
      }
    }
  }
}

// An unphased call is stored as the import folds allele copies: alternate alleles
// first, the smaller first, the reference last; a phased one as given.
TEST(PlaneLayout, UnphasedCallsTakeTheFoldedOrder) {
  const std::vector<int> alleles = {0, 1, 2, 1, 0, 3, 0, 0, 4, 4, NA, NA, 0, 1, 3, 0};
  const std::vector<int> phase = {0, 0, 0, 0, 0, 0, 1, NA};
  std::vector<uint8_t> bytes(2 * alleles.size());
  PlaneBytesFromCalls(alleles.data(), phase.data(), 8, 2, bytes.data());
  std::vector<int> back(alleles.size());
  AlleleIndicesFromPlanes(std::vector<int>(bytes.begin(), bytes.end()).data(), 8, 2, 5, nullptr, 8,
                          back.data());
  EXPECT_EQ(back, (std::vector<int>{1, 0, 1, 2, 3, 0, 0, 0, 4, 4, NA, NA, 0, 1, 3, 0}));
  PlaneBytesFromCalls(alleles.data(), nullptr, 8, 2, bytes.data());
  AlleleIndicesFromPlanes(std::vector<int>(bytes.begin(), bytes.end()).data(), 8, 2, 5, nullptr, 8,
                          back.data());
  EXPECT_EQ(back, (std::vector<int>{1, 0, 1, 2, 3, 0, 0, 0, 4, 4, NA, NA, 1, 0, 3, 0}));
}

TEST(PlaneLayout, PhaseFlagsAreOneForTrueOnly) {
  const std::vector<int> phase = {1, 0, NA, 1};
  std::vector<uint8_t> bytes(4, 7);
  korvane::PhaseFlagBytes(phase.data(), 4, bytes.data());
  EXPECT_EQ(bytes, (std::vector<uint8_t>{1, 0, 0, 1}));
}

// The packed append against its plain form: every sample count around the
// eight-call steps, missing and negative alleles, phase TRUE/FALSE/NA or none,
// one to six planes (indices up to 254).
TEST(PlaneLayout, PackedPlaneBytesEqualThePlainForm) {
  std::mt19937 random(20261221);
  for (uint32_t n : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 63u, 200u}) {
    for (uint32_t planes : {1u, 2u, 5u, 6u}) {
      const int top = planes >= 5 ? 254 : int(4 * planes) - 1;
      std::vector<int> alleles(2 * n), phase(n);
      for (int &a : alleles) {
        const uint32_t r = random() % 10;
        a = r == 0 ? NA : r == 1 ? -1 - int(random() % 3) : r < 6 ? int(random() % 2) : int(random() % (top + 1));
      }
      for (int &f : phase) f = std::vector<int>{0, 1, 1, NA}[random() % 4];
      for (const int *flags : std::vector<const int *>{nullptr, phase.data()}) {
        std::vector<uint8_t> packed(planes * 2 * n, 0xAA), plain(planes * 2 * n, 0x55);
        PlaneBytesFromCalls(alleles.data(), flags, n, planes, packed.data());
        korvane::PlaneBytesFromCallsPlain(alleles.data(), flags, n, planes, plain.data());
        EXPECT_EQ(packed, plain) << n << " samples, " << planes << " planes, phase " << (flags != nullptr);
      }
      std::vector<uint8_t> packed(n, 0xAA), plain(n, 0x55);
      korvane::PhaseFlagBytes(phase.data(), n, packed.data());
      korvane::PhaseFlagBytesPlain(phase.data(), n, plain.data());
      EXPECT_EQ(packed, plain) << n << " samples";
    }
  }
}
