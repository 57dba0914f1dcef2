/*
 * Scans .pvar text in one pass and writes several bodies after one shared header, chunk by chunk,
 * so no file is held whole in memory. ScanPvarBody owns the buffer, finds the line ends and hands
 * each body line to BodyScanner, which gathers allele counts and chromosome runs. The scanner
 * keeps pointers into that buffer, so its KeepLastId has to run before the text moves.
 * WriteJoinedPvar copies bodies without parsing them, and PvarFieldOfLine rereads a file byte by
 * byte to fetch one field.
 */
#include "concat/pvar_join.h"

#include <algorithm>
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

// Reads errno first, before building the Failure or closing files during unwinding can change it.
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
  // Grows with `kept`, so a line longer than one chunk still fits; growing may move the text,
  // which invalidates pointers into it.
  if (buffer.size() < kept + kChunkBytes) buffer.resize(kept + kChunkBytes);
  const size_t got = std::fread(buffer.data() + kept, 1, kChunkBytes, file);
  if (got < kChunkBytes && std::ferror(file)) FailFile("Fail to read '" + path + "'.");
  return kept + got;
}

class BodyScanner {
 public:
  BodyScanner(const std::string &path, const PvarColumns &columns)
      : path_(path), columns_(columns) {
    const unsigned wanted[4] = {columns.chrom, columns.pos, columns.id, columns.alt};
    for (int k = 0; k < 4; ++k) {
      if (wanted[k] == kNoPvarColumn) continue;
      if (slotOf_.size() <= wanted[k]) slotOf_.resize(wanted[k] + 1, -1);
      slotOf_[wanted[k]] = int8_t(k);
      // One past the highest wanted index: columns 0, 1, 2 and 4 give 5.
      lastWanted_ = std::max(lastWanted_, wanted[k] + 1);
    }
  }

  void Line(const char *begin, const char *end) {
    // A CR left on would join the last field, and an ALT of "." ending the line would no longer be
    // one byte long.
    if (end > begin && end[-1] == '\r') --end;
    const char *field[4] = {nullptr, nullptr, nullptr, nullptr};
    const char *fieldEnd[4] = {nullptr, nullptr, nullptr, nullptr};
    // Fields up to the last one wanted, byte by byte (they are short); the tabs of
    // the rest (QUAL, FILTER, INFO, which may be long) only counted.
    unsigned count = 0;
    const char *p = begin, *fieldStart = begin;
    for (;; ++p) {
      if (p != end && *p != '\t') continue;
      const int slot = count < slotOf_.size() ? slotOf_[count] : -1;
      if (slot >= 0) {
        field[slot] = fieldStart;
        fieldEnd[slot] = p;
      }
      ++count;
      // Stops at the tab after the first unwanted field. With lastWanted_ 5 and 8 fields, count is
      // 6 here and the loop below adds the last two.
      if (p == end || count > lastWanted_) break;
      fieldStart = p + 1;
    }
    while (p != end) {  // p is at a tab, and a field follows it
      ++count;
      p = static_cast<const char *>(std::memchr(p + 1, '\t', size_t(end - p - 1)));
      if (p == nullptr) break;
    }
    // This has to come before any field is used: ScanPvarBody requires the CHROM, POS and ALT
    // indices to be below `fields`, so a matching count means their pointers are set. An empty
    // line would count as one field, hence the separate test.
    if (count != columns_.fields || begin == end)
      Refuse("has " + std::to_string(begin == end ? 0 : count) + " fields; its header names " +
             std::to_string(columns_.fields));
    const int64_t pos = Position(field[1], fieldEnd[1]);
    const size_t chromBytes = size_t(fieldEnd[0] - field[0]);
    // Only the latest run is compared, so a chromosome that returns after another one opens a
    // second run.
    if (scan_.runs.empty() || scan_.runs.back().chrom.size() != chromBytes ||
        std::memcmp(scan_.runs.back().chrom.data(), field[0], chromBytes) != 0) {
      // Must precede emplace_back, because the ID belongs to the run that is still last.
      KeepLastId();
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
    // The run's last ID is copied out only when the run ends or the text moves.
    lastId_ = field[2];
    lastIdEnd_ = fieldEnd[2];
    const char *alt = field[3];
    int32_t alleles = 2;
    if (fieldEnd[3] - alt == 1 && *alt == '.') {
      alleles = 1;
    } else {
      // "A,C" gives 2 + 1 = 3 alleles.
      for (const char *q = alt; q < fieldEnd[3]; ++q) alleles += *q == ',';
    }
    scan_.alleleCounts.push_back(alleles);
    ++line_;
  }

  // Copies the ID of the last line seen into its run: before the text of the
  // lines read so far is moved or dropped, and when a run ends.
  void KeepLastId() {
    if (lastId_ != nullptr && !scan_.runs.empty())
      scan_.runs.back().lastId.assign(lastId_, size_t(lastIdEnd_ - lastId_));
    lastId_ = lastIdEnd_ = nullptr;
  }

  // Closes the last run, so the buffer must still hold the last line's text; the scan is moved
  // out, leaving the scanner spent.
  PvarScan Take() {
    KeepLastId();
    return std::move(scan_);
  }

 private:
  int64_t Position(const char *begin, const char *end) const {
    int64_t value = 0;
    // At most 18 digits keeps the value below 10^18, within int64_t. An empty field or a sign is
    // refused too.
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

  // Which of CHROM, POS, ID, ALT each of the first fields is (-1: none of them);
  // the wanted fields are among the first lastWanted_.
  std::vector<int8_t> slotOf_;
  unsigned lastWanted_ = 0;

  // A reference, so the caller's string has to outlive the scanner.
  const std::string &path_;
  const PvarColumns columns_;
  PvarScan scan_;
  uint64_t line_ = 0;
  const char *lastId_ = nullptr, *lastIdEnd_ = nullptr;
};

}  // namespace

std::string PvarFieldOfLine(const std::string &path, uint64_t bodyOffset, uint64_t line,
                            unsigned field) {
  std::unique_ptr<FILE, int (*)(FILE *)> file(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!file || std::fseek(file.get(), long(bodyOffset), SEEK_SET) != 0) return std::string();
  std::string text;
  uint64_t lines = 0;
  unsigned fields = 0;
  for (int c; (c = std::fgetc(file.get())) != EOF;) {
    if (c == '\n') {
      if (lines == line) break;
      ++lines;
      continue;
    }
    if (lines != line) continue;
    if (c == '\t') {
      if (fields == field) break;
      ++fields;
    } else if (fields == field && c != '\r') {
      text.push_back(char(c));
    }
  }
  // A last line without a newline still counts, since reaching the end of the file leaves both
  // counters on the requested line and field.
  return lines == line && fields == field ? text : std::string();
}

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
    // Nothing new was read, so whatever was kept is a final line without a newline.
    const bool last = size == kept;
    const char *p = buffer.data(), *end = buffer.data() + size;
    while (p < end) {
      const char *newline = static_cast<const char *>(std::memchr(p, '\n', size_t(end - p)));
      if (newline == nullptr) {
        // The line may continue in the next chunk, so it is kept and scanned again from its start.
        if (!last) break;
        newline = end;
      }
      // Switches once: a '#' line after the first body line is handled as body.
      if (inHeader && *p != '#') inHeader = false;
      if (inHeader) {
        // The byte after this header line: with bufferOffset 100 and the newline at index 20, 121.
        // At the end of a file without a newline nothing is added.
        offset = bufferOffset + uint64_t(newline - buffer.data()) + (newline < end);
      } else {
        scanner.Line(p, newline);
      }
      p = newline == end ? end : newline + 1;
    }
    if (last) break;
    // The memmove below overwrites the text lastId_ points to, and the next ReadChunk may
    // reallocate it.
    scanner.KeepLastId();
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
  // Written as given, so the header must bring its own final newline.
  put(header.data(), header.size());
  std::vector<char> buffer;
  for (const PvarBody &body : bodies) {
    File in = OpenAt(body.path, body.offset);
    // Starting as a newline means an empty body adds no blank line.
    char lastByte = '\n';
    size_t size;
    while ((size = ReadChunk(in.get(), body.path, buffer, 0)) != 0) {
      put(buffer.data(), size);
      lastByte = buffer[size - 1];
    }
    if (lastByte != '\n') put("\n", 1);
  }
  if (std::fflush(out.get()) != 0) FailFile("Fail to write '" + targetPath + "'.");
  // Buffered data can still fail to reach the file at close, so the result is checked here, which
  // FileCloser does not do; release() prevents a second close.
  if (std::fclose(out.release()) != 0) FailFile("Fail to write '" + targetPath + "'.");
}

}  // namespace korvane
