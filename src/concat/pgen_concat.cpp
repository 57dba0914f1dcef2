#include "concat/pgen_concat.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#ifdef __linux__
#include <fcntl.h>
#endif

#include "host/failure.h"
#include "pgen/pgen_writer.h"
#include "read/pgen_reader.h"
#include "read/source_file.h"

namespace korvane {

namespace {

constexpr uint32_t kStepVariants = 4096;  // variants between progress calls
// Records are read, checked and written out from a buffer this large: small
// enough to stay in cache between the three (4 MiB runs were 15% slower).
constexpr size_t kCopyRunBytes = size_t(1) << 20;

// Bits 6-7 of the control byte, with the per-variant reference flags of mode 3
// (one bit per variant, LSB first). The reader has checked the index's layout.
unsigned ReadNonrefFlags(const PgenIndex &index, std::vector<uint8_t> &flags) {
  SourceFile file(index.path);
  uint8_t control = 0;
  file.ReadAt(11, 1, &control);
  const unsigned mode = control >> 6;
  if (mode != 3) return mode;
  const uint64_t m = index.variantCount;
  const unsigned lenBytes = (control & 3) + 1;
  const bool eightBit = (control & 4) != 0;
  flags.assign((m + 7) / 8, 0);
  uint64_t offset = 12 + 8 * ((m + kPgenVariantsPerBlock - 1) / kPgenVariantsPerBlock);
  for (uint64_t first = 0; first < m; first += kPgenVariantsPerBlock) {
    const uint64_t k = std::min<uint64_t>(kPgenVariantsPerBlock, m - first);
    offset += (eightBit ? k : (k + 1) / 2) + k * lenBytes;
    file.ReadAt(offset, (k + 7) / 8, flags.data() + first / 8);
    offset += (k + 7) / 8;
  }
  return mode;
}

bool FlagAt(const std::vector<uint8_t> &flags, uint64_t v) { return flags[v / 8] >> (v % 8) & 1; }

class Output {
 public:
  Output(const std::string &partPath, const std::string &targetPath) : target_(targetPath) {
    file_ = std::fopen(partPath.c_str(), "wb");
    if (file_ == nullptr) Fail("Fail to create '" + target_ + "'.");
    buffer_.reserve(kBufferBytes);
  }
  ~Output() {
    if (file_ != nullptr) std::fclose(file_);
  }
  // Small pieces are gathered; large ones are written as they are.
  void Append(const uint8_t *bytes, size_t length) {
    if (length >= kDirectBytes) {
      Flush();
      Write(bytes, length);
      return;
    }
    if (buffer_.size() + length > kBufferBytes) Flush();
    buffer_.insert(buffer_.end(), bytes, bytes + length);
  }
  void Close() {
    Flush();
    FILE *file = file_;
    file_ = nullptr;
    if (std::fclose(file) != 0) Fail("Fail to write '" + target_ + "'.");
  }

 private:
  static constexpr size_t kBufferBytes = size_t(1) << 22;
  static constexpr size_t kDirectBytes = size_t(1) << 16;
  void Flush() {
    Write(buffer_.data(), buffer_.size());
    buffer_.clear();
  }
  void Write(const uint8_t *bytes, size_t length) {
    if (length != 0 && std::fwrite(bytes, 1, length, file_) != length)
      Fail("Fail to write '" + target_ + "'.");
    written_ += length;
    StartWriteback();
  }
  // The joined file is synced before it is published: the disk writes of what is
  // written so far start now, while the join goes on, so that the sync has little
  // left to wait for. (Only a hint: a failure here leaves it to the sync.)
  void StartWriteback() {
#ifdef __linux__
    if (written_ - started_ < kBufferBytes || std::fflush(file_) != 0) return;
    sync_file_range(fileno(file_), off64_t(started_), off64_t(written_ - started_),
                    SYNC_FILE_RANGE_WRITE);
    started_ = written_;
#endif
  }
  [[noreturn]] void Fail(const std::string &message) {
    const int code = errno;
    throw Failure(FailureKind::kFileSystem, message, code);
  }
  std::string target_;
  FILE *file_ = nullptr;
  std::vector<uint8_t> buffer_;
  uint64_t written_ = 0, started_ = 0;  // bytes written, and those whose writeback started
};

}  // namespace

ConcatCounts ConcatenatePgen(const std::vector<ConcatSource> &sources, uint32_t sampleCount,
                             const std::string &partPath, const std::string &targetPath,
                             const std::function<void(uint32_t)> &step) {
  std::vector<std::unique_ptr<PgenReader>> readers;
  uint64_t total = 0;
  for (const ConcatSource &source : sources) {
    const uint32_t count = static_cast<uint32_t>(source.alleleCounts.size());
    readers.push_back(std::make_unique<PgenReader>(source.path, count, sampleCount,
                                                   source.alleleCounts.data(), false, source.namer));
    // Records are copied, not decoded into samples: with one sample selected the
    // reader checks a record of the main track alone whole but decodes one sample
    // of it (and of its base). Records with other tracks it decodes in full, which
    // their checks need.
    if (sampleCount > 0) readers.back()->SelectSamples({0});
    readers.back()->SetRunBytes(kCopyRunBytes);
    total += count;
  }
  if (total > 0x7FFFFFFDull)
    throw Failure(FailureKind::kInput, "The joined fileset would have " + std::to_string(total) +
                                           " variants; PLINK 2 takes at most 2147483645.");
  const uint32_t m = static_cast<uint32_t>(total);
  const uint64_t plainBytes = (uint64_t(sampleCount) + 3) / 4;

  // The plan: each output record's type and length, and which records lose their
  // base. A base is the latest record of form 0, 1, 4, 6 or 7 in the block.
  std::vector<uint8_t> types(m);
  std::vector<uint64_t> lengths(m);
  std::vector<uint64_t> reencoded;  // output positions, ascending
  std::vector<uint8_t> nonref((uint64_t(m) + 7) / 8, 0);
  std::vector<unsigned> modes;
  std::vector<uint8_t> flags;
  uint64_t o = 0, lastBase = UINT64_MAX;
  for (size_t s = 0; s < sources.size(); ++s) {
    const PgenIndex &index = readers[s]->Index();
    const unsigned mode = ReadNonrefFlags(index, flags);
    modes.push_back(mode);
    const uint64_t offset = o;
    uint64_t inputBase = UINT64_MAX;
    for (uint32_t v = 0; v < index.variantCount; ++v, ++o) {
      if (o % kVariantsPerBlock == 0) lastBase = UINT64_MAX;
      uint8_t type = index.recordTypes[v];
      const unsigned form = type & 7;
      if (form == 2 || form == 3) {
        if (inputBase == UINT64_MAX || lastBase != offset + inputBase) {
          reencoded.push_back(o);
          type &= 0xF8;
          lastBase = o;
        }
      } else {
        inputBase = v;
        lastBase = o;
      }
      types[o] = type;
      lengths[o] = index.RecordLength(v);
      if (mode == 3 ? FlagAt(flags, v) : mode == 1)
        nonref[o / 8] = uint8_t(nonref[o / 8] | 1u << (o % 8));
    }
  }
  // A re-encoded record: the plain main track, then its other tracks as they are.
  {
    size_t next = 0;
    uint64_t first = 0;
    for (size_t s = 0; s < sources.size(); ++s) {
      const uint64_t end = first + readers[s]->Index().variantCount;
      for (; next < reencoded.size() && reencoded[next] < end; ++next) {
        const uint32_t v = static_cast<uint32_t>(reencoded[next] - first);
        readers[s]->Load(v);
        lengths[reencoded[next]] += plainBytes - readers[s]->LoadedMainTrackBytes();
      }
      first = end;
    }
  }

  uint64_t maxLength = 0;
  uint8_t typeBits = 0;
  for (uint32_t v = 0; v < m; ++v) {
    maxLength = std::max(maxLength, lengths[v]);
    typeBits = uint8_t(typeBits | types[v]);
  }
  PgenIndexLayout layout;
  layout.variantCount = m;
  layout.sampleCount = sampleCount;
  layout.recLenBytes = bytesFor(maxLength);
  layout.eightBitTypes = (typeBits & 0xF0) != 0;
  const bool sameMode = std::all_of(modes.begin(), modes.end(),
                                    [&](unsigned mode) { return mode == modes[0]; });
  layout.nonrefMode = modes.empty() ? 1 : (sameMode ? modes[0] : 3);
  std::vector<uint8_t> lens(uint64_t(m) * layout.recLenBytes);
  for (uint64_t v = 0; v < m; ++v)
    for (unsigned i = 0; i < layout.recLenBytes; ++i)
      lens[v * layout.recLenBytes + i] = uint8_t(lengths[v] >> (8 * i));
  std::vector<uint64_t> blockOffsets;
  uint64_t at = PgenIndexHeaderSize(m, layout.recLenBytes, layout.eightBitTypes, layout.nonrefMode);
  for (uint64_t v = 0; v < m; ++v) {
    if (v % kVariantsPerBlock == 0) blockOffsets.push_back(at);
    at += lengths[v];
  }
  layout.types = types.data();
  layout.lens = lens.data();
  layout.nonrefFlags = nonref.data();
  layout.blockOffsets = blockOffsets.data();
  std::vector<uint8_t> header;
  BuildPgenIndexHeader(layout, header);
  lengths = std::vector<uint64_t>();
  lens = std::vector<uint8_t>();

  // A record to re-encode is decoded for every sample, by a reader of its own.
  std::unique_ptr<PgenReader> full;
  size_t fullSource = SIZE_MAX;
  const auto fullReader = [&](size_t s) -> PgenReader & {
    if (fullSource != s) {
      full = std::make_unique<PgenReader>(sources[s].path, readers[s]->Index().variantCount,
                                          sampleCount, sources[s].alleleCounts.data(), false,
                                          sources[s].namer);
      fullSource = s;
    }
    return *full;
  };

  Output output(partPath, targetPath);
  output.Append(header.data(), header.size());
  std::vector<int32_t> pairs(2 * size_t(sampleCount));
  std::vector<uint8_t> plain(plainBytes);
  size_t next = 0;
  uint32_t pending = 0;
  o = 0;
  for (size_t s = 0; s < sources.size(); ++s) {
    PgenReader &reader = *readers[s];
    const PgenIndex &index = reader.Index();
    // Records copied as they are go out in runs straight from the reader's
    // buffer, each written before the buffer is filled again.
    const uint8_t *run = nullptr;
    size_t runBytes = 0;
    const auto writeRun = [&] {
      output.Append(run, runBytes);
      runBytes = 0;
    };
    for (uint32_t v = 0; v < index.variantCount; ++v, ++o) {
      if (runBytes != 0 && !reader.Buffers(v)) writeRun();
      reader.Load(v, index.variantCount);
      const uint8_t *record = reader.LoadedRecord();
      const size_t length = static_cast<size_t>(index.RecordLength(v));
      const bool copied = next == reencoded.size() || reencoded[next] != o;
      if (copied && runBytes != 0 && run + runBytes == record) {
        runBytes += length;
      } else if (copied) {
        if (runBytes != 0) writeRun();
        run = record;
        runBytes = length;
      } else {
        if (runBytes != 0) writeRun();
        ++next;
        PgenReader &whole = fullReader(s);
        whole.Load(v);
        whole.AllelePairs(-1, pairs.data(), nullptr);
        std::fill(plain.begin(), plain.end(), 0);
        for (uint32_t i = 0; i < sampleCount; ++i) {
          const int32_t a = pairs[2 * size_t(i)], b = pairs[2 * size_t(i) + 1];
          const unsigned code = a < 0 ? 3u : unsigned(a != 0) + unsigned(b != 0);
          plain[i / 4] = uint8_t(plain[i / 4] | code << (2 * (i % 4)));
        }
        output.Append(plain.data(), plain.size());
        const size_t mainBytes = reader.LoadedMainTrackBytes();
        output.Append(record + mainBytes, length - mainBytes);
      }
      if (++pending == kStepVariants) {
        step(pending);
        pending = 0;
      }
    }
    if (runBytes != 0) writeRun();
  }
  output.Close();
  if (pending != 0) step(pending);
  ConcatCounts counts;
  counts.variants = m;
  counts.reencoded = reencoded.size();
  return counts;
}

}  // namespace korvane
