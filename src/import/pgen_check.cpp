/*
 * Compares a PGEN file's header, variant index and size with the counts its caller expects,
 * without reading the variant records themselves. CheckPgenStructure reads the file front to back:
 * the fixed header, the block offsets, then the index of each block, whose record types go through
 * CheckRecordType. The record lengths summed there are finally laid out from the block offsets and
 * must end where the file ends. The first problem ends the check and comes back as a phrase meant
 * to follow the file's name; an empty string means none was found.
 */
#include "import/pgen_check.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "pgen/pgen_format.h"

namespace korvane {

namespace {

constexpr uint64_t kFixedHeaderBytes = 12;

// Starts at the highest byte, so each shift makes room for the next lower one: the bytes 0x10 0x27
// at width 2 give 0x2710, 10000.
uint64_t LoadLittleEndian(const uint8_t *bytes, int width) {
  uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = value << 8 | bytes[i];
  return value;
}

// A format may use fewer than three values, since snprintf ignores the surplus, but each one it
// uses must be read as unsigned long long. Text beyond 255 characters is cut.
std::string Phrase(const char *format, unsigned long long a, unsigned long long b = 0,
                   unsigned long long c = 0) {
  char text[256];
  std::snprintf(text, sizeof text, format, a, b, c);
  return text;
}

// Closes the file on every early return; unique_ptr does not call it for the null of a failed
// fopen.
struct FileCloser {
  void operator()(std::FILE *file) const { std::fclose(file); }
};

}  // namespace

namespace {

// What is wrong with the record of 0-based variant `v`, of type `type` and
// `length` bytes, or an empty string.
std::string CheckRecordType(uint64_t v, unsigned type, uint64_t length, uint64_t sampleCount,
                            const int32_t *alleleCounts) {
  // The low three bits choose how the record is stored; bit 3, tested separately below, marks a
  // multiallelic track.
  const unsigned form = type & 7;
  if (form == 5)
    return Phrase("is damaged: variant %llu has the reserved record type %llu", v + 1, type);
  if ((form == 2 || form == 3) && v == 0)
    return Phrase("is damaged: its first variant is stored relative to a previous one (record "
                  "type %llu)", type);
  // A null alleleCounts skips this test alone.
  if ((type & 8) != 0 && alleleCounts != nullptr && alleleCounts[v] < 3)
    return Phrase("is damaged: variant %llu has a multiallelic track but %llu alleles", v + 1,
                  static_cast<unsigned long long>(alleleCounts[v] < 0 ? 0 : alleleCounts[v]));
  // A plain 2-bit array and nothing after it.
  if (type == 0 && length != (sampleCount + 3) / 4)
    return Phrase("is damaged: the record of variant %llu takes %llu bytes, but a 2-bit array of "
                  "its samples takes %llu",
                  v + 1, length, (sampleCount + 3) / 4);
  return "";
}

}  // namespace

std::string CheckPgenStructure(const std::string &path, uint64_t variantCount,
                               uint64_t sampleCount, const int32_t *alleleCounts) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) return "cannot be opened for reading";
  if (fseeko(file.get(), 0, SEEK_END) != 0) return "cannot be read to its end";
  const uint64_t fileSize = static_cast<uint64_t>(ftello(file.get()));
  std::rewind(file.get());

  uint8_t header[kFixedHeaderBytes];
  const size_t got = std::fread(header, 1, sizeof header, file.get());
  // Tested before the length, so a short file of another kind is reported as not a PGEN file
  // rather than as truncated.
  if (got >= 2 && (header[0] != 0x6C || header[1] != 0x1B))
    return "is not a PGEN file: it does not start with the bytes 0x6c 0x1b";
  if (got < sizeof header)
    return Phrase("is truncated: it has %llu bytes, fewer than the 12 of a PGEN header", fileSize);
  // 0x10 and 0x11: variable-width records with their index in the header.
  if (header[2] != 0x10 && header[2] != 0x11)
    return Phrase("has storage mode 0x%02llx; only variable-width PGEN files (0x10, 0x11) are read",
                  header[2]);
  const uint64_t storedVariants = LoadLittleEndian(header + 3, 4);
  const uint64_t storedSamples = LoadLittleEndian(header + 7, 4);
  // Must pass before the index is walked: storedVariants bounds the loops below, and their variant
  // numbers index alleleCounts.
  if (storedVariants != variantCount)
    return Phrase("has %llu variants in its header, but the .pvar file lists %llu", storedVariants,
                  variantCount);
  if (storedSamples != sampleCount)
    return Phrase("has %llu samples in its header, but the .psam file lists %llu", storedSamples,
                  sampleCount);

  const unsigned control = header[11];
  const unsigned widthCode = control & 0x0F;
  if (widthCode > 7) return Phrase("has an unknown control byte 0x%02llx", control);
  // Width code 6, for example, means 3-byte record lengths and 8-bit record types.
  const int lengthBytes = static_cast<int>(widthCode & 3) + 1;
  const bool wideTypes = widthCode >= 4;  // 8-bit record types, else 4-bit
  // Allele counts stored in the index have a layout of their own: such a file
  // gets the checks above only.
  if ((control >> 4 & 3) != 0) return "";
  const bool nonrefFlags = (control >> 6) == 3;  // one bit per variant after the lengths

  const uint64_t blockCount = (storedVariants + kVariantsPerBlock - 1) / kVariantsPerBlock;
  const uint64_t offsetsEnd = kFixedHeaderBytes + 8 * blockCount;
  // Comes before the vectors are sized, so their memory is bounded by the size of the file.
  if (fileSize < offsetsEnd)
    return Phrase("is truncated: its header needs %llu bytes, the file has %llu", offsetsEnd,
                  fileSize);
  std::vector<uint64_t> blockOffsets(blockCount);
  std::vector<uint8_t> bytes(8 * blockCount);
  if (std::fread(bytes.data(), 1, bytes.size(), file.get()) != bytes.size())
    return "cannot be read";
  for (uint64_t b = 0; b < blockCount; ++b) blockOffsets[b] = LoadLittleEndian(&bytes[8 * b], 8);

  // The index of one block: record types, record lengths, maybe reference flags.
  uint64_t indexEnd = offsetsEnd;
  std::vector<uint64_t> blockBytes(blockCount);
  for (uint64_t b = 0; b < blockCount; ++b) {
    const uint64_t k =
        std::min<uint64_t>(kVariantsPerBlock, storedVariants - b * kVariantsPerBlock);
    // Two 4-bit types share a byte and an odd count leaves half a byte over: 5 variants with
    // 2-byte lengths and flags take 3 + 10 + 1 = 14 bytes.
    const uint64_t typeBytes = wideTypes ? k : (k + 1) / 2;
    const uint64_t flagBytes = nonrefFlags ? (k + 7) / 8 : 0;
    const uint64_t blockIndexBytes = typeBytes + k * lengthBytes + flagBytes;
    if (fileSize < indexEnd + blockIndexBytes)
      return Phrase("is truncated: its variant index needs more than the %llu bytes of the file",
                    fileSize);
    bytes.resize(blockIndexBytes);
    if (std::fread(bytes.data(), 1, bytes.size(), file.get()) != bytes.size())
      return "cannot be read";
    uint64_t sum = 0;
    for (uint64_t v = 0; v < k; ++v) {
      const uint64_t length = LoadLittleEndian(&bytes[typeBytes + v * lengthBytes], lengthBytes);
      // With 4-bit types the even variant has the low half of the byte: variant 3 of a block is
      // the high half of byte 1.
      const unsigned type = wideTypes ? bytes[v] : (bytes[v / 2] >> (4 * (v % 2))) & 0x0F;
      std::string problem =
          CheckRecordType(b * kVariantsPerBlock + v, type, length, storedSamples, alleleCounts);
      if (!problem.empty()) return problem;
      sum += length;
    }
    blockBytes[b] = sum;
    indexEnd += blockIndexBytes;
  }

  uint64_t recordsEnd = indexEnd;
  for (uint64_t b = 0; b < blockCount; ++b) {
    // Only an overlap is refused; a gap before a block passes. The first block is held against the
    // end of the index, each later one against the end of the block before it.
    if (blockOffsets[b] < recordsEnd)
      return Phrase("is damaged: block %llu of its variant index starts at byte %llu, inside the "
                    "data before it (which ends at byte %llu)",
                    b + 1, blockOffsets[b], recordsEnd);
    recordsEnd = blockOffsets[b] + blockBytes[b];
  }
  // The last block must end exactly at the end of the file, so missing and surplus bytes are both
  // reported. Without variants the file must end right after the header.
  if (recordsEnd != fileSize)
    return Phrase(recordsEnd > fileSize
                      ? "is truncated: its variant index adds up to %llu bytes, the file has %llu"
                      : "is damaged: its variant index adds up to %llu bytes, the file has %llu",
                  recordsEnd, fileSize);
  return "";
}

}  // namespace korvane
