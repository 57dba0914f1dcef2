#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <unistd.h>

#include "host/failure.h"
#include "pgen/pgen_writer.h"

namespace korvane {

PgenWriter::~PgenWriter() {
  if (file != nullptr) {
    std::fclose(file);
    file = nullptr;
  }
}

const char *const kBrokenFileMessage =
    "The PGEN file is incomplete after a failed write; only abandoning the writer is possible.";

// The header region is reserved from this block instead of an allocation of
// headerSize bytes.
static const uint8_t kZeroBlock[65536] = {0};

int lastWriterErrno = 0;

// Keeps the system's reason for a failed file operation before anything else
// (closing the stream while unwinding) can change errno.
[[noreturn]] static void ThrowFileError(const char *message) {
  lastWriterErrno = errno;
  throw Failure(FailureKind::kFileSystem, message, lastWriterErrno);
}

// Abandoning deletes this name, so it must not depend on a later change of the
// working directory.
static std::string AbsolutePath(const char *path) {
  if (path[0] == '/' || path[0] == 0) return path;
  std::vector<char> dir(4096);
  while (getcwd(dir.data(), dir.size()) == nullptr) {
    if (errno != ERANGE) return path;
    dir.resize(dir.size() * 2);
  }
  return std::string(dir.data()) + "/" + path;
}

// Records are mostly a few kB: through the default buffer of one page, each write costs
// the kernel as much as the copy does, and writes of many pages halve that. A buffer of
// a few dozen records still meets a full disk while the blocks are written, not only
// at the close.
size_t StreamBufferBytes(uint64_t maxRecordLen) {
  constexpr uint64_t kLeast = 32768, kMost = 1 << 20;
  const uint64_t bytes = 16 * maxRecordLen;
  return size_t(bytes < kLeast ? kLeast : bytes > kMost ? kMost : bytes);
}

void OpenPgenWriter(PgenWriter &writer, const char *path, uint32_t sampleCount,
                    uint32_t variantCount, bool phased, uint32_t maxAlleles) {
  writer.fileName = AbsolutePath(path);
  writer.sampleCount = sampleCount;
  writer.variantCount = variantCount;
  writer.phased = phased;
  if (sampleCount == 0) throw Failure(FailureKind::kInput, "No sample.");
  if (variantCount == 0) throw Failure(FailureKind::kInput, "No variant.");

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
  writer.streamBuffer.resize(StreamBufferBytes(writer.maxRecordLen));

  writer.file = std::fopen(path, "wb");
  if (writer.file == nullptr) {
    lastWriterErrno = errno;  // before the message's allocation
    throw Failure(FailureKind::kFileSystem, std::string("Fail to create '") + path + "'.",
                  lastWriterErrno);
  }
  std::setvbuf(writer.file, writer.streamBuffer.data(), _IOFBF, writer.streamBuffer.size());

  for (uint64_t left = writer.headerSize; left > 0;) {
    const size_t piece = left < sizeof(kZeroBlock) ? size_t(left) : sizeof(kZeroBlock);
    if (std::fwrite(kZeroBlock, 1, piece, writer.file) != piece)
      ThrowFileError("Fail to write the PGEN file.");
    left -= piece;
  }
  // fflush hands the reserved region to the kernel (not yet to the disk), so that a
  // write the system refuses fails here rather than with the first record.
  if (std::fflush(writer.file) != 0) ThrowFileError("Fail to write the PGEN file.");
  writer.fileOffset = writer.headerSize;
}

void FinishPgenWriter(PgenWriter &writer) {
  if (writer.file == nullptr)
    throw Failure(FailureKind::kInput, "The PGEN writer has been closed.");
  // After a failed record write the body no longer matches the index: a header
  // written over it would make a corrupt file look valid.
  if (writer.writeFailed) throw Failure(FailureKind::kFileSystem, kBrokenFileMessage);
  if (writer.variantsWritten != writer.variantCount)
    throw Failure(FailureKind::kInput, "Fewer variants than expected.");
  if (std::fseek(writer.file, 0, SEEK_SET) != 0) ThrowFileError("Fail to seek in the PGEN file.");

  std::vector<uint8_t> header;
  header.reserve(writer.headerSize);
  BuildPgenHeader(writer, header);
  if (header.size() != writer.headerSize)
    throw std::runtime_error("Internal error: header size mismatch.");
  if (std::fwrite(header.data(), 1, header.size(), writer.file) != header.size())
    ThrowFileError("Fail to write the PGEN file.");

  const int closeResult = std::fclose(writer.file);
  writer.file = nullptr;
  if (closeResult != 0) ThrowFileError("Fail to close the PGEN file.");
}

void AbandonPgenWriter(PgenWriter &writer) {
  if (writer.file != nullptr) {
    std::fclose(writer.file);
    writer.file = nullptr;
  }
  std::remove(writer.fileName.c_str());
}

}  // namespace korvane
