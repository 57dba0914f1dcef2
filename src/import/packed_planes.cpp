#include "import/packed_planes.h"

#include <cstring>

namespace korvane {

namespace {

constexpr uint8_t kMissingByte = 255;
constexpr uint8_t kMissingCode = 3;

// Indices a variant may hold: below its count, or below 255 when the count is out
// of range (the writer refuses such a variant itself).
uint32_t AlleleLimit(int alleleCount) {
  return alleleCount >= 1 && alleleCount <= 255 ? uint32_t(alleleCount) : 255u;
}

uint8_t CallCode(unsigned slots, uint32_t limit) {
  const uint32_t a = slots & 3, b = (slots >> 2) & 3;
  return a >= limit || b >= limit ? kMissingCode : uint8_t(a + b);
}

// The codes of both calls of a packed byte (low nibble first), for each limit that
// changes them (values reach 3 at most, so limits from 4 on act alike).
struct CallCodeTables {
  uint8_t pairs[5][256][2];
  CallCodeTables() {
    for (uint32_t limit = 0; limit <= 4; ++limit)
      for (unsigned byte = 0; byte < 256; ++byte) {
        pairs[limit][byte][0] = CallCode(byte & 15, limit);
        pairs[limit][byte][1] = CallCode(byte >> 4, limit);
      }
  }
};

inline uint32_t SlotValue(const uint8_t *packed, uint64_t slot) {
  return (packed[slot >> 2] >> ((slot & 3) * 2)) & 3;
}

}  // namespace

void GenotypeCodesFromPackedPlane(const uint8_t *packed, uint64_t firstSlot, uint32_t callCount,
                                  int alleleCount, uint8_t *out) {
  static const CallCodeTables tables;
  const uint32_t limit = AlleleLimit(alleleCount);
  const uint8_t(*pairs)[2] = tables.pairs[limit < 4 ? limit : 4];
  const uint8_t *at = packed + (firstSlot >> 2);
  uint32_t s = 0;
  if (callCount > 0 && (firstSlot & 3) != 0) {  // the first call is a high nibble
    out[s++] = pairs[*at++][1];
  }
  for (; callCount - s >= 2; s += 2, ++at) std::memcpy(out + s, pairs[*at], 2);
  if (s < callCount) out[s] = pairs[*at][0];
}

void AlleleBytesFromPackedPlanes(const uint8_t *packed, uint64_t firstSlot, uint32_t slotCount,
                                 uint32_t planeCount, int alleleCount, uint8_t *out) {
  const uint32_t limit = AlleleLimit(alleleCount);
  for (uint32_t i = 0; i < slotCount; ++i) {
    uint32_t index = 0;
    for (uint32_t p = 0; p < planeCount; ++p) {
      const uint32_t bits = SlotValue(packed, firstSlot + uint64_t(p) * slotCount + i);
      // Indices stay below 255, so from the fifth plane on any set bit means missing.
      index |= p < 4 ? bits << (2 * p) : uint32_t(bits != 0) << 8;
    }
    out[i] = index < limit ? uint8_t(index) : kMissingByte;
  }
}

}  // namespace korvane
