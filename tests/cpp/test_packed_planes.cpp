// Rebuilding calls from packed planes agrees with the rebuild from one value per slot,
// at both positions a variant's planes can start at within a packed byte.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "import/packed_planes.h"
#include "pgen/block_input.h"

namespace {

std::vector<uint8_t> Pack(const std::vector<int> &values, uint64_t firstSlot) {
  std::vector<uint8_t> packed((firstSlot + values.size() + 3) / 4 + 1, 0xff);
  for (uint64_t i = 0; i < firstSlot + values.size(); ++i) {
    const unsigned value = i < firstSlot ? 3u : unsigned(values[i - firstSlot]);  // junk before
    uint8_t &byte = packed[i / 4];
    byte = uint8_t((byte & ~(3u << (2 * (i % 4)))) | value << (2 * (i % 4)));
  }
  return packed;
}

TEST(PackedPlanes, MatchTheRebuildFromValues) {
  std::mt19937 random(11);
  struct Case { uint32_t samples; int planes; int alleles; };
  const Case cases[] = {{1, 1, 2}, {2, 1, 2}, {7, 1, 1}, {33, 1, 2}, {33, 1, 3},
                        {5, 2, 2}, {9, 2, 7}, {6, 3, 12}, {3, 5, 17}, {4, 1, 300}};
  for (const Case &c : cases) {
    const uint32_t slots = 2 * c.samples;
    std::vector<int> values(size_t(slots) * c.planes);
    for (int &v : values) v = int(random() % 4);
    for (uint64_t firstSlot : {0, 2, 6}) {
      const std::vector<uint8_t> packed = Pack(values, firstSlot);
      std::vector<uint8_t> expected(slots), found(slots, 77);
      korvane::AlleleBytesFromPlanes(values.data(), slots, &c.planes, &c.alleles, 1, expected.data());
      korvane::AlleleBytesFromPackedPlanes(packed.data(), firstSlot, slots, uint32_t(c.planes),
                                           c.alleles, found.data());
      EXPECT_EQ(found, expected) << c.samples << " samples, " << c.planes << " planes, from "
                                 << firstSlot;
      if (c.planes != 1 || c.alleles > 2) continue;  // codes are for biallelic variants
      std::vector<uint8_t> codes(c.samples), foundCodes(c.samples + 1, 77);
      korvane::GenotypeCodesFromPlane(values.data(), slots, c.alleles, codes.data());
      korvane::GenotypeCodesFromPackedPlane(packed.data(), firstSlot, c.samples, c.alleles,
                                            foundCodes.data());
      EXPECT_EQ(std::vector<uint8_t>(foundCodes.begin(), foundCodes.end() - 1), codes)
          << c.samples << " samples, " << c.alleles << " alleles, from " << firstSlot;
      EXPECT_EQ(foundCodes.back(), 77) << "wrote past its calls";
    }
  }
}

}  // namespace
