#include <cstring>
#include <stdexcept>

#include "pgen/pgen_writer.h"

namespace korvane {

PgenWriter::~PgenWriter() {
  if (file != nullptr) {
    std::fclose(file);
    file = nullptr;
  }
}

// The header region is reserved from this block instead of an allocation of
// headerSize bytes.
const char *const kBrokenFileMessage =
    "The PGEN file is incomplete after a failed write; only abandoning the writer is possible.";

static const uint8_t kZeroBlock[65536] = {0};

void OpenPgenWriter(PgenWriter &writer, const char *path, uint32_t sampleCount,
                    uint32_t variantCount, bool phased, uint32_t maxAlleles) {
  writer.fileName = path;
  writer.sampleCount = sampleCount;
  writer.variantCount = variantCount;
  writer.phased = phased;
  if (sampleCount == 0) throw std::runtime_error("No sample.");
  if (variantCount == 0) throw std::runtime_error("No variant.");

  const PgenLayout layout = ComputePgenLayout(sampleCount, variantCount, phased, maxAlleles);
  writer.maxAlleles = layout.maxAlleles;
  writer.sampleIndexBytes = layout.sampleIndexBytes;
  writer.maxRecordLen = layout.maxRecordLen;
  writer.recLenBytes = layout.recLenBytes;
  writer.headerSize = layout.headerSize;

  // Index storage gets its final size now so that appending never reallocates.
  writer.recordTypes.reserve(variantCount);
  writer.recordLens.reserve(uint64_t(variantCount) * writer.recLenBytes);
  writer.blockOffsets.reserve(layout.blockCount);
  writer.genoCodes.assign(sampleCount, 0);
  writer.hetFlags.assign(sampleCount, 0);
  writer.phasedFlags.assign(sampleCount, 0);
  writer.phaseBits.assign(sampleCount, 0);

  writer.file = std::fopen(path, "wb");
  if (writer.file == nullptr)
    throw std::runtime_error(std::string("Fail to create '") + path + "'.");

  for (uint64_t left = writer.headerSize; left > 0;) {
    const size_t piece = left < sizeof(kZeroBlock) ? size_t(left) : sizeof(kZeroBlock);
    if (std::fwrite(kZeroBlock, 1, piece, writer.file) != piece)
      throw std::runtime_error("Fail to write the PGEN file.");
    left -= piece;
  }
  writer.fileOffset = writer.headerSize;
}

void FinishPgenWriter(PgenWriter &writer) {
  if (writer.file == nullptr) throw std::runtime_error("The PGEN writer has been closed.");
  // After a failed record write the body no longer matches the index: a header
  // written over it would make a corrupt file look valid.
  if (writer.writeFailed)
    throw std::runtime_error(kBrokenFileMessage);
  if (writer.variantsWritten != writer.variantCount)
    throw std::runtime_error("Fewer variants than expected.");
  if (std::fseek(writer.file, 0, SEEK_SET) != 0)
    throw std::runtime_error("Fail to seek in the PGEN file.");

  std::vector<uint8_t> header;
  header.reserve(writer.headerSize);
  BuildPgenHeader(writer, header);
  if (header.size() != writer.headerSize)
    throw std::runtime_error("Internal error: header size mismatch.");
  if (std::fwrite(header.data(), 1, header.size(), writer.file) != header.size())
    throw std::runtime_error("Fail to write the PGEN file.");

  const int closeResult = std::fclose(writer.file);
  writer.file = nullptr;
  if (closeResult != 0) throw std::runtime_error("Fail to close the PGEN file.");
}

void AbandonPgenWriter(PgenWriter &writer) {
  if (writer.file != nullptr) {
    std::fclose(writer.file);
    writer.file = nullptr;
  }
  std::remove(writer.fileName.c_str());
}

}  // namespace korvane
