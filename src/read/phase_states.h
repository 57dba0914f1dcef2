// Phase states of one variant from the two bit arrays of its phase track, one state
// per file sample: 0 unphased (or not heterozygous), 1 phased as stored (low allele
// first), 2 phased high allele first. Plain C++.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvane {

// The track's bits as read: `first` holds hets + 1 bits, bit 0 saying whether
// `second` follows; bit j (from 1) belongs to the j-th heterozygous call. Without
// `second` every heterozygous call is phased and its bit of `first` gives its
// order; with it, bit j of `first` marks the call phased and the phased calls take
// the bits of `second` in turn. `phasedCount` is the number of bits of `second`.
struct PhaseBits {
  const uint8_t *first;
  size_t hets;
  const uint8_t *second;  // null where every heterozygous call is phased
  size_t phasedCount;
};

// The number of calls of code 1 (heterozygous in a biallelic variant).
size_t CountCode1(const uint8_t *codes, uint32_t sampleCount);

// Biallelic variants, whose heterozygous calls are those of code 1. `state` must
// be all zero on entry; only the heterozygous calls' states are written.
void PhaseStatesOfCode1(const uint8_t *codes, uint32_t sampleCount, const PhaseBits &bits,
                        uint8_t *state);

// The plain form for any variant: a call is heterozygous where `isHet(sample)`;
// every state is written.
template <class IsHet>
void PhaseStatesPlain(IsHet &&isHet, uint32_t sampleCount, const PhaseBits &bits, uint8_t *state) {
  const auto bit = [](const uint8_t *array, size_t j) -> uint32_t { return array[j / 8] >> (j % 8) & 1; };
  // The loops are free of branches on the calls, which are as good as random; j
  // and k stay within the arrays (after the last call they are read, unused).
  size_t j = 1, k = 0;
  for (uint32_t s = 0; s < sampleCount; ++s) {
    const uint32_t het = isHet(s);
    const uint32_t isPhased = bits.second == nullptr ? het : het & bit(bits.first, j < bits.hets ? j : bits.hets);
    const uint32_t order = bits.second == nullptr ? bit(bits.first, j < bits.hets ? j : bits.hets)
                                                  : bit(bits.second, k < bits.phasedCount ? k : bits.phasedCount - 1);
    state[s] = static_cast<uint8_t>(isPhased * (1 + order));
    j += het;
    k += isPhased;
  }
}

}  // namespace korvane
