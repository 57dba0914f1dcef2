// Folding of per-allele dosages into allele-index slots, against a per-sample
// reference written from the rules: sample counts around the vector widths, every
// kind of missing dosage (including values a narrowing pack would wrap into 0..2),
// later alleles over every state of a call, and the signed shift between planes.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "import/allele_fold.h"

namespace {

using Slots = std::vector<int8_t>;

constexpr int64_t kSampleCounts[] = {0, 1, 3, 4, 7, 8, 15, 16, 17, 31, 33, 1000};
// Missing calls: pgenlibr's -9, R's NA, values just above 2, and values whose low
// 8 or 16 bits read 0, 1 or 2, which a truncating pack would take for a dosage.
constexpr int kMissingDosages[] = {-9, INT_MIN, 3, 7, -1, 255, 256, 258, 65536, 65537, INT_MAX};
// Bytes around the slots, which no fold may touch.
constexpr int kGuard = 32;
constexpr int8_t kGuardByte = 0x5A;

// One sample's call (a, b) after `copies` of alternate allele `allele`.
void ReferenceFold(int8_t &a, int8_t &b, int copies, int8_t allele) {
  if (copies == 0) return;
  if (copies == 1) {
    if (a == 0)
      a = allele;
    else if (a != -1 && b == 0)
      b = allele;
  } else if (copies == 2) {
    a = b = allele;
  } else {
    a = b = -1;
  }
}

// Dosages drawn at random from 0, 1, 2 and the missing values, missing about one in five.
std::vector<int> RandomDosages(int64_t sampleCount, std::mt19937 &random) {
  std::vector<int> dosage(sampleCount);
  std::uniform_int_distribution<int> pick(0, 14);
  constexpr int kMissingKinds = sizeof kMissingDosages / sizeof kMissingDosages[0];
  for (int &d : dosage) {
    const int k = pick(random);
    d = k < 12 ? k % 3 : kMissingDosages[(k + random()) % kMissingKinds];
  }
  return dosage;
}

// Slots for sampleCount samples between two guard regions; the slots start at kGuard.
Slots Guarded(const Slots &slots) {
  Slots buffer(slots.size() + 2 * kGuard, kGuardByte);
  std::copy(slots.begin(), slots.end(), buffer.begin() + kGuard);
  return buffer;
}

Slots Unguarded(const Slots &buffer) {
  for (int k = 0; k < kGuard; ++k) {
    EXPECT_EQ(buffer[k], kGuardByte) << "before the slots, byte " << k;
    EXPECT_EQ(buffer[buffer.size() - kGuard + k], kGuardByte) << "after the slots, byte " << k;
  }
  return Slots(buffer.begin() + kGuard, buffer.end() - kGuard);
}

}  // namespace

TEST(AlleleFold, FirstAlleleWritesEverySlotFromTheDosage) {
  std::mt19937 random(16);
  for (int64_t n : kSampleCounts) {
    const std::vector<int> dosage = RandomDosages(n, random);
    Slots expected(2 * n, 0);
    for (int64_t j = 0; j < n; ++j) ReferenceFold(expected[2 * j], expected[2 * j + 1], dosage[j], 1);
    // Stale slots of an earlier variant must not leak through.
    Slots buffer = Guarded(Slots(2 * n, 3));
    korvane::FoldFirstAllele(buffer.data() + kGuard, dosage.data(), n);
    EXPECT_EQ(Unguarded(buffer), expected) << n << " samples";
  }
}

TEST(AlleleFold, EveryDosageKindInEveryLane) {
  // Each value in turn at every position of a 41-sample run (the 32-, 16- and
  // 8-wide steps and the scalar tail), the others 0 or 2, so a value read into the
  // wrong lane shows.
  struct Case {
    int dosage;
    int8_t first, second;
  };
  std::vector<Case> cases = {{0, 0, 0}, {1, 1, 0}, {2, 1, 1}};
  for (int missing : kMissingDosages) cases.push_back({missing, -1, -1});
  constexpr int64_t n = 41;
  for (const Case &c : cases) {
    for (int background : {0, 2}) {
      for (int64_t at = 0; at < n; ++at) {
        std::vector<int> dosage(n, background);
        dosage[at] = c.dosage;
        Slots slots(2 * n, 9);
        korvane::FoldFirstAllele(slots.data(), dosage.data(), n);
        for (int64_t j = 0; j < n; ++j) {
          const int8_t first = j == at ? c.first : int8_t(background / 2);
          const int8_t second = j == at ? c.second : int8_t(background / 2);
          ASSERT_EQ(slots[2 * j], first) << "dosage " << c.dosage << " at " << at << ", sample " << j;
          ASSERT_EQ(slots[2 * j + 1], second) << "dosage " << c.dosage << " at " << at << ", sample " << j;
        }
      }
    }
  }
}

TEST(AlleleFold, LaterAlleleOverEveryStateOfACall) {
  // Calls as earlier alleles leave them: reference, one copy, one copy of each of two
  // alleles, two copies, missing.
  const std::pair<int8_t, int8_t> states[] = {{0, 0}, {1, 0}, {1, 2}, {2, 0}, {1, 1}, {2, 2}, {-1, -1}};
  std::mt19937 random(17);
  for (int64_t n : kSampleCounts) {
    for (int8_t allele : {int8_t(2), int8_t(3), int8_t(126)}) {
      const std::vector<int> dosage = RandomDosages(n, random);
      Slots before(2 * n);
      for (int64_t j = 0; j < n; ++j) {
        const auto &state = states[random() % (sizeof states / sizeof states[0])];
        before[2 * j] = state.first;
        before[2 * j + 1] = state.second;
      }
      Slots expected = before;
      for (int64_t j = 0; j < n; ++j)
        ReferenceFold(expected[2 * j], expected[2 * j + 1], dosage[j], allele);
      Slots buffer = Guarded(before);
      korvane::FoldLaterAllele(buffer.data() + kGuard, dosage.data(), n, allele);
      EXPECT_EQ(Unguarded(buffer), expected) << n << " samples, allele " << int(allele);
    }
  }
}

TEST(AlleleFold, LaterAlleleCases) {
  // Named cases of the rules, on a run of 20 equal samples (vector step and tail).
  struct Case {
    int8_t a, b;
    int dosage;
    int8_t allele;
    int8_t wantA, wantB;
  };
  const Case cases[] = {
      {0, 0, 1, 2, 2, 0},      // reference call gains one copy
      {1, 0, 1, 2, 1, 2},      // heterozygous becomes two different alternates
      {1, 0, 2, 2, 2, 2},      // two copies overwrite
      {1, 2, 1, 3, 1, 2},      // a third copy is dropped
      {1, 2, 0, 3, 1, 2},      // no copy, no change
      {-1, -1, 1, 2, -1, -1},  // missing stays missing under one copy
      {-1, -1, 0, 2, -1, -1},
      {-1, -1, 2, 2, 2, 2},    // two copies overwrite a missing call
      {1, 1, 2, 4, 4, 4},
      {1, 1, -9, 2, -1, -1},   // a missing dosage overrides the call
      {0, 0, INT_MIN, 2, -1, -1},
      {0, 0, 65537, 2, -1, -1},
  };
  constexpr int64_t n = 20;
  for (const Case &c : cases) {
    Slots slots(2 * n);
    for (int64_t j = 0; j < n; ++j) {
      slots[2 * j] = c.a;
      slots[2 * j + 1] = c.b;
    }
    const std::vector<int> dosage(n, c.dosage);
    korvane::FoldLaterAllele(slots.data(), dosage.data(), n, c.allele);
    for (int64_t j = 0; j < n; ++j) {
      ASSERT_EQ(slots[2 * j], c.wantA) << int(c.a) << "," << int(c.b) << " + " << c.dosage << " x " << int(c.allele);
      ASSERT_EQ(slots[2 * j + 1], c.wantB) << int(c.a) << "," << int(c.b) << " + " << c.dosage << " x " << int(c.allele);
    }
  }
}

TEST(AlleleFold, ShiftKeepsMissingAndTakesTheNextTwoBits) {
  for (int64_t count : {0, 1, 7, 8, 9, 16, 17, 255}) {
    Slots slots(count);
    for (int64_t i = 0; i < count; ++i) slots[i] = i % 5 == 4 ? -1 : int8_t(i % 127);
    Slots buffer = Guarded(slots);
    for (int shift = 1; shift <= 4; ++shift) {
      korvane::ShiftSlots(buffer.data() + kGuard, count);
      Slots expected(count);
      for (int64_t i = 0; i < count; ++i) expected[i] = slots[i] == -1 ? -1 : int8_t(slots[i] >> (2 * shift));
      EXPECT_EQ(Unguarded(buffer), expected) << count << " bytes, shift " << shift;
    }
  }
}
