// Dosages rebuilt from the container's first genotype plane and its stored units,
// read a run of variants at a time through readers over in-memory nodes: every
// buffer size, down to one variant a run, gives the dosages of the stored values.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "container/stored_dosages.h"
#include "host/failure.h"
#include "packed_node.h"

namespace {

// Handed to the reader as the value to write for a missing dosage; real ones lie between 0 and 2,
// so it cannot be mistaken for one.
constexpr double kMissing = -1;

// Random variants of one or two planes (a filler plane), hardcalls with missing
// slots, and dosages on some samples of some variants, 0xFFFF among them.
struct Fixture {
  uint32_t samples;
  std::vector<int32_t> planes, counts;
  // Slots of 2 bits, carrier flags of 1 bit, and units as bytes, two to a dosage.
  PackedNode planeNode{{}, 2}, carrierNode{{}, 1}, unitNode{{}, 8};
  std::vector<std::vector<double>> expected;  // per variant, per sample

  // Builds the nodes and the expected dosages side by side: a sample starts with the sum of its
  // two slots, and a stored dosage then replaces it. The seed makes a fixture repeatable.
  Fixture(uint32_t n, uint32_t variants, unsigned seed) : samples(n) {
    std::mt19937 random(seed);
    for (uint32_t v = 0; v < variants; ++v) {
      planes.push_back(random() % 5 == 0 ? 2 : 1);
      std::vector<double> dosages(n);
      std::vector<unsigned> slots(2 * n);
      for (uint32_t s = 0; s < n; ++s) {
        const unsigned a = random() % 7 == 0 ? 3 : random() % 2, b = random() % 2;
        slots[2 * s] = a;
        slots[2 * s + 1] = b;
        dosages[s] = a == 3 ? kMissing : a + b;
      }
      // A filler plane repeats the slots of the first. The reader has to step over it to find the
      // next variant.
      for (int32_t p = 0; p < planes.back(); ++p)
        planeNode.values.insert(planeNode.values.end(), slots.begin(), slots.end());
      const int share = int(random() % 3);  // none, some or nearly all carry a dosage
      int32_t count = 0;
      std::vector<unsigned> carriers(n);
      for (uint32_t s = 0; s < n; ++s) {
        // For share 1 the bound is 1, so about one sample in four carries a dosage; for share 2 it
        // is 4, which random() % 4 stays below, so none is skipped.
        if (share == 0 || int(random() % 4) >= 3 * share - 2) continue;
        // 16384 units are one allele copy, so 0 to 32768 covers dosages 0 to 2, and 0xFFFF marks a
        // missing one. 24576 units are 1.5.
        const unsigned units = random() % 9 == 0 ? 0xFFFF : random() % 32769;
        carriers[s] = 1;
        // Low byte first: 24576 is 0x6000 and is stored as 0x00, 0x60.
        unitNode.values.push_back(units & 0xFF);
        unitNode.values.push_back(units >> 8);
        dosages[s] = units == 0xFFFF ? kMissing : units / 16384.0;
        ++count;
      }
      // A variant without dosages has no flags in the node, so where a variant's flags start
      // depends on how many earlier variants have a count above 0.
      if (count > 0) carrierNode.values.insert(carrierNode.values.end(), carriers.begin(), carriers.end());
      counts.push_back(count);
      expected.push_back(dosages);
    }
  }

  // An empty `picked` reads all samples. The result holds one column per wanted variant, in the
  // order asked for, with a row for each sample read.
  std::vector<double> Read(const std::vector<int32_t> &variants, const std::vector<int32_t> &picked,
                           size_t bufferBytes) const {
    korvane::StoredDosagesRequest request;
    request.sampleCount = samples;
    request.planes = planes.data();
    request.dosageCounts = counts.data();
    request.storedVariants = planes.size();
    request.variants = variants.data();
    request.variantCount = variants.size();
    request.samples = picked.empty() ? nullptr : picked.data();
    request.selectedCount = picked.empty() ? samples : uint32_t(picked.size());
    request.bufferBytes = bufferBytes;
    std::vector<double> out(request.selectedCount * variants.size());
    korvane::ReadStoredDosages(
        request, [&](uint64_t start, uint64_t count, uint8_t *bytes) { planeNode.Read(start, count, bytes); },
        [&](uint64_t start, uint64_t count, uint8_t *bytes) { carrierNode.Read(start, count, bytes); },
        [&](uint64_t start, uint64_t count, uint8_t *bytes) { unitNode.Read(start, count, bytes); },
        kMissing, out.data());
    return out;
  }
};

}  // namespace

TEST(StoredDosages, EveryBufferSizeAndSelectionReadsTheStoredDosages) {
  // Odd sample counts put variants' planes and carrier flags mid-byte.
  for (const uint32_t n : {1u, 13u, 64u, 301u}) {
    const Fixture fixture(n, 40, n);
    std::vector<int32_t> inOrder(40), picked;
    for (int32_t v = 0; v < 40; ++v) inOrder[size_t(v)] = v;
    // Stretches of neighbours (3 to 6, 20 and 21, 38 and 39) mixed with steps backward and variant
    // 39 twice, so runs have to be broken and begun again.
    std::vector<int32_t> shuffled = {39, 3, 4, 5, 6, 0, 20, 21, 38, 39, 2};
    // Every third sample from the last one down, so the picked order is the reverse of the stored
    // one: 12, 9, 6, 3, 0 for 13 samples.
    for (int32_t s = int32_t(n) - 1; s >= 0; s -= 3) picked.push_back(s);
    // A plane takes 4 * n bits, or n / 2 bytes, so the second size has room for about one plane
    // and the third for six; 1 byte is less than a plane except with one sample.
    for (const size_t bufferBytes : {size_t(1), size_t(n / 2 + 5), size_t(3 * n), size_t(1) << 20})
      for (const std::vector<int32_t> *variants : {&inOrder, &shuffled})
        for (const bool select : {false, true}) {
          const std::vector<double> got =
              fixture.Read(*variants, select ? picked : std::vector<int32_t>(), bufferBytes);
          const size_t rows = select ? picked.size() : n;
          for (size_t j = 0; j < variants->size(); ++j)
            for (size_t r = 0; r < rows; ++r) {
              const size_t s = select ? size_t(picked[r]) : r;
              // Exact comparison is right here: a whole number divided by 16384, a power of two,
              // has no rounding error in a double.
              ASSERT_EQ(got[j * rows + r], fixture.expected[size_t((*variants)[j])][s])
                  << "n " << n << " buffer " << bufferBytes << " variant " << (*variants)[j]
                  << " sample " << s;
            }
        }
  }
}

TEST(StoredDosagesDamage, CarriersThatDisagreeWithTheCountAreDamage) {
  Fixture fixture(10, 6, 5);
  // Works on a copy and changes the counts alone, so the nodes still hold what the original counts
  // describe.
  const auto withCounts = [&](const std::vector<int32_t> &counts) {
    Fixture changed = fixture;
    changed.counts = counts;
    return changed;
  };
  // Finds the first variant that stores dosages. The loop has no bound, so a new seed or size must
  // still give at least one.
  int32_t withDosage = 0;
  while (fixture.counts[size_t(withDosage)] == 0) ++withDosage;
  std::vector<int32_t> more = fixture.counts, beyond = fixture.counts, negative = fixture.counts;
  more[size_t(withDosage)] += 1;   // one carrier short
  beyond[0] = 11;                  // more than the samples
  negative[0] = -1;
  std::vector<int32_t> all = {0, 1, 2, 3, 4, 5};
  for (const std::vector<int32_t> *counts : {&more, &beyond, &negative}) {
    Fixture changed = withCounts(*counts);
    // 64 more bytes are 32 more units, enough for the raised counts. The failure must then come
    // from comparing carriers with the count, not from running off the end of the units.
    changed.unitNode.values.resize(changed.unitNode.values.size() + 64);  // room to read on
    try {
      changed.Read(all, {}, 1 << 20);
      ADD_FAILURE() << "read as data";
    } catch (const korvane::Failure &failure) {
      EXPECT_EQ(failure.kind(), korvane::FailureKind::kDamagedSource);
      // The three kinds of wrong count end in the same message, including the negative one and the
      // one above the 10 samples.
      EXPECT_STREQ(failure.what(),
                   "The container's dosage carriers of a variant do not match its dosage count.");
    }
  }
}
