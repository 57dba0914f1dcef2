#pragma once

// A container node of 1-, 2- or 8-bit values held in memory, read packed (least
// significant bits first) as the container library reads it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

struct PackedNode {
  std::vector<unsigned> values;
  unsigned bits;
  mutable uint64_t largestRead = 0;  // in values
  void Read(uint64_t start, uint64_t count, uint8_t *out) const {
    ASSERT_LE(start + count, values.size()) << "read past the node";
    largestRead = std::max(largestRead, count);
    const unsigned perByte = 8 / bits;
    std::fill(out, out + (count + perByte - 1) / perByte, 0);
    for (uint64_t i = 0; i < count; ++i)
      out[i / perByte] |= uint8_t(values[start + i] << (bits * (i % perByte)));
  }
};
