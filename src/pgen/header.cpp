#include <algorithm>

#include "pgen/pgen_writer.h"

namespace korvane {

static void AppendLittleEndian(std::vector<uint8_t> &out, uint64_t value, unsigned bytes) {
  for (unsigned i = 0; i < bytes; ++i) out.push_back(uint8_t(value >> (8 * i)));
}

void BuildPgenHeader(const PgenWriter &writer, std::vector<uint8_t> &out) {
  out.push_back(0x6C);
  out.push_back(0x1B);
  out.push_back(0x10);  // storage mode: variable-width records, index in the header
  AppendLittleEndian(out, writer.variantCount, 4);
  AppendLittleEndian(out, writer.sampleCount, 4);
  // Bits 0-1: record-length width - 1; bit 2: 8-bit record types; bits 6-7 = 01:
  // no reference-flag array. No allele-count array is stored.
  const bool eightBitTypes = writer.phased || writer.dosage;
  out.push_back(uint8_t((writer.recLenBytes - 1) | (eightBitTypes ? 4 : 0) | 0x40));
  for (uint64_t offset : writer.blockOffsets) AppendLittleEndian(out, offset, 8);

  const uint64_t variantCount = writer.variantCount;
  const unsigned lenBytes = writer.recLenBytes;
  for (uint64_t start = 0; start < variantCount; start += kVariantsPerBlock) {
    const uint64_t count = std::min<uint64_t>(kVariantsPerBlock, variantCount - start);
    const uint8_t *types = writer.recordTypes.data() + start;
    if (eightBitTypes) {
      out.insert(out.end(), types, types + count);
    } else {
      // Two 4-bit types per byte, the earlier variant in the low nibble.
      for (uint64_t j = 0; j < count; j += 2) {
        uint8_t packed = types[j] & 0x0F;
        if (j + 1 < count) packed = uint8_t(packed | (types[j + 1] << 4));
        out.push_back(packed);
      }
    }
    const uint8_t *lens = writer.recordLens.data() + start * lenBytes;
    out.insert(out.end(), lens, lens + count * lenBytes);
  }
}

}  // namespace korvane
