/*
 * Serialises the variant index at the front of a .pgen: 12 fixed bytes, one file offset per block,
 * then block by block the record types, record lengths and optional reference flags.
 * BuildPgenHeader lends a writer's vectors to a PgenIndexLayout by pointer, and
 * BuildPgenIndexHeader appends the bytes from it. PgenIndexHeaderSize repeats the same arithmetic
 * without building anything, so a layout change has to be made in both.
 */
#include <algorithm>

#include "pgen/pgen_writer.h"

namespace korvane {

static void AppendLittleEndian(std::vector<uint8_t> &out, uint64_t value, unsigned bytes) {
  for (unsigned i = 0; i < bytes; ++i) out.push_back(uint8_t(value >> (8 * i)));
}

uint64_t PgenIndexHeaderSize(uint32_t variantCount, uint32_t recLenBytes, bool eightBitTypes,
                             unsigned nonrefMode) {
  // Widened to 64 bits because both the rounding up to whole blocks and the product with
  // recLenBytes can pass 32 bits.
  const uint64_t m = variantCount;
  // Three variants with 2-byte lengths, 4-bit types and mode 1 take 12 + 8 + 6 + 2 = 28 bytes.
  uint64_t size = 12 + 8 * ((m + kVariantsPerBlock - 1) / kVariantsPerBlock) + m * recLenBytes;
  for (uint64_t start = 0; start < m; start += kVariantsPerBlock) {
    const uint64_t count = std::min<uint64_t>(kVariantsPerBlock, m - start);
    size += eightBitTypes ? count : (count + 1) / 2;
    if (nonrefMode == 3) size += (count + 7) / 8;
  }
  return size;
}

void BuildPgenIndexHeader(const PgenIndexLayout &layout, std::vector<uint8_t> &out) {
  out.push_back(0x6C);
  out.push_back(0x1B);
  out.push_back(0x10);  // storage mode: variable-width records, index in the header
  AppendLittleEndian(out, layout.variantCount, 4);
  AppendLittleEndian(out, layout.sampleCount, 4);
  // Bits 0-1: record-length width - 1; bit 2: 8-bit record types; bits 4-5 = 0:
  // no allele-count array; bits 6-7: the reference-flag mode.
  out.push_back(uint8_t((layout.recLenBytes - 1) | (layout.eightBitTypes ? 4 : 0) |
                        (layout.nonrefMode << 6)));
  const uint64_t variantCount = layout.variantCount;
  const uint64_t blockCount = (variantCount + kVariantsPerBlock - 1) / kVariantsPerBlock;
  for (uint64_t b = 0; b < blockCount; ++b) AppendLittleEndian(out, layout.blockOffsets[b], 8);

  const unsigned lenBytes = layout.recLenBytes;
  for (uint64_t start = 0; start < variantCount; start += kVariantsPerBlock) {
    const uint64_t count = std::min<uint64_t>(kVariantsPerBlock, variantCount - start);
    const uint8_t *types = layout.types + start;
    if (layout.eightBitTypes) {
      out.insert(out.end(), types, types + count);
    } else {
      // Two 4-bit types per byte, the earlier variant in the low nibble.
      for (uint64_t j = 0; j < count; j += 2) {
        uint8_t packed = types[j] & 0x0F;
        // With an odd count the last byte keeps a zero high nibble.
        if (j + 1 < count) packed = uint8_t(packed | (types[j + 1] << 4));
        out.push_back(packed);
      }
    }
    const uint8_t *lens = layout.lens + start * lenBytes;
    out.insert(out.end(), lens, lens + count * lenBytes);
    if (layout.nonrefMode == 3) {
      // A block starts on a whole byte of the flags (65536 is a multiple of 8).
      const uint8_t *flags = layout.nonrefFlags + start / 8;
      out.insert(out.end(), flags, flags + (count + 7) / 8);
      // Clears the bits past the last variant, which the caller's array may have set: 10 variants
      // keep the low 2 bits of the second byte. A multiple of 8 is skipped, since its mask would
      // be 0 and wipe a full byte.
      if (count % 8 != 0) out.back() &= uint8_t((1u << (count % 8)) - 1);
    }
  }
}

void BuildPgenHeader(const PgenWriter &writer, std::vector<uint8_t> &out) {
  PgenIndexLayout layout;
  layout.variantCount = writer.variantCount;
  layout.sampleCount = writer.sampleCount;
  layout.recLenBytes = writer.recLenBytes;
  // Must match the condition in ComputePgenLayout, or the header would not fill its reserved
  // region exactly. Dosage types set bits 5 and 6, which a nibble cannot hold.
  layout.eightBitTypes = writer.phased || writer.dosage;
  layout.nonrefMode = 1;  // no reference-flag array
  layout.types = writer.recordTypes.data();
  layout.lens = writer.recordLens.data();
  layout.blockOffsets = writer.blockOffsets.data();
  BuildPgenIndexHeader(layout, out);
}

}  // namespace korvane
