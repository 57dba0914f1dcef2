// PGEN difflist: a sparse, ascending list of sample indices with optional 2-bit values.
#include "pgen/pgen_writer.h"

namespace korvane {

namespace {

// Entries per difflist group; each group's first index is stored whole in its header.
constexpr uint32_t kDifflistGroupSize = 64;

// Seven bits per byte, least significant first; bit 7 marks a following byte.
void AppendVarint(std::vector<uint8_t> &out, uint32_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<uint8_t>(value));
}

// Two bits per value, four values per byte, the last byte zero-padded.
void AppendPackedValues(std::vector<uint8_t> &out, const uint8_t *values, uint32_t count) {
  uint8_t pending = 0;
  for (uint32_t k = 0; k < count; ++k) {
    pending |= static_cast<uint8_t>((values[k] & 3u) << (2 * (k & 3)));
    if ((k & 3) == 3) {
      out.push_back(pending);
      pending = 0;
    }
  }
  if (count & 3) out.push_back(pending);
}

}  // namespace

void AppendDifflist(std::vector<uint8_t> &out, const uint32_t *ids, const uint8_t *values,
                    uint32_t count, uint32_t width) {
  AppendVarint(out, count);
  if (count == 0) return;
  const uint32_t groupCount = (count + kDifflistGroupSize - 1) / kDifflistGroupSize;

  for (uint32_t g = 0; g < groupCount; ++g) {
    const uint32_t first = ids[g * kDifflistGroupSize];
    for (uint32_t b = 0; b < width; ++b) out.push_back(static_cast<uint8_t>(first >> (8 * b)));
  }

  // One extra-length byte per group but the last, known only once its deltas are written.
  const size_t extraLengthPos = out.size();
  out.resize(out.size() + groupCount - 1, 0);

  if (values != nullptr) AppendPackedValues(out, values, count);

  for (uint32_t g = 0; g < groupCount; ++g) {
    const size_t deltaStart = out.size();
    const uint32_t begin = g * kDifflistGroupSize;
    const uint32_t end = count - begin > kDifflistGroupSize ? begin + kDifflistGroupSize : count;
    for (uint32_t k = begin + 1; k < end; ++k) AppendVarint(out, ids[k] - ids[k - 1]);
    if (g + 1 < groupCount)
      out[extraLengthPos + g] =
          static_cast<uint8_t>(out.size() - deltaStart - (kDifflistGroupSize - 1));
  }
}

}  // namespace korvane
