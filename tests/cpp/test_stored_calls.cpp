// Calls rebuilt from packed planes, read a piece at a time through a reader over an
// in-memory node, agree with the rebuild from one value per slot for every buffer
// size down to the smallest, where variants are split into ranges of samples.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "container/plane_layout.h"
#include "container/stored_calls.h"
#include "packed_node.h"

namespace {

// The smallest int32, which no allele index or sum of two can equal. It also sorts before the real
// indices, which matters for unphased calls.
constexpr int32_t NA = std::numeric_limits<int32_t>::min();

// Variants lie one after another in both nodes. A plane is 2 * samples values of 2 bits, and a
// variant takes as many planes as `planes` says; the flags are one bit per sample and variant.
struct Fixture {
  uint32_t samples;
  std::vector<int32_t> alleleCounts, planes;
  PackedNode planeNode{{}, 2}, flagNode{{}, 1};
};

// Random calls of the given allele counts, with missing alleles and random flags;
// the last variant gets a filler plane, as the import pads an odd end.
Fixture MakeFixture(uint32_t samples, std::vector<int32_t> alleleCounts, std::mt19937 &random) {
  Fixture f{samples, alleleCounts, {}};
  for (size_t v = 0; v < alleleCounts.size(); ++v) {
    uint32_t planes = korvane::PlanesFor(alleleCounts[v]) + (v + 1 == alleleCounts.size());
    std::vector<int> alleles(2 * samples);
    // About one slot in nine is missing; the others hold an index below the variant's allele
    // count.
    for (int &a : alleles) a = random() % 9 == 0 ? NA : int(random() % uint32_t(alleleCounts[v]));
    // Planes from the fifth on hold 0 for a present allele, 3 for a missing one.
    std::vector<int> values;
    // Plane p holds bits 2p and 2p + 1 of the index, low bits first: allele 8 is 0 in plane 0 and
    // 2 in plane 1. A missing allele is 3 in each plane of the variant.
    for (uint32_t p = 0; p < planes; ++p)
      for (int a : alleles) values.push_back(a == NA ? 3 : p < 4 ? (a >> (2 * p)) & 3 : 0);
    f.planeNode.values.insert(f.planeNode.values.end(), values.begin(), values.end());
    f.planes.push_back(int32_t(planes));
    for (uint32_t s = 0; s < samples; ++s) f.flagNode.values.push_back(random() % 2);
  }
  return f;
}

// The expected result, one value per slot.
void Expected(const Fixture &f, const std::vector<int32_t> &variants,
              const std::vector<int32_t> &samples, bool dosage, bool phased,
              std::vector<int32_t> &calls, std::vector<int32_t> &phase) {
  const uint64_t slots = 2 * uint64_t(f.samples);
  // Running sum of the plane counts: planes {1, 2, 1} give starts {0, 1, 3, 4}, so with 13 samples
  // variant 2 begins at value 3 * 26 = 78.
  std::vector<uint64_t> start(f.planes.size() + 1, 0);
  for (size_t v = 0; v < f.planes.size(); ++v) start[v + 1] = start[v] + uint64_t(f.planes[v]);
  for (int32_t v : variants) {
    std::vector<int> values(f.planeNode.values.begin() + int64_t(start[v] * slots),
                            f.planeNode.values.begin() + int64_t(start[v + 1] * slots));
    for (int32_t s : samples) {
      int two[2];
      korvane::AlleleIndicesFromPlanes(values.data(), f.samples, uint32_t(f.planes[v]),
                                       f.alleleCounts[v], &s, 1, two);
      const bool flag = phased && f.flagNode.values[uint64_t(v) * f.samples + uint64_t(s)] != 0;
      if (phased) phase.push_back(flag);
      if (dosage) {
        // One missing allele makes the whole sum missing; adding NA as a number would give a wrong
        // value.
        calls.push_back(two[0] == NA || two[1] == NA ? NA : two[0] + two[1]);
        continue;
      }
      // Without a phase flag the order of the two alleles means nothing, so the smaller comes
      // first: (1, 0) becomes (0, 1), and (1, NA) becomes (NA, 1). A flagged call keeps its stored
      // order.
      if (!flag && two[0] > two[1]) std::swap(two[0], two[1]);
      calls.insert(calls.end(), two, two + 2);
    }
  }
}

struct Selection {
  const char *name;
  std::vector<int32_t> variants;
  std::vector<int32_t> samples;  // empty: all
};

// Reads one selection with one buffer size and compares it with Expected. Besides the values it
// checks that nothing is written past either result and that no single read of the planes outgrows
// the buffer.
void Check(Fixture &f, const Selection &selection, bool dosage, bool phased, size_t bufferBytes) {
  std::vector<int32_t> all(f.samples);
  for (uint32_t s = 0; s < f.samples; ++s) all[s] = int32_t(s);
  const std::vector<int32_t> &samples = selection.samples.empty() ? all : selection.samples;
  std::vector<int32_t> expectedCalls, expectedPhase;
  // A dosage read gives no phase, even when a flag reader is passed, so none is expected.
  Expected(f, selection.variants, samples, dosage, phased && !dosage, expectedCalls, expectedPhase);

  korvane::StoredCallsRequest request;
  request.sampleCount = f.samples;
  request.planes = f.planes.data();
  request.alleleCounts = f.alleleCounts.data();
  request.storedVariants = f.planes.size();
  request.variants = selection.variants.data();
  request.variantCount = selection.variants.size();
  // Null selects all samples, but selectedCount must still give their number.
  request.samples = selection.samples.empty() ? nullptr : selection.samples.data();
  request.selectedCount = uint32_t(samples.size());
  request.dosage = dosage;
  request.bufferBytes = bufferBytes;
  // The extra element holds 77 as a guard behind the last value. It also keeps the vectors from
  // being empty when nothing is selected.
  std::vector<int32_t> calls(expectedCalls.size() + 1, 77), phase(expectedPhase.size() + 1, 77);
  // The fixture is shared by many checks, so the mark left by an earlier, larger buffer has to go.
  f.planeNode.largestRead = 0;
  // Left empty when no phase is wanted.
  korvane::PackedReader flags;
  if (phased)
    flags = [&f](uint64_t start, uint64_t count, uint8_t *out) { f.flagNode.Read(start, count, out); };
  korvane::ReadStoredCalls(
      request, [&f](uint64_t start, uint64_t count, uint8_t *out) { f.planeNode.Read(start, count, out); },
      flags, calls.data(), phase.data());
  const std::string label = std::string(selection.name) + ", buffer " + std::to_string(bufferBytes) +
                            (dosage ? ", dosage" : "") + (phased ? ", phased" : "");
  EXPECT_EQ(std::vector<int32_t>(calls.begin(), calls.end() - 1), expectedCalls) << label;
  EXPECT_EQ(calls.back(), 77) << label << ": wrote past the calls";
  if (phased && !dosage) {
    EXPECT_EQ(std::vector<int32_t>(phase.begin(), phase.end() - 1), expectedPhase) << label;
  }
  // In a dosage read the guard is the vector's only element, so this also shows that phase is left
  // untouched.
  EXPECT_EQ(phase.back(), 77) << label << ": wrote past the phase";
  const int32_t maxPlanes = *std::max_element(f.planes.begin(), f.planes.end());
  // largestRead counts 2-bit values, four to a byte: a buffer of 16 bytes allows 64. A buffer with
  // fewer bytes than the largest plane count is held to that count instead, so 1 byte with three
  // planes allows 12.
  EXPECT_LE(f.planeNode.largestRead, 4 * std::max(bufferBytes, size_t(maxPlanes))) << label;
}

TEST(StoredCalls, EverySelectionAgreesWithTheRebuildFromValues) {
  std::mt19937 random(17);
  // 13 samples (planes end inside a byte), biallelic and multiallelic variants of
  // one to three planes (the last with a filler plane).
  Fixture f = MakeFixture(13, {2, 2, 3, 9, 2, 1, 2, 5, 2, 2}, random);
  const Selection selections[] = {
      {"all", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {}},
      {"middle run", {3, 4, 5, 6}, {}},
      {"reversed and repeated", {9, 8, 2, 2, 0, 3, 4, 4}, {}},
      {"samples in any order", {0, 1, 2, 3, 7, 8, 9}, {12, 0, 5, 6, 1}},
      {"one sample", {1, 3, 2}, {7}},
      {"forward with gaps and repeats", {0, 2, 2, 5, 9}, {4, 9, 3}},
      {"no variant", {}, {}},
  };
  // A plane of 13 samples is 26 values, or 6.5 bytes. Buffers of 1 and 3 bytes cannot hold one
  // plane, 7 just holds one, 16 holds two, and 1 MiB holds the whole node.
  for (const Selection &selection : selections)
    for (size_t bufferBytes : {1, 3, 7, 16, 1 << 20})
      for (bool phased : {false, true}) Check(f, selection, false, phased, bufferBytes);
  // Copies of allele 1 from biallelic variants, with the filler plane of the last.
  const Selection biallelic[] = {{"biallelic", {0, 1, 4, 5, 6, 8, 9}, {}},
                                 {"biallelic subset", {9, 0, 0}, {3, 2, 11}}};
  // The flag reader is passed here on purpose, to show that dosage ignores it. Variant 5 has a
  // single allele, so its sums are 0 or NA.
  for (const Selection &selection : biallelic)
    for (size_t bufferBytes : {1, 5, 1 << 20}) Check(f, selection, true, true, bufferBytes);
}

TEST(StoredCalls, ManyPlanesOfOneSample) {
  std::mt19937 random(5);
  // A plane is just two values, half a byte, so variants can start inside a byte. Index 254 needs
  // 8 bits, so one sample of the first variant takes at least four planes, more than a buffer of 1
  // byte holds.
  Fixture f = MakeFixture(1, {255, 2, 40}, random);
  for (size_t bufferBytes : {1, 64, 1 << 20})
    for (bool phased : {false, true}) Check(f, {"one sample", {0, 1, 2, 0}, {}}, false, phased, bufferBytes);
}

// Two reads, each placing its variants in their columns of one result (as the
// containers of split jobs fill one result), give the result of one read.
TEST(StoredCalls, ReadsPlacedInColumnsFillOneResult) {
  std::mt19937 random(29);
  Fixture f = MakeFixture(13, {2, 3, 2, 9, 2, 2}, random);
  const std::vector<int32_t> variants = {5, 0, 3, 3, 1, 4, 2};
  const std::vector<int32_t> samples = {12, 0, 7};
  const uint32_t selected = uint32_t(samples.size());
  for (bool dosage : {false, true}) {
    const uint64_t width = dosage ? 1 : 2;
    const size_t size = variants.size() * selected;
    // The split result starts as 77 throughout, so a column that neither read fills differs from
    // the single read.
    std::vector<int32_t> oneCalls(size * width), onePhase(size), calls(size * width, 77),
        phase(size, 77);
    auto read = [&](const std::vector<int32_t> &wanted, const std::vector<int32_t> *columns,
                    int32_t *intoCalls, int32_t *intoPhase) {
      korvane::StoredCallsRequest request;
      request.sampleCount = f.samples;
      request.planes = f.planes.data();
      request.alleleCounts = f.alleleCounts.data();
      request.storedVariants = f.planes.size();
      request.variants = wanted.data();
      request.variantCount = wanted.size();
      request.samples = samples.data();
      request.selectedCount = selected;
      request.dosage = dosage;
      request.bufferBytes = 3;
      // Null puts the j-th wanted variant in column j; otherwise columns[j] says where it goes. A
      // column is `selected` calls, of one value for dosage and two for allele indices.
      request.columns = columns ? columns->data() : nullptr;
      korvane::ReadStoredCalls(
          request,
          [&f](uint64_t start, uint64_t count, uint8_t *out) { f.planeNode.Read(start, count, out); },
          [&f](uint64_t start, uint64_t count, uint8_t *out) { f.flagNode.Read(start, count, out); },
          intoCalls, intoPhase);
    };
    read(variants, nullptr, oneCalls.data(), onePhase.data());
    std::vector<int32_t> first, firstColumns, second, secondColumns;
    // Places 1 and 4 go to the second read and the other five to the first, so both leave gaps for
    // the other to fill. The first read gets variants 5, 3, 3, 4, 2 for columns 0, 2, 3, 5, 6.
    for (size_t j = 0; j < variants.size(); ++j) {
      (j % 3 == 1 ? second : first).push_back(variants[j]);
      (j % 3 == 1 ? secondColumns : firstColumns).push_back(int32_t(j));
    }
    read(first, &firstColumns, calls.data(), phase.data());
    read(second, &secondColumns, calls.data(), phase.data());
    EXPECT_EQ(calls, oneCalls) << (dosage ? "dosage" : "allele indices");
    // A dosage read leaves phase alone, so the two vectors would still hold their different
    // starting values, 0 and 77.
    if (!dosage) {
      EXPECT_EQ(phase, onePhase);
    }
  }
}

}  // namespace
