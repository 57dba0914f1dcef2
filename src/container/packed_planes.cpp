#include "container/packed_planes.h"

#include "container/plane_layout.h"
#include "pgen/allele_codes.h"

#include <cstring>

namespace korvane {

namespace {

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

// The eight flags of a packed phase byte, lowest bit first.
struct FlagTable {
  uint8_t flags[256][8];
  FlagTable() {
    for (unsigned byte = 0; byte < 256; ++byte)
      for (unsigned bit = 0; bit < 8; ++bit) flags[byte][bit] = uint8_t((byte >> bit) & 1);
  }
};

// The four allele bytes of a packed byte of a one-plane variant, for each limit
// that changes them (as for CallCodeTables).
struct OnePlaneTables {
  uint8_t alleles[5][256][4];
  OnePlaneTables() {
    for (uint32_t limit = 0; limit <= 4; ++limit)
      for (unsigned byte = 0; byte < 256; ++byte)
        for (unsigned i = 0; i < 4; ++i) {
          const uint32_t value = (byte >> (2 * i)) & 3;
          alleles[limit][byte][i] = value < limit ? uint8_t(value) : kMissingByte;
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
  if (planeCount == 1) {  // four slots a packed byte through one table look-up
    static const OnePlaneTables tables;
    const uint8_t(*alleles)[4] = tables.alleles[limit < 4 ? limit : 4];
    uint32_t i = 0;
    for (; i < slotCount && ((firstSlot + i) & 3) != 0; ++i)
      out[i] = alleles[packed[(firstSlot + i) >> 2]][(firstSlot + i) & 3];
    const uint8_t *at = packed + ((firstSlot + i) >> 2);
    for (; slotCount - i >= 4; i += 4, ++at) std::memcpy(out + i, alleles[*at], 4);
    for (uint32_t k = 0; i < slotCount; ++i, ++k) out[i] = alleles[*at][k];
    return;
  }
  for (uint32_t i = 0; i < slotCount; ++i) {
    uint32_t index = 0;
    for (uint32_t p = 0; p < planeCount; ++p)
      index = WithPlaneValue(index, p, SlotValue(packed, firstSlot + uint64_t(p) * slotCount + i));
    out[i] = index < limit ? uint8_t(index) : kMissingByte;
  }
}

void PhaseFlagsFromPackedBits(const uint8_t *packed, uint64_t firstBit, uint32_t count,
                              uint8_t *out) {
  static const FlagTable table;
  uint32_t i = 0;
  for (; i < count && ((firstBit + i) & 7) != 0; ++i)
    out[i] = table.flags[packed[(firstBit + i) >> 3]][(firstBit + i) & 7];
  const uint8_t *at = packed + ((firstBit + i) >> 3);
  for (; count - i >= 8; i += 8, ++at) std::memcpy(out + i, table.flags[*at], 8);
  for (uint32_t k = 0; i < count; ++i, ++k) out[i] = table.flags[*at][k];
}

}  // namespace korvane
