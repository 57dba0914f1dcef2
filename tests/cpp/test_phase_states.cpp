#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "read/phase_states.h"

using korvane::PhaseBits;

// The walk over the heterozygous calls of a biallelic variant against the plain
// per-sample form: both track shapes (every call phased, or a second array), sample
// counts around the sixteen-code steps, no to every call heterozygous.
TEST(PhaseStates, HeterozygousWalkEqualsThePlainForm) {
  std::mt19937 random(7);
  for (uint32_t n : {1u, 15u, 16u, 17u, 40u, 1000u}) {
    for (uint32_t hetShare : {0u, 1u, 5u, 10u}) {
      for (bool withSecond : {false, true}) {
        std::vector<uint8_t> codes(n);
        size_t hets = 0;
        for (uint8_t &c : codes) {
          c = random() % 10 < hetShare ? 1 : std::vector<uint8_t>{0, 2, 3}[random() % 3];
          hets += c == 1;
        }
        std::vector<uint8_t> first(hets / 8 + 1), second(hets / 8 + 1);
        for (uint8_t &b : first) b = uint8_t(random());
        for (uint8_t &b : second) b = uint8_t(random());
        EXPECT_EQ(korvane::CountCode1(codes.data(), n), hets) << n << " samples";
        PhaseBits bits{first.data(), hets, nullptr, 0};
        if (withSecond) {
          for (size_t j = 1; j <= hets; ++j) bits.phasedCount += first[j / 8] >> (j % 8) & 1;
          if (bits.phasedCount == 0) continue;  // such a track is damage
          bits.second = second.data();
        }
        std::vector<uint8_t> walked(n, 0), plain(n, 0xAA);
        korvane::PhaseStatesOfCode1(codes.data(), n, bits, walked.data());
        korvane::PhaseStatesPlain([&](uint32_t s) -> uint32_t { return codes[s] == 1; }, n, bits,
                                  plain.data());
        EXPECT_EQ(walked, plain) << n << " samples, " << hets << " hets, second " << withSecond;
      }
    }
  }
}
