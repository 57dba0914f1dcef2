#include "concat/pvar_join.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "host/failure.h"

namespace korvane {

namespace {

constexpr size_t kChunkBytes = size_t(1) << 22;

struct FileCloser {
  void operator()(std::FILE *file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

[[noreturn]] void FailFile(const std::string &message) {
  const int code = errno;
  throw Failure(FailureKind::kFileSystem, message, code);
}

File OpenAt(const std::string &path, uint64_t offset) {
  File file(std::fopen(path.c_str(), "rb"));
  if (!file) FailFile("Fail to open '" + path + "'.");
  if (std::fseek(file.get(), long(offset), SEEK_SET) != 0) FailFile("Fail to read '" + path + "'.");
  return file;
}

// Reads the next chunk of `file` after the `kept` bytes at the start of `buffer`;
// returns the bytes now in it.
size_t ReadChunk(std::FILE *file, const std::string &path, std::vector<char> &buffer, size_t kept) {
  if (buffer.size() < kept + kChunkBytes) buffer.resize(kept + kChunkBytes);
  const size_t got = std::fread(buffer.data() + kept, 1, kChunkBytes, file);
  if (got < kChunkBytes && std::ferror(file)) FailFile("Fail to read '" + path + "'.");
  return kept + got;
}

class BodyScanner {
 public:
  BodyScanner(const std::string &path, const PvarColumns &columns)
      : path_(path), columns_(columns) {}

  void Line(const char *begin, const char *end) {
    if (end > begin && end[-1] == '\r') --end;
    const char *field[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
    const char *fieldEnd[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
    const unsigned wanted[5] = {columns_.chrom, columns_.pos, columns_.id, columns_.alt,
                                kNoPvarColumn};
    unsigned count = 0;
    for (const char *p = begin;; ++count) {
      const char *stop = static_cast<const char *>(std::memchr(p, '\t', size_t(end - p)));
      if (stop == nullptr) stop = end;
      for (int k = 0; k < 4; ++k)
        if (wanted[k] == count) {
          field[k] = p;
          fieldEnd[k] = stop;
        }
      if (stop == end) break;
      p = stop + 1;
    }
    ++count;
    if (count != columns_.fields || begin == end)
      Refuse("has " + std::to_string(begin == end ? 0 : count) + " fields; its header names " +
             std::to_string(columns_.fields));
    const int64_t pos = Position(field[1], fieldEnd[1]);
    const size_t chromBytes = size_t(fieldEnd[0] - field[0]);
    if (scan_.runs.empty() || scan_.runs.back().chrom.size() != chromBytes ||
        std::memcmp(scan_.runs.back().chrom.data(), field[0], chromBytes) != 0) {
      scan_.runs.emplace_back();
      PvarRun &run = scan_.runs.back();
      run.chrom.assign(field[0], chromBytes);
      run.first = line_;
      run.firstPos = pos;
      if (field[2]) run.firstId.assign(field[2], size_t(fieldEnd[2] - field[2]));
    }
    PvarRun &run = scan_.runs.back();
    run.last = line_;
    run.lastPos = pos;
    if (field[2]) run.lastId.assign(field[2], size_t(fieldEnd[2] - field[2]));
    const char *alt = field[3];
    int32_t alleles = 2;
    if (fieldEnd[3] - alt == 1 && *alt == '.') {
      alleles = 1;
    } else {
      for (const char *p = alt; p < fieldEnd[3]; ++p) alleles += *p == ',';
    }
    scan_.alleleCounts.push_back(alleles);
    ++line_;
  }

  PvarScan Take() { return std::move(scan_); }

 private:
  int64_t Position(const char *begin, const char *end) const {
    int64_t value = 0;
    bool digits = begin < end && end - begin <= 18;
    for (const char *p = begin; digits && p < end; ++p) {
      digits = *p >= '0' && *p <= '9';
      value = 10 * value + (*p - '0');
    }
    if (!digits) Refuse("has the position '" + std::string(begin, end) + "'");
    return value;
  }
  [[noreturn]] void Refuse(const std::string &what) const {
    throw Failure(FailureKind::kDamagedSource, "Variant " + std::to_string(line_ + 1) + " of '" + path_ +
                                           "' " + what + ".");
  }

  const std::string &path_;
  const PvarColumns columns_;
  PvarScan scan_;
  uint64_t line_ = 0;
};

}  // namespace

PvarScan ScanPvarBody(const std::string &path, uint64_t offset, const PvarColumns &columns) {
  if (columns.fields == 0 || columns.chrom >= columns.fields || columns.pos >= columns.fields ||
      columns.alt >= columns.fields || (columns.id != kNoPvarColumn && columns.id >= columns.fields))
    throw Failure(FailureKind::kInput, "The columns of '" + path + "' are not those of a .pvar.");
  File file = OpenAt(path, offset);
  BodyScanner scanner(path, columns);
  std::vector<char> buffer;
  size_t kept = 0;
  uint64_t bufferOffset = offset;  // of buffer[0] in the file
  bool inHeader = true;
  while (true) {
    const size_t size = ReadChunk(file.get(), path, buffer, kept);
    const bool last = size == kept;
    const char *p = buffer.data(), *end = buffer.data() + size;
    while (p < end) {
      const char *newline = static_cast<const char *>(std::memchr(p, '\n', size_t(end - p)));
      if (newline == nullptr) {
        if (!last) break;
        newline = end;
      }
      if (inHeader && *p != '#') inHeader = false;
      if (inHeader) {
        offset = bufferOffset + uint64_t(newline - buffer.data()) + (newline < end);
      } else {
        scanner.Line(p, newline);
      }
      p = newline == end ? end : newline + 1;
    }
    if (last) break;
    kept = size_t(end - p);
    bufferOffset += uint64_t(p - buffer.data());
    std::memmove(buffer.data(), p, kept);
  }
  PvarScan scan = scanner.Take();
  scan.bodyOffset = offset;
  return scan;
}

void WriteJoinedPvar(const std::string &header, const std::vector<PvarBody> &bodies,
                     const std::string &partPath, const std::string &targetPath) {
  File out(std::fopen(partPath.c_str(), "wb"));
  if (!out) FailFile("Fail to create '" + targetPath + "'.");
  const auto put = [&](const char *bytes, size_t length) {
    if (length != 0 && std::fwrite(bytes, 1, length, out.get()) != length)
      FailFile("Fail to write '" + targetPath + "'.");
  };
  put(header.data(), header.size());
  std::vector<char> buffer;
  for (const PvarBody &body : bodies) {
    File in = OpenAt(body.path, body.offset);
    char lastByte = '\n';
    size_t size;
    while ((size = ReadChunk(in.get(), body.path, buffer, 0)) != 0) {
      put(buffer.data(), size);
      lastByte = buffer[size - 1];
    }
    if (lastByte != '\n') put("\n", 1);
  }
  if (std::fflush(out.get()) != 0) FailFile("Fail to write '" + targetPath + "'.");
  if (std::fclose(out.release()) != 0) FailFile("Fail to write '" + targetPath + "'.");
}

}  // namespace korvane
