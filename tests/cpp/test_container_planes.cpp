#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "container/container_planes.h"

using korvane::AlleleIndicesFromPlanes;
using korvane::PlanesFor;
using korvane::PlanesFromAlleleIndices;

namespace {
constexpr int NA = std::numeric_limits<int>::min();
}

TEST(ContainerPlanes, PlaneCountsStepEveryFourAlleles) {
  EXPECT_EQ(PlanesFor(1), 1u);
  EXPECT_EQ(PlanesFor(3), 1u);
  EXPECT_EQ(PlanesFor(4), 2u);
  EXPECT_EQ(PlanesFor(127), 32u);
}

TEST(ContainerPlanes, IndicesSurviveTheirPlanesInEveryOrderWithMissingAlleles) {
  // Three samples of a 6-allele variant: a phased-looking 5|0, a half-missing call,
  // a fully missing one.
  const std::vector<int> alleles = {5, 0, NA, 3, NA, NA};
  std::vector<int> planes(2 * alleles.size());
  PlanesFromAlleleIndices(alleles.data(), 6, 2, planes.data());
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

TEST(ContainerPlanes, AnIndexNotBelowTheAlleleCountReadsMissing) {
  const std::vector<int> planes = {2, 1};  // one sample: indices 2 and 1 of a biallelic variant
  std::vector<int> back(2);
  AlleleIndicesFromPlanes(planes.data(), 1, 1, 2, nullptr, 1, back.data());
  EXPECT_EQ(back, (std::vector<int>{NA, 1}));
}
