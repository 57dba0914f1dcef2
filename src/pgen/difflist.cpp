// PGEN difflist: a sparse, ascending list of sample indices with optional 2-bit values.
// Written through a pointer into room reserved for the largest possible size, then
// trimmed to the bytes written.
#include "pgen/byte_lanes.h"
#include "pgen/track_encoders.h"

namespace korvane {

namespace {

constexpr size_t kMaxVarintBytes = 5;

// Seven bits per byte, least significant first; bit 7 marks a following byte.
uint8_t *PutVarint(uint8_t *out, uint32_t value) {
  while (value >= 0x80) {
    *out++ = static_cast<uint8_t>(value | 0x80);
    value >>= 7;
  }
  *out++ = static_cast<uint8_t>(value);
  return out;
}

}  // namespace

void AppendDifflist(std::vector<uint8_t> &out, const uint32_t *ids, const uint8_t *values,
                    uint32_t count, uint32_t width) {
  const uint32_t groupCount = (count + kDifflistGroupSize - 1) / kDifflistGroupSize;
  const size_t start = out.size();
  const size_t bound = kMaxVarintBytes + size_t(groupCount) * (width + 1) +
                       (values != nullptr ? (size_t(count) + 3) / 4 : 0) +
                       kMaxVarintBytes * size_t(count);
  out.resize(start + bound);  // zero-filled
  uint8_t *const begin = out.data() + start;
  uint8_t *p = PutVarint(begin, count);

  if (count != 0) {
    for (uint32_t g = 0; g < groupCount; ++g) {
      const uint32_t first = ids[g * kDifflistGroupSize];
      for (uint32_t b = 0; b < width; ++b) *p++ = static_cast<uint8_t>(first >> (8 * b));
    }

    // One extra-length byte per group but the last, known only once its deltas are written.
    uint8_t *const extraLength = p;
    p += groupCount - 1;

    if (values != nullptr) {
      lanes::PackTwoBitCodes(p, values, count);  // into the zero-filled room
      p += (count + 3) / 4;
    }

    for (uint32_t g = 0; g < groupCount; ++g) {
      const uint8_t *const deltaStart = p;
      const uint32_t first = g * kDifflistGroupSize;
      const uint32_t end = count - first > kDifflistGroupSize ? first + kDifflistGroupSize : count;
      for (uint32_t k = first + 1; k < end; ++k) p = PutVarint(p, ids[k] - ids[k - 1]);
      if (g + 1 < groupCount)
        extraLength[g] = static_cast<uint8_t>(p - deltaStart - (kDifflistGroupSize - 1));
    }
  }
  out.resize(start + size_t(p - begin));
}

}  // namespace korvane
