// Rebuilding the writer's input from packed planes agrees with the layout's rule
// applied to one value per slot, at every position a variant's planes can start at
// within a packed byte.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "container/packed_planes.h"
#include "container/plane_layout.h"
#include "pgen/allele_codes.h"

namespace {

// The layout's rebuild of one variant of `planes` planes of `slots` values, as the
// writer's allele bytes (255 missing).
std::vector<uint8_t> AlleleBytes(const int *values, uint32_t slots, int planes, int alleles) {
  std::vector<uint8_t> bytes(slots);
  const uint32_t limit = korvane::AlleleLimit(alleles);
  for (uint32_t i = 0; i < slots; ++i) {
    uint32_t index = 0;
    for (int p = 0; p < planes; ++p)
      index = korvane::WithPlaneValue(index, uint32_t(p),
                                      uint32_t(values[uint64_t(p) * slots + i]) & 3);
    bytes[i] = index < limit ? uint8_t(index) : korvane::kMissingByte;
  }
  return bytes;
}

// Genotype codes of biallelic allele bytes: the allele-1 slots, 3 where one is missing.
std::vector<uint8_t> Codes(const std::vector<uint8_t> &bytes) {
  std::vector<uint8_t> codes(bytes.size() / 2);
  for (size_t s = 0; s < codes.size(); ++s) {
    const uint8_t a = bytes[2 * s], b = bytes[2 * s + 1];
    codes[s] = a == korvane::kMissingByte || b == korvane::kMissingByte ? 3 : uint8_t(a + b);
  }
  return codes;
}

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
      const std::vector<uint8_t> expected = AlleleBytes(values.data(), slots, c.planes, c.alleles);
      std::vector<uint8_t> found(slots, 77);
      korvane::AlleleBytesFromPackedPlanes(packed.data(), firstSlot, slots, uint32_t(c.planes),
                                           c.alleles, found.data());
      EXPECT_EQ(found, expected) << c.samples << " samples, " << c.planes << " planes, from "
                                 << firstSlot;
      if (c.planes != 1 || c.alleles > 2) continue;  // codes are for biallelic variants
      const std::vector<uint8_t> codes = Codes(expected);
      std::vector<uint8_t> foundCodes(c.samples + 1, 77);
      korvane::GenotypeCodesFromPackedPlane(packed.data(), firstSlot, c.samples, c.alleles,
                                            foundCodes.data());
      EXPECT_EQ(std::vector<uint8_t>(foundCodes.begin(), foundCodes.end() - 1), codes)
          << c.samples << " samples, " << c.alleles << " alleles, from " << firstSlot;
      EXPECT_EQ(foundCodes.back(), 77) << "wrote past its calls";
    }
  }
}

// Indices written bit pair by bit pair come back from 1, 2 and 5 planes; a set value in
// a fifth plane marks a missing allele.
TEST(PackedPlanes, IndicesOfSeveralPlanesReadBackFromTheirBits) {
  const uint32_t samples = 37, slots = 2 * samples;
  const int planes[] = {1, 2, 5};
  const int counts[] = {2, 5, 17};
  for (int v = 0; v < 3; ++v) {
    std::vector<uint32_t> index(slots);
    for (uint32_t i = 0; i < slots; ++i) index[i] = (i * 7 + v) % (counts[v] + 2);  // some missing
    index[slots - 1] = 255;
    std::vector<int> values;
    for (int p = 0; p < planes[v]; ++p)
      for (uint32_t i = 0; i < slots; ++i) values.push_back(int((index[i] >> (2 * p)) & 3));
    std::vector<uint8_t> expected;
    for (uint32_t i = 0; i < slots; ++i) {
      // Planes past the fourth hold the bits above 8 of the 255 mark: none here.
      const uint32_t stored = planes[v] >= 4 ? index[i] : index[i] & ((1u << (2 * planes[v])) - 1);
      expected.push_back(stored < uint32_t(counts[v]) ? uint8_t(stored) : 255);
    }
    std::vector<uint8_t> found(slots);
    korvane::AlleleBytesFromPackedPlanes(Pack(values, 0).data(), 0, slots, uint32_t(planes[v]),
                                         counts[v], found.data());
    EXPECT_EQ(found, expected) << planes[v] << " planes";
    if (planes[v] == 1) {
      std::vector<uint8_t> codes(samples);
      korvane::GenotypeCodesFromPackedPlane(Pack(values, 0).data(), 0, samples, counts[v],
                                            codes.data());
      EXPECT_EQ(codes, Codes(expected));
    }
    if (planes[v] == 5) {
      values[4 * slots] = 1;
      korvane::AlleleBytesFromPackedPlanes(Pack(values, 0).data(), 0, slots, 5, counts[v],
                                           found.data());
      EXPECT_EQ(found[0], 255);
    }
  }
}

// Bits packed eight to a byte from bit firstBit on, the bits before it set (junk).
std::vector<uint8_t> PackBits(const std::vector<uint8_t> &bits, uint64_t firstBit) {
  std::vector<uint8_t> packed((firstBit + bits.size() + 7) / 8 + 1, 0xff);
  for (uint64_t i = 0; i < bits.size(); ++i) {
    uint8_t &byte = packed[(firstBit + i) / 8];
    const unsigned bit = (firstBit + i) % 8;
    byte = uint8_t((byte & ~(1u << bit)) | unsigned(bits[i]) << bit);
  }
  return packed;
}

TEST(PackedPlanes, PhaseFlagsFromEveryBitOffset) {
  std::mt19937 random(5);
  for (uint32_t count : {0u, 1u, 3u, 7u, 8u, 9u, 17u, 64u, 101u}) {
    std::vector<uint8_t> bits(count);
    for (uint8_t &b : bits) b = uint8_t(random() & 1);
    for (uint64_t firstBit = 0; firstBit < 17; ++firstBit) {
      const std::vector<uint8_t> packed = PackBits(bits, firstBit);
      std::vector<uint8_t> found(count + 1, 77);
      korvane::PhaseFlagsFromPackedBits(packed.data(), firstBit, count, found.data());
      EXPECT_EQ(std::vector<uint8_t>(found.begin(), found.end() - 1), bits)
          << count << " flags from bit " << firstBit;
      EXPECT_EQ(found.back(), 77) << "wrote past its flags";
    }
  }
}

// One-plane variants start anywhere within a byte; odd starts exercise the lead-in.
TEST(PackedPlanes, OnePlaneAllelesFromEverySlotOffset) {
  std::mt19937 random(3);
  for (uint32_t slots : {1u, 2u, 3u, 5u, 8u, 13u}) {
    std::vector<int> values(slots);
    for (int &v : values) v = int(random() % 4);
    for (int alleles : {1, 2, 3, 4, 9}) {
      const std::vector<uint8_t> expected = AlleleBytes(values.data(), slots, 1, alleles);
      for (uint64_t firstSlot = 0; firstSlot < 8; ++firstSlot) {
        const std::vector<uint8_t> packed = Pack(values, firstSlot);
        std::vector<uint8_t> found(slots + 1, 77);
        korvane::AlleleBytesFromPackedPlanes(packed.data(), firstSlot, slots, 1, alleles,
                                             found.data());
        EXPECT_EQ(std::vector<uint8_t>(found.begin(), found.end() - 1), expected)
            << slots << " slots, " << alleles << " alleles, from " << firstSlot;
        EXPECT_EQ(found.back(), 77) << "wrote past its slots";
      }
    }
  }
}

// A phased block as the import stores it (planes of allele indices, a missing
// allele 3 in every plane, one phase bit per sample) reads back, variant by variant
// at the offsets the block puts them, to the allele indices and flags it was made of.
TEST(PackedPlanes, PhasedBlockReadsBackItsCallsAndFlags) {
  std::mt19937 random(17);
  const int alleleCounts[] = {2, 1, 3, 4, 2, 5, 9, 2, 17};
  const uint32_t variants = sizeof alleleCounts / sizeof alleleCounts[0];
  for (uint32_t samples : {1u, 2u, 3u, 5u, 8u, 13u}) {
    const uint32_t slots = 2 * samples;
    std::vector<std::vector<int>> calls(variants);
    std::vector<int> planeValues;
    std::vector<uint8_t> phaseBits;
    for (uint32_t v = 0; v < variants; ++v) {
      calls[v].resize(slots);
      for (int &a : calls[v]) a = random() % 5 == 0 ? -1 : int(random() % alleleCounts[v]);
      const uint32_t planes = korvane::PlanesFor(alleleCounts[v]);
      std::vector<uint8_t> bytes(size_t(planes) * slots);
      const std::vector<int> asGiven(samples, 1);  // every call keeps its order
      korvane::PlaneBytesFromCalls(calls[v].data(), asGiven.data(), samples, planes, bytes.data());
      planeValues.insert(planeValues.end(), bytes.begin(), bytes.end());
      for (uint32_t s = 0; s < samples; ++s) phaseBits.push_back(uint8_t(random() & 1));
    }
    const std::vector<uint8_t> packedPlanes = Pack(planeValues, 0);
    const std::vector<uint8_t> packedFlags = PackBits(phaseBits, 0);
    uint64_t slot = 0;
    for (uint32_t v = 0; v < variants; ++v) {
      const uint32_t planes = korvane::PlanesFor(alleleCounts[v]);
      std::vector<uint8_t> alleles(slots), flags(samples);
      korvane::AlleleBytesFromPackedPlanes(packedPlanes.data(), slot, slots, planes,
                                           alleleCounts[v], alleles.data());
      korvane::PhaseFlagsFromPackedBits(packedFlags.data(), uint64_t(v) * samples, samples,
                                        flags.data());
      std::vector<uint8_t> expected(slots);
      for (uint32_t i = 0; i < slots; ++i)
        expected[i] = calls[v][i] < 0 ? 255 : uint8_t(calls[v][i]);
      EXPECT_EQ(alleles, expected) << samples << " samples, variant " << v;
      EXPECT_EQ(flags, std::vector<uint8_t>(phaseBits.begin() + v * samples,
                                            phaseBits.begin() + (v + 1) * samples))
          << samples << " samples, variant " << v;
      slot += uint64_t(planes) * slots;
    }
  }
}

}  // namespace
