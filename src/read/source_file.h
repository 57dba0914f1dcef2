// A genotype file open for reading at given offsets, closed by its destructor.
#pragma once

#include <cstdint>
#include <string>

namespace korvane {

class SourceFile {
 public:
  // Throws Failure(kFileSystem) naming `path` when it cannot be opened.
  explicit SourceFile(const std::string &path);
  ~SourceFile();
  SourceFile(const SourceFile &) = delete;
  SourceFile &operator=(const SourceFile &) = delete;

  uint64_t Size() const { return size_; }
  // Reads exactly `length` bytes at `offset` into `out`; throws Failure
  // (kDamagedSource when the file ends early, kFileSystem on a read error).
  void ReadAt(uint64_t offset, uint64_t length, uint8_t *out) const;
  const std::string &Path() const { return path_; }

 private:
  std::string path_;
  int descriptor_ = -1;
  uint64_t size_ = 0;
};

}  // namespace korvane
