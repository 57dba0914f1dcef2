/*
 * Opens a file once, records its size and serves reads of an exact length at given offsets. The
 * descriptor lives from the constructor to the destructor, and pread() leaves its file position
 * alone, so reads may come in any order. Failed system calls become a Failure with the path and
 * errno.
 */
#include "read/source_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/failure.h"

namespace korvane {

SourceFile::SourceFile(const std::string &path) : path_(path) {
  descriptor_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor_ < 0) {
    const int error = errno;
    throw Failure(FailureKind::kFileSystem,
                  "Cannot open '" + path + "' for reading: " + std::strerror(error) + ".", error);
  }
  struct stat status;
  if (::fstat(descriptor_, &status) != 0) {
    // errno is saved before close() can change it. The descriptor is closed here because a
    // destructor does not run for an object whose constructor throws.
    const int error = errno;
    ::close(descriptor_);
    throw Failure(FailureKind::kFileSystem,
                  "Cannot read '" + path + "': " + std::strerror(error) + ".", error);
  }
  size_ = static_cast<uint64_t>(status.st_size);
}

SourceFile::~SourceFile() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

void SourceFile::ReadAt(uint64_t offset, uint64_t length, uint8_t *out) const {
  while (length > 0) {
    const size_t chunk = length > (1u << 30) ? (1u << 30) : static_cast<size_t>(length);
    const ssize_t got = ::pread(descriptor_, out, chunk, static_cast<off_t>(offset));
    if (got < 0) {
      // A signal interrupted the call before any byte was read, so the same range is asked for
      // again.
      if (errno == EINTR) continue;
      const int error = errno;
      throw Failure(FailureKind::kFileSystem,
                    "Cannot read '" + path_ + "': " + std::strerror(error) + ".", error);
    }
    if (got == 0)
      throw Failure(FailureKind::kDamagedSource,
                    "'" + path_ + "' is truncated: it ended while being read.");
    offset += static_cast<uint64_t>(got);
    out += got;
    length -= static_cast<uint64_t>(got);
  }
}

}  // namespace korvane
