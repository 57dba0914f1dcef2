/*
 * Turns the first bytes of a genotype file into a PgenIndex: one record type per variant and the
 * byte at which each record starts. A .bed body has records of equal size, so its starts are
 * computed; for storage mode 0x10 they come from the stored index, which is read block by block.
 * That index is walked twice, first to collect types and lengths, then to turn the lengths into
 * absolute starts. Any mismatch ends in Refuse(), which throws, so a returned index has passed
 * every check. PgenReader later relies on these starts when it reads records.
 */
#include "read/pgen_header.h"

#include <algorithm>
#include <cstdio>

#include "host/failure.h"
#include "read/source_file.h"

namespace korvane {

namespace {

constexpr uint64_t kFixedHeaderBytes = 12;

// Goes from the last byte down, so the first ends up lowest: 0x34 0x12 with width 2 gives 0x1234.
// Width may be at most 8.
uint64_t LoadLittleEndian(const uint8_t *bytes, int width) {
  uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = value << 8 | bytes[i];
  return value;
}

// The path is joined on outside the format, so a percent sign in a file name is harmless. Formats
// may use up to three conversions, all of unsigned long long size; a phrase past 319 characters is
// cut.
[[noreturn]] void Refuse(const std::string &path, const char *format, unsigned long long a = 0,
                         unsigned long long b = 0, unsigned long long c = 0) {
  char phrase[320];
  std::snprintf(phrase, sizeof phrase, format, a, b, c);
  throw Failure(FailureKind::kDamagedSource, "'" + path + "' " + phrase + ".");
}

// The checks one record type allows before its record is read.
void CheckRecordType(const std::string &path, uint64_t v, unsigned type, uint64_t length,
                     uint64_t sampleCount, const int32_t *alleleCounts) {
  const unsigned form = type & 7;
  // The decoders have no case for form 5, so it is refused when the file is opened.
  if (form == 5) Refuse(path, "is damaged: variant %llu has the reserved record type %llu", v + 1, type);
  // Variant 0 also satisfies the block-start test below, so this more specific message has to come
  // first.
  if ((form == 2 || form == 3) && v == 0)
    Refuse(path, "is damaged: its first variant is stored relative to a previous one (record "
                 "type %llu)", type);
  // The search for a base record never goes back past a block start, so a relative record there
  // could not be decoded.
  if ((form == 2 || form == 3) && v % kPgenVariantsPerBlock == 0)
    Refuse(path, "is damaged: variant %llu starts a block of the index but is stored relative to "
                 "a previous one (record type %llu)", v + 1, type);
  // Without a table of allele counts this cannot be checked here. A negative count is reported as
  // 0.
  if ((type & kMultiallelicTrackBit) != 0 && alleleCounts != nullptr && alleleCounts[v] < 3)
    Refuse(path, "is damaged: variant %llu has a multiallelic track but %llu alleles", v + 1,
           static_cast<unsigned long long>(alleleCounts[v] < 0 ? 0 : alleleCounts[v]));
  // A type of exactly 0 means a bare 2-bit array with no further tracks, so its length is known:
  // 10 samples take (10 + 3) / 4 = 3 bytes.
  if (type == 0 && length != (sampleCount + 3) / 4)
    Refuse(path, "is damaged: the record of variant %llu takes %llu bytes, but a 2-bit array of "
                 "its samples takes %llu", v + 1, length, (sampleCount + 3) / 4);
  if (length == 0 && sampleCount > 0)
    Refuse(path, "is damaged: the record of variant %llu is empty", v + 1);
}

// The caller must have set the path and both counts. With 5 samples and 10 variants a record takes
// 2 bytes and the file must hold 3 + 2 * 10 = 23; the loop's extra last entry is that same size.
void ReadBedIndex(const SourceFile &file, PgenIndex &index) {
  const std::string &path = index.path;
  const uint64_t recordBytes = (uint64_t(index.sampleCount) + 3) / 4;
  const uint64_t expected = 3 + recordBytes * index.variantCount;
  if (file.Size() != expected)
    Refuse(path, "holds %llu bytes, not the %llu of a PLINK 1 .bed of %llu samples", file.Size(),
           expected, index.sampleCount);
  index.recordTypes.assign(index.variantCount, 0);
  index.recordStarts.resize(size_t(index.variantCount) + 1);
  for (uint64_t v = 0; v <= index.variantCount; ++v) index.recordStarts[v] = 3 + v * recordBytes;
}

}  // namespace

PgenIndex ReadPgenIndex(const std::string &path, uint64_t variantCount, uint64_t sampleCount,
                        const int32_t *alleleCounts, bool plink1) {
  PgenIndex index;
  index.path = path;
  SourceFile file(path);
  const uint64_t fileSize = file.Size();

  uint8_t header[kFixedHeaderBytes] = {0};
  const uint64_t got = std::min<uint64_t>(fileSize, sizeof header);
  file.ReadAt(0, got, header);
  // A file shorter than two bytes passes this test and is refused further down.
  if (got >= 2 && (header[0] != 0x6C || header[1] != 0x1B))
    Refuse(path, "is not a PGEN file: it does not start with the bytes 0x6c 0x1b");
  // A third byte of 0x01 selects the .bed path even when the caller did not ask for it. A .bed
  // stores no counts, so those of the tables are taken and the file size is what tests them.
  if (plink1 || (got >= 3 && header[2] == 0x01)) {
    if (got < 3 || header[2] != 0x01)
      Refuse(path, "is not a PLINK 1 .bed file in variant-major order (its third byte is not 0x01)");
    index.storageMode = 0x01;
    index.variantCount = static_cast<uint32_t>(variantCount);
    index.sampleCount = static_cast<uint32_t>(sampleCount);
    ReadBedIndex(file, index);
    return index;
  }
  if (got < sizeof header)
    Refuse(path, "is truncated: it has %llu bytes, fewer than the 12 of a PGEN header", fileSize);
  // Refuse() does not return, so no case falls through and only 0x10 leaves the switch.
  switch (header[2]) {
    case 0x10: break;
    case 0x02: Refuse(path, "has storage mode 0x02 (fixed-width 2-bit records), which is not read");
    case 0x03:
    case 0x04:
      Refuse(path, "has storage mode 0x%02llx (fixed-width dosage records), which is not read",
             header[2]);
    case 0x11:
    case 0x20:
      Refuse(path, "has storage mode 0x%02llx (its variant index in a separate file), which is not "
                   "read", header[2]);
    default:
      Refuse(path, "has storage mode 0x%02llx; only variable-width PGEN files (0x10) are read",
             header[2]);
  }
  const uint64_t storedVariants = LoadLittleEndian(header + 3, 4);
  const uint64_t storedSamples = LoadLittleEndian(header + 7, 4);
  // Compared as 64-bit values, so once both counts match, the casts to 32 bits below lose nothing.
  if (storedVariants != variantCount)
    Refuse(path, "has %llu variants in its header, but the .pvar file lists %llu", storedVariants,
           variantCount);
  if (storedSamples != sampleCount)
    Refuse(path, "has %llu samples in its header, but the .psam file lists %llu", storedSamples,
           sampleCount);
  index.storageMode = 0x10;
  index.variantCount = static_cast<uint32_t>(storedVariants);
  index.sampleCount = static_cast<uint32_t>(storedSamples);

  const unsigned control = header[11];
  // Codes 0 to 3 mean 4-bit types and 4 to 7 mean 8-bit types, each with lengths of 1 to 4 bytes:
  // code 5 gives 2-byte lengths and 8-bit types.
  const unsigned widthCode = control & 0x0F;
  if (widthCode > 7) Refuse(path, "has an unknown control byte 0x%02llx", control);
  const int lengthBytes = static_cast<int>(widthCode & 3) + 1;
  const bool wideTypes = widthCode >= 4;  // 8-bit record types, else 4-bit
  if ((control >> 4 & 3) != 0)
    Refuse(path, "stores allele counts in its variant index (control byte 0x%02llx), which is not "
                 "read", control);
  const bool nonrefFlags = (control >> 6) == 3;  // one bit per variant after the lengths

  // Rounded up: 65537 variants make 2 blocks, whose offsets end at byte 28. No variants make no
  // block, and the file must then end at byte 12.
  const uint64_t blockCount = (storedVariants + kPgenVariantsPerBlock - 1) / kPgenVariantsPerBlock;
  const uint64_t offsetsEnd = kFixedHeaderBytes + 8 * blockCount;
  if (fileSize < offsetsEnd)
    Refuse(path, "is truncated: its header needs %llu bytes, the file has %llu", offsetsEnd,
           fileSize);
  std::vector<uint8_t> bytes(8 * blockCount);
  file.ReadAt(kFixedHeaderBytes, bytes.size(), bytes.data());
  std::vector<uint64_t> blockOffsets(blockCount);
  for (uint64_t b = 0; b < blockCount; ++b) blockOffsets[b] = LoadLittleEndian(&bytes[8 * b], 8);

  index.recordTypes.resize(storedVariants);
  index.recordStarts.resize(storedVariants + 1);
  uint64_t indexEnd = offsetsEnd;
  for (uint64_t b = 0; b < blockCount; ++b) {
    const uint64_t first = b * kPgenVariantsPerBlock;
    const uint64_t k = std::min<uint64_t>(kPgenVariantsPerBlock, storedVariants - first);
    // Two 4-bit types share a byte, so 5 variants take 3 bytes.
    const uint64_t typeBytes = wideTypes ? k : (k + 1) / 2;
    const uint64_t flagBytes = nonrefFlags ? (k + 7) / 8 : 0;
    const uint64_t blockIndexBytes = typeBytes + k * lengthBytes + flagBytes;
    // Tested before the buffer is resized and read, so neither goes beyond what the file can hold.
    if (fileSize < indexEnd + blockIndexBytes)
      Refuse(path, "is truncated: its variant index needs more than the %llu bytes of the file",
             fileSize);
    bytes.resize(blockIndexBytes);
    file.ReadAt(indexEnd, blockIndexBytes, bytes.data());
    if (!wideTypes && k % 2 == 1 && (bytes[typeBytes - 1] >> 4) != 0)
      Refuse(path, "is damaged: the unused half of the last record-type byte of block %llu is not "
                   "zero", b + 1);
    // For k = 10 the flags take 2 bytes, and the last one shifted right by 2 must leave nothing.
    if (nonrefFlags && k % 8 != 0 && (bytes[typeBytes + k * lengthBytes + flagBytes - 1] >> (k % 8)) != 0)
      Refuse(path, "is damaged: the padding bits of the reference flags of block %llu are not zero",
             b + 1);
    for (uint64_t j = 0; j < k; ++j) {
      const uint64_t v = first + j;
      const uint64_t length = LoadLittleEndian(&bytes[typeBytes + j * lengthBytes], lengthBytes);
      // The even variant of a pair sits in the low half of the byte: j = 3 reads the high half of
      // byte 1.
      const unsigned type = wideTypes ? bytes[j] : (bytes[j / 2] >> (4 * (j % 2))) & 0x0F;
      CheckRecordType(path, v, type, length, storedSamples, alleleCounts);
      index.recordTypes[v] = static_cast<uint8_t>(type);
      index.typeBitsPresent |= static_cast<uint8_t>(type);
      index.recordStarts[v] = length;  // turned into a start below
    }
    indexEnd += blockIndexBytes;
  }
  // Records follow the index, block after block, without gaps or overlaps.
  uint64_t recordsEnd = indexEnd;
  // A second pass is needed because the first record follows the index of the last block. If the
  // index ends at 100, lengths 3, 5 and 4 give starts 100, 103 and 108, and an end of 112.
  for (uint64_t b = 0; b < blockCount; ++b) {
    if (blockOffsets[b] != recordsEnd)
      Refuse(path, b == 0 ? "is damaged: block %llu of its variant index starts at byte %llu, but "
                            "the index ends at byte %llu"
                          : "is damaged: block %llu of its variant index starts at byte %llu, but "
                            "the data before it ends at byte %llu",
             b + 1, blockOffsets[b], recordsEnd);
    const uint64_t first = b * kPgenVariantsPerBlock;
    const uint64_t last = std::min<uint64_t>(first + kPgenVariantsPerBlock, storedVariants);
    for (uint64_t v = first; v < last; ++v) {
      // The length must be taken out before the start overwrites it in the same slot.
      const uint64_t length = index.recordStarts[v];
      index.recordStarts[v] = recordsEnd;
      recordsEnd += length;
    }
  }
  if (recordsEnd != fileSize)
    Refuse(path, recordsEnd > fileSize
                     ? "is truncated: its variant index adds up to %llu bytes, the file has %llu"
                     : "is damaged: its variant index adds up to %llu bytes, the file has %llu",
           recordsEnd, fileSize);
  // This closing entry lets RecordLength() subtract neighbouring starts for the last variant too.
  index.recordStarts[storedVariants] = fileSize;
  return index;
}

}  // namespace korvane
