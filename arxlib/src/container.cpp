#include "container.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__SSE2__) && defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <type_traits>

namespace arx {

namespace {

// Appends are buffered up to this many bytes per node before one HDF5 write.
constexpr int64_t kFlushBytes = int64_t(4) << 20;
constexpr int64_t kFlushStrings = 65536;
// Largest chunks in bytes, also used when a node's length is not known ahead.
// Byte-stored nodes (bit1, bit2, uint8) carry the bulk of a container: 256 KiB
// chunks make its writes much cheaper than 64 KiB ones (fewer chunks for HDF5 to
// place and cache). Others: 64 KiB of numbers, of string records and of their
// ends. A node expected to be smaller gets a chunk of its size, from 4 KiB.
constexpr int64_t kByteChunkBytes = int64_t(256) << 10;
constexpr int64_t kOtherChunkBytes = int64_t(64) << 10;
constexpr int64_t kSmallestChunkBytes = int64_t(4) << 10;
constexpr int64_t kStringRecordGuess = 16;  // bytes per string, for sizing chunks
// Every dataset is stored with HDF5's shuffle and deflate filters. Level 1: on dense
// 2-bit genotypes zlib keeps 28% of the bytes at level 1 and 25% at level 4, which
// takes half as long again; sparse data compresses about as well at any level.
constexpr int kDeflateLevel = 1;
// A node written in whole compressed chunks hands them to the workers this many at
// a time: they start on a chunk soon after it fills, so a writer that closes waits
// only for the last few, not for a 4 MiB buffer's worth.
constexpr int64_t kChunksPerJob = 2;
// The filter mask of a chunk stored as it is: every dataset's pipeline is shuffle
// (which leaves one-byte elements as they are) and deflate, its second filter.
constexpr unsigned kDeflateSkipped = 1u << 1;
// Compressed chunks waiting to be written, at most, per file: the bytes appended
// meanwhile are bounded by this many jobs (8 MiB of 256 KiB chunks).
constexpr size_t kMostQueuedJobs = 16;
// Reads go through bounded pieces so a slice never needs more than this at once.
constexpr int64_t kReadPieceBytes = int64_t(1) << 20;
// Chunks read ahead of a reader that goes through a node in order, at most.
constexpr size_t kReadAheadChunks = 16;
// Larger chunks are read through HDF5: a damaged header cannot make a reader
// allocate much.
constexpr int64_t kLargestReadChunk = int64_t(64) << 20;
constexpr int64_t kReadPieceStrings = 4096;

const char *const kTypeAttribute = "arx_type";
const char *const kLengthAttribute = "arx_length";
// A string node is two datasets, neither of them HDF5 variable-length strings
// (HDF5 reads those from its global heap without checking what it reads, so a
// damaged file could make it read out of bounds): the node's own dataset holds
// one record per string, a flag byte (1 present, 0 missing) and the UTF-8 bytes;
// the dataset named with this suffix holds where each record ends, as 64-bit
// offsets. arxlib checks every offset before using it.
const char *const kStringEndsSuffix = "#ends";


// A group's links stay in its object header, which the newest format checksums,
// however many there are. HDF5 otherwise moves the links of a group of more than 8
// to a fractal heap whose blocks carry no checksum, and HDF5 1.10 frees invalid
// pointers while listing the links of a damaged one.
bool KeepLinksCompact(hid_t groupCreation) {
  return H5Pset_link_phase_change(groupCreation, 65535, 65535) >= 0;
}

bool FileExists(const std::string &path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

std::string Quoted(const std::string &text) { return "'" + text + "'"; }

// Called from HDF5's C frames: must not throw. Keeps the description of the
// innermost entry, the one closest to the system call that failed.
herr_t KeepInnermost(unsigned, const H5E_error2_t *entry, void *data) {
  if (entry != nullptr && entry->desc != nullptr) {
    auto *innermost = static_cast<std::string *>(data);
    try {
      *innermost = entry->desc;
    } catch (...) {
      return -1;
    }
  }
  return 0;
}

// Why the last HDF5 call failed, read from its error stack: the system's own
// message when HDF5 quotes one ("No space left on device"), else HDF5's
// innermost description. Must be called right after the failing call, since the
// next HDF5 call clears the stack.
std::string Hdf5Reason() {
  std::string innermost;
  H5Ewalk2(H5E_DEFAULT, H5E_WALK_DOWNWARD, KeepInnermost, &innermost);
  const std::string quoted = "error message = '";
  size_t start = innermost.find(quoted);
  if (start != std::string::npos) {
    start += quoted.size();
    size_t end = innermost.find('\'', start);
    if (end != std::string::npos) return innermost.substr(start, end - start);
  }
  return innermost;
}

// A failure message with HDF5's reason appended, when it gives one.
Error Hdf5Failure(const std::string &what) {
  std::string reason = Hdf5Reason();
  return Error(reason.empty() ? what : what + ": " + reason);
}

// Eight bytes as one number, the first byte lowest, whatever the host's byte order.
// Compilers turn this expression into a single load (plus a byte swap where needed).
inline uint64_t LoadLowFirst(const uint8_t *b) {
  return uint64_t(b[0]) | uint64_t(b[1]) << 8 | uint64_t(b[2]) << 16 | uint64_t(b[3]) << 24 |
         uint64_t(b[4]) << 32 | uint64_t(b[5]) << 40 | uint64_t(b[6]) << 48 | uint64_t(b[7]) << 56;
}

#if defined(__SSE2__)
// Sixteen values to the bits of one 16-bit mask: each value's bit 0 shifted to its
// byte's top bit, which movemask collects.
inline unsigned PackSixteenBits(const uint8_t *values) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(values));
  return unsigned(_mm_movemask_epi8(_mm_slli_epi16(v, 7)));
}

// Sixteen 2-bit values to four bytes, one in the low byte of each 32-bit lane:
// pairs of values meet in 16-bit lanes, pairs of pairs in 32-bit lanes.
inline __m128i PackSixteenPairs(const uint8_t *values) {
  __m128i v = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(values)),
                            _mm_set1_epi8(3));
  v = _mm_or_si128(v, _mm_srli_epi16(v, 6));
  v = _mm_or_si128(v, _mm_srli_epi32(v, 12));
  return _mm_and_si128(v, _mm_set1_epi32(0xFF));
}
#endif

#if defined(__SSE2__) && defined(__x86_64__) && defined(__GNUC__)
#define ARX_PACK_AVX2 1
// PackSixteenPairs twice as wide: eight bytes, one in the low byte of each 32-bit lane.
// Multiply-adds place the values: a + 4b in each 16-bit lane, then (a + 4b) +
// 16 (c + 4d) in each 32-bit one.
__attribute__((target("avx2"))) inline __m256i PackThirtyTwoPairs(const uint8_t *values) {
  const __m256i v = _mm256_and_si256(
      _mm256_loadu_si256(reinterpret_cast<const __m256i *>(values)), _mm256_set1_epi8(3));
  const __m256i pairs = _mm256_maddubs_epi16(v, _mm256_set1_epi16(0x0401));
  return _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00100001));
}

// PackWholeBytes twice as wide, on processors with AVX2: output bytes [0, a multiple
// of 32) for 2-bit values, [0, a multiple of 4) for 1-bit ones; returns how many.
// The packs work within 128-bit halves, and a permutation restores the order.
__attribute__((target("avx2"))) int64_t PackWholeBytesAvx2(const uint8_t *values,
                                                          int64_t byteCount, unsigned bits,
                                                          uint8_t *out) {
  int64_t i = 0;
  if (bits == 1) {
    for (; i + 4 <= byteCount; i += 4, values += 32) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(values));
      const uint32_t mask = uint32_t(_mm256_movemask_epi8(_mm256_slli_epi16(v, 7)));
      std::memcpy(out + i, &mask, 4);  // little-endian: the first value's bit lowest
    }
    return i;
  }
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  for (; i + 32 <= byteCount; i += 32, values += 128) {
    const __m256i low = _mm256_packs_epi32(PackThirtyTwoPairs(values), PackThirtyTwoPairs(values + 32));
    const __m256i high =
        _mm256_packs_epi32(PackThirtyTwoPairs(values + 64), PackThirtyTwoPairs(values + 96));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + i),
                        _mm256_permutevar8x32_epi32(_mm256_packus_epi16(low, high), order));
  }
  return i;
}

bool HasAvx2() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}
#endif

// Packs whole output bytes, least significant bits first: `byteCount` bytes from
// byteCount * (8 / bits) values, keeping the low `bits` bits of each. With SSE2,
// 16 or 64 values at a time; else eight: after masking, one multiplication moves
// every value to its place in the high byte of a 32-bit (bit2) or 64-bit (bit1)
// lane, where the partial products never overlap.
void PackWholeBytes(const uint8_t *values, int64_t byteCount, unsigned bits, uint8_t *out) {
  int64_t i = 0;
#if defined(ARX_PACK_AVX2)
  if (HasAvx2()) {
    i = PackWholeBytesAvx2(values, byteCount, bits, out);
    values += i * (8 / bits);
  }
#endif
  if (bits == 1) {
#if defined(__SSE2__)
    for (; i + 2 <= byteCount; i += 2, values += 16) {
      const unsigned mask = PackSixteenBits(values);
      out[i] = uint8_t(mask);
      out[i + 1] = uint8_t(mask >> 8);
    }
#endif
    for (; i < byteCount; ++i, values += 8)
      out[i] = uint8_t(((LoadLowFirst(values) & 0x0101010101010101u) * 0x0102040810204080u) >> 56);
    return;
  }
#if defined(__SSE2__)
  for (; i + 16 <= byteCount; i += 16, values += 64) {
    const __m128i low = _mm_packs_epi32(PackSixteenPairs(values), PackSixteenPairs(values + 16));
    const __m128i high =
        _mm_packs_epi32(PackSixteenPairs(values + 32), PackSixteenPairs(values + 48));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), _mm_packus_epi16(low, high));
  }
#endif
  for (; i + 2 <= byteCount; i += 2, values += 8) {
    uint64_t lanes = (LoadLowFirst(values) & 0x0303030303030303u) * 0x01041040u;
    out[i] = uint8_t(lanes >> 24);
    out[i + 1] = uint8_t(lanes >> 56);
  }
  if (i < byteCount)
    out[i] = uint8_t((values[0] & 3) | (values[1] & 3) << 2 | (values[2] & 3) << 4 | (values[3] & 3) << 6);
}

void PackWholeBytes(const int32_t *values, int64_t byteCount, unsigned bits, uint8_t *out) {
  const unsigned perByte = 8 / bits, mask = (1u << bits) - 1;
  for (int64_t i = 0; i < byteCount; ++i) {
    unsigned byte = 0;
    for (unsigned k = 0; k < perByte; ++k) byte |= (unsigned(*values++) & mask) << (k * bits);
    out[i] = uint8_t(byte);
  }
}

// Selects elements [fileStart, fileStart + count) of a 1-D dataset and runs
// transfer(memSpace, fileSpace), an H5Dread or H5Dwrite. Throws `what` with HDF5's
// reason when any step fails; the reason is read before the dataspaces are closed,
// since closing them clears HDF5's error stack.
template <class Transfer>
void TransferSlice(hid_t dataset, int64_t fileStart, int64_t count, const Transfer &transfer,
                   const std::string &what) {
  H5Handle fileSpace(H5Dget_space(dataset), H5Sclose);
  hsize_t start = hsize_t(fileStart), n = hsize_t(count);
  H5Handle memSpace(H5Screate_simple(1, &n, nullptr), H5Sclose);
  if (!(fileSpace.valid() && memSpace.valid() &&
        H5Sselect_hyperslab(fileSpace.get(), H5S_SELECT_SET, &start, nullptr, &n, nullptr) >= 0 &&
        transfer(memSpace.get(), fileSpace.get()) >= 0))
    throw Hdf5Failure(what);
}

// Runs over a whole append before any of it is buffered, so that a refused
// append leaves the node as it was.
void RequireUInt8Range(const int32_t *values, int64_t count, const std::string &path) {
  for (int64_t i = 0; i < count; ++i)
    if (values[i] < 0 || values[i] > 255)
      throw Error("value " + std::to_string(values[i]) + " does not fit uint8 node " + Quoted(path) +
                  " (0 to 255)");
}

}  // namespace

int PackedBits(ElementType type) {
  return type == ElementType::Bit1 ? 1 : type == ElementType::Bit2 ? 2 : 0;
}

const char *ElementTypeName(ElementType type) {
  switch (type) {
    case ElementType::Bit1: return "bit1";
    case ElementType::Bit2: return "bit2";
    case ElementType::UInt8: return "uint8";
    case ElementType::Int32: return "int32";
    case ElementType::String: return "string";
  }
  return "unknown";
}

bool IsUtf8(const char *text) {
  const auto *p = reinterpret_cast<const unsigned char *>(text);
  while (*p != 0) {
    const unsigned lead = *p++;
    if (lead < 0x80) continue;
    int more;
    unsigned low = 0x80, high = 0xBF;  // the range of the byte after the lead
    if (lead >= 0xC2 && lead <= 0xDF) more = 1;
    else if (lead >= 0xE0 && lead <= 0xEF) {
      more = 2;
      if (lead == 0xE0) low = 0xA0;   // overlong
      if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      more = 3;
      if (lead == 0xF0) low = 0x90;   // overlong
      if (lead == 0xF4) high = 0x8F;  // past U+10FFFF
    } else return false;
    if (*p < low || *p > high) return false;
    ++p;
    for (int k = 1; k < more; ++k, ++p)
      if (*p < 0x80 || *p > 0xBF) return false;
  }
  return true;
}

bool ElementTypeFromName(const std::string &name, ElementType *type) {
  for (ElementType t : {ElementType::Bit1, ElementType::Bit2, ElementType::UInt8,
                        ElementType::Int32, ElementType::String}) {
    if (name == ElementTypeName(t)) {
      *type = t;
      return true;
    }
  }
  return false;
}

// ---- H5Handle

H5Handle &H5Handle::operator=(H5Handle &&other) noexcept {
  if (this != &other) {
    Reset();
    id_ = other.id_;
    closer_ = other.closer_;
    other.id_ = -1;
  }
  return *this;
}

void H5Handle::Reset() {
  if (id_ >= 0 && closer_ != nullptr) closer_(id_);
  id_ = -1;
}

// ---- Node

Node::Node(File *file, std::string path, ElementType type, H5Handle dataset, int64_t length)
    : file_(file),
      path_(std::move(path)),
      isArray_(true),
      type_(type),
      dataset_(std::move(dataset)),
      length_(length),
      storedLength_(length),
      bufferStartByte_(PackedBits(type) ? length / (8 / PackedBits(type)) : length),
      extentBytes_(PackedBits(type) ? (length + 8 / PackedBits(type) - 1) / (8 / PackedBits(type))
                                    : length) {}

void Node::RequireArray(const char *what) const {
  if (!isArray_) throw Error("cannot " + std::string(what) + " " + Quoted(path_) + ": it is a group");
}

void Node::RequireWritable() const {
  file_->RequireOpen();
  if (file_->IsReadOnly())
    throw Error("container file " + Quoted(file_->path()) + " is opened read-only");
}

void Node::RequireNumeric() const {
  if (type_ == ElementType::String)
    throw Error("node " + Quoted(path_) + " stores strings, not numbers");
}

void Node::CheckSlice(int64_t start, int64_t count) const {
  if (start < 0 || count < 0 || start > length_ || count > length_ - start)
    throw Error("elements " + std::to_string(start + 1) + " to " + std::to_string(start + count) +
                " are outside node " + Quoted(path_) + " of " + std::to_string(length_) +
                " elements");
}

// Counts n values just put in the buffers, and writes them out once full.
inline void Node::CountBuffered(int64_t n) {
  length_ += n;
  dirty_ = true;
  FlushIfFull();
}

void Node::AppendBytes(const uint8_t *values, int64_t count) { AppendNumbers(values, count); }

void Node::AppendInts(const int32_t *values, int64_t count) { AppendNumbers(values, count); }

template <class Value>
void Node::AppendNumbers(const Value *values, int64_t count) {
  RequireWritable();
  RequireArray("append to");
  RequireNumeric();
  if (count <= 0) return;
  switch (type_) {
    case ElementType::Bit1:
    case ElementType::Bit2:
      PackValues(values, count);
      break;
    case ElementType::UInt8:
      if constexpr (std::is_same_v<Value, int32_t>) RequireUInt8Range(values, count, path_);
      BufferValues(bytes_, values, count);
      break;
    case ElementType::Int32:
      BufferValues(ints_, values, count);
      break;
    case ElementType::String:
      break;
  }
}

void Node::AppendStrings(const char *const *values, int64_t count) {
  RequireWritable();
  RequireArray("append to");
  if (type_ != ElementType::String)
    throw Error("node " + Quoted(path_) + " stores " + ElementTypeName(type_) +
                " numbers, not strings");
  for (int64_t i = 0; i < count; ++i) {
    stringBytes_.push_back(values[i] == nullptr ? 0 : 1);
    if (values[i] != nullptr)
      stringBytes_.insert(stringBytes_.end(), values[i], values[i] + std::strlen(values[i]));
    stringOffsets_.push_back(storedStringBytes_ + int64_t(stringBytes_.size()));
    CountBuffered(1);
  }
}

// Copies values, converted to the buffer's element type, onto it in pieces that
// keep it within kFlushBytes, writing it out each time it fills.
template <class Stored, class Value>
void Node::BufferValues(std::vector<Stored> &buffer, const Value *values, int64_t count) {
  int64_t capacity = kFlushBytes / int64_t(sizeof(Stored));
  if constexpr (std::is_same_v<Stored, uint8_t>) capacity = ByteBufferLimit();  // bytes_
  while (count > 0) {
    int64_t n = std::min(count, capacity - int64_t(buffer.size()));
    buffer.insert(buffer.end(), values, values + n);
    values += n;
    count -= n;
    CountBuffered(n);
  }
}

// Packs 1- or 2-bit values eight or four to a byte, least significant bits
// first, continuing a partly filled last byte. The buffer never grows past
// ByteBufferLimit().
template <class Value>
void Node::PackValues(const Value *values, int64_t count) {
  const int64_t limit = ByteBufferLimit();
  if (bytes_.capacity() == 0) bytes_.reserve(size_t(limit));
  const unsigned bits = unsigned(PackedBits(type_));
  const int64_t perByte = 8 / bits;
  const unsigned mask = (1u << bits) - 1;
  while (count > 0) {
    int64_t freeInLastByte = (length_ % perByte) ? perByte - length_ % perByte : 0;
    int64_t room = (limit - int64_t(bytes_.size())) * perByte + freeInLastByte;
    int64_t n = std::min(count, room);
    bytes_.resize(size_t((length_ + n + perByte - 1) / perByte - bufferStartByte_), 0);
    uint8_t *out = bytes_.data() + (length_ / perByte - bufferStartByte_);
    unsigned shift = unsigned(length_ % perByte) * bits;
    int64_t i = 0;
    for (; i < n && shift != 0; ++i) {
      *out = uint8_t(*out | ((unsigned(values[i]) & mask) << shift));
      shift = (shift + bits) & 7;
      if (shift == 0) ++out;
    }
    int64_t wholeBytes = (n - i) / perByte;
    PackWholeBytes(values + i, wholeBytes, bits, out);
    i += wholeBytes * perByte;
    out += wholeBytes;
    for (; i < n; ++i, shift += bits) *out = uint8_t(*out | ((unsigned(values[i]) & mask) << shift));
    values += n;
    count -= n;
    CountBuffered(n);
  }
}

int64_t Node::ByteBufferLimit() const {
  return directChunkBytes_ > 0 ? std::min(kFlushBytes, kChunksPerJob * directChunkBytes_) : kFlushBytes;
}

void Node::FlushIfFull() {
  if (directChunkBytes_ > 0 && int64_t(bytes_.size()) >= ByteBufferLimit()) {
    QueueWholeChunks();
    return;
  }
  if (int64_t(bytes_.size()) >= kFlushBytes || int64_t(ints_.size()) * 4 >= kFlushBytes ||
      int64_t(stringBytes_.size()) >= kFlushBytes || int64_t(stringOffsets_.size()) >= kFlushStrings)
    Flush();
}

void Node::WriteSlice(hid_t memType, int64_t fileStart, int64_t count, const void *data,
                      int64_t newExtent) {
  WriteSliceOf(dataset_.get(), memType, fileStart, count, data, newExtent);
}

// Sets the extent of the node's dataset (or of its record ends) to `elements`.
void Node::SetExtentOf(hid_t dataset, int64_t elements) {
  hsize_t extent = hsize_t(elements);
  if (H5Dset_extent(dataset, &extent) < 0)
    throw Hdf5Failure("cannot extend node " + Quoted(path_) + " in " + Quoted(file_->path()));
}

void Node::WriteSliceOf(hid_t dataset, hid_t memType, int64_t fileStart, int64_t count,
                        const void *data, int64_t newExtent) {
  SetExtentOf(dataset, newExtent);
  if (count == 0) return;
  TransferSlice(dataset, fileStart, count, [&](hid_t memSpace, hid_t fileSpace) {
        return H5Dwrite(dataset, memType, memSpace, fileSpace, H5P_DEFAULT, data);
      }, "cannot write node " + Quoted(path_) + " in " + Quoted(file_->path()));
}

void Node::ExtendBytes(int64_t bytes) {
  if (bytes <= extentBytes_) return;
  SetExtentOf(dataset_.get(), bytes);
  extentBytes_ = bytes;
}

// Bytes of a byte-stored node written through HDF5 (and its filters).
void Node::WriteBytes(int64_t fileStart, const uint8_t *data, int64_t count) {
  ExtendBytes(fileStart + count);
  WriteSlice(H5T_NATIVE_UINT8, fileStart, count, data, extentBytes_);
  if (count > 0) hdf5BytesEnd_ = std::max(hdf5BytesEnd_, fileStart + count);
}

// Hands the buffer's whole chunks to the file's compressor and keeps the rest
// (less than a chunk, with a packed node's open last byte) for later appends. A
// buffer that does not start on a chunk boundary first writes its bytes up to the
// boundary through HDF5: that chunk holds bytes written before, which HDF5 may
// still cache. The chunks queued lie past anything written before, so writing
// them directly never bypasses a cached copy.
void Node::QueueWholeChunks() {
  const int64_t chunk = directChunkBytes_;
  const int64_t perByte = PackedBits(type_) ? 8 / PackedBits(type_) : 1;
  const int64_t settled = int64_t(bytes_.size()) - (length_ % perByte ? 1 : 0);
  const int64_t head = std::min(settled, (chunk - bufferStartByte_ % chunk) % chunk);
  if (head > 0) WriteBytes(bufferStartByte_, bytes_.data(), head);
  const int64_t chunks = (settled - head) / chunk;
  const int64_t sent = head + chunks * chunk;
  if (chunks > 0) {
    std::unique_ptr<ChunkJob> job = file_->Workers().Spare();
    job->node = this;
    job->inflate = false;
    job->firstByte = bufferStartByte_ + head;
    job->chunkBytes = chunk;
    job->chunkCount = chunks;
    job->inputOffset = head;
    job->trend = &deflateTrend_;
    // The job takes the buffer as it is; the node goes on in the job's old one.
    job->input.swap(bytes_);
    bytes_.assign(job->input.begin() + sent, job->input.end());
    bytes_.reserve(size_t(ByteBufferLimit()));
    file_->QueueChunks(std::move(job));
  } else {
    bytes_.erase(bytes_.begin(), bytes_.begin() + sent);
  }
  bufferStartByte_ += sent;
}

void Node::WriteChunks(const ChunkJob &job) {
  if (job.failed)
    throw Error("cannot compress node " + Quoted(path_) + " of " + Quoted(file_->path()));
  const hid_t dataset = job.toStringEnds ? stringEnds_.get() : dataset_.get();
  if (directChunkBytes_ > 0)
    ExtendBytes(job.extent >= 0 ? job.extent : job.firstByte + job.chunkCount * job.chunkBytes);
  else
    SetExtentOf(dataset, job.extent);
  for (int64_t i = 0; i < job.chunkCount; ++i) {
    const hsize_t offset = hsize_t((job.firstByte + i * job.chunkBytes) / job.elementBytes);
    const bool asIs = job.storedAsIs[size_t(i)] != 0;
    const std::vector<uint8_t> &out = job.output[size_t(i)];
    const herr_t written =
        asIs ? H5Dwrite_chunk(dataset, H5P_DEFAULT, kDeflateSkipped, &offset,
                              size_t(job.chunkBytes), job.Chunk(i))
             : H5Dwrite_chunk(dataset, H5P_DEFAULT, 0, &offset, out.size(), out.data());
    if (written < 0)
      throw Hdf5Failure("cannot write node " + Quoted(path_) + " in " + Quoted(file_->path()));
  }
}

// Hands `bytes` bytes of elements, to be stored from element firstElement of the
// node's dataset (or its record ends) on, to the workers as whole chunks: each
// byte-shuffled as HDF5's shuffle filter stores it, the last one padded with the
// fill value (zeros). firstElement starts a chunk.
void Node::QueuePaddedChunks(const void *data, int64_t bytes, int64_t elementBytes,
                             int64_t chunkElements, int64_t firstElement, int64_t extent,
                             bool toStringEnds) {
  const int64_t chunkBytes = chunkElements * elementBytes;
  const int64_t chunks = (bytes + chunkBytes - 1) / chunkBytes;
  std::unique_ptr<ChunkJob> job = file_->Workers().Spare();
  job->node = this;
  job->inflate = false;
  job->toStringEnds = toStringEnds;
  job->elementBytes = elementBytes;
  job->extent = extent;
  job->firstByte = firstElement * elementBytes;
  job->chunkBytes = chunkBytes;
  job->chunkCount = chunks;
  job->inputOffset = 0;
  job->input.assign(size_t(chunks * chunkBytes), 0);
  const uint8_t *in = static_cast<const uint8_t *>(data);
  if (elementBytes == 1) {
    std::memcpy(job->input.data(), in, size_t(bytes));
  } else {
    const int64_t elements = bytes / elementBytes;
    for (int64_t c = 0; c < chunks; ++c) {
      uint8_t *out = job->input.data() + c * chunkBytes;
      const int64_t first = c * chunkElements;
      const int64_t n = std::min(chunkElements, elements - first);
      for (int64_t e = 0; e < n; ++e)
        for (int64_t b = 0; b < elementBytes; ++b)
          out[b * chunkElements + e] = in[(first + e) * elementBytes + b];
    }
  }
  file_->QueueChunks(std::move(job));
}

void Node::QueueLastChunks() {
  if (!isArray_ || !dirty_) return;
  const uint16_t probe = 1;
  uint8_t lowByte;
  std::memcpy(&lowByte, &probe, 1);
  if (lowByte != 1) return;  // the datasets store little-endian numbers
  switch (type_) {
    case ElementType::Bit1:
    case ElementType::Bit2:
    case ElementType::UInt8: {
      const int64_t chunk = directChunkBytes_;
      if (chunk == 0 || bytes_.empty() || bufferStartByte_ % chunk != 0 ||
          bufferStartByte_ < hdf5BytesEnd_)
        return;
      const int64_t n = int64_t(bytes_.size());
      QueuePaddedChunks(bytes_.data(), n, 1, chunk, bufferStartByte_, bufferStartByte_ + n, false);
      bufferStartByte_ += n;
      bytes_.clear();
      break;
    }
    case ElementType::Int32:
      if (chunkElements_ == 0 || ints_.empty() || storedLength_ % chunkElements_ != 0) return;
      QueuePaddedChunks(ints_.data(), 4 * int64_t(ints_.size()), 4, chunkElements_, storedLength_,
                        length_, false);
      ints_.clear();
      storedLength_ = length_;
      break;
    case ElementType::String: {
      if (chunkElements_ == 0 || stringOffsets_.empty() || storedStringBytes_ % chunkElements_ != 0 ||
          storedLength_ % endsChunkElements_ != 0)
        return;
      const int64_t recordBytes = int64_t(stringBytes_.size());
      QueuePaddedChunks(stringBytes_.data(), recordBytes, 1, chunkElements_, storedStringBytes_,
                        storedStringBytes_ + recordBytes, false);
      QueuePaddedChunks(stringOffsets_.data(), 8 * int64_t(stringOffsets_.size()), 8,
                        endsChunkElements_, storedLength_, length_, true);
      storedStringBytes_ += recordBytes;
      stringBytes_.clear();
      stringOffsets_.clear();
      storedLength_ = length_;
      break;
    }
  }
}

void Node::ReadSlice(hid_t memType, int64_t fileStart, int64_t count, void *data) const {
  ReadSliceOf(dataset_.get(), memType, fileStart, count, data);
}

void Node::ReadSliceOf(hid_t dataset, hid_t memType, int64_t fileStart, int64_t count,
                       void *data) const {
  if (count == 0) return;
  TransferSlice(dataset, fileStart, count, [&](hid_t memSpace, hid_t fileSpace) {
        return H5Dread(dataset, memType, memSpace, fileSpace, H5P_DEFAULT, data);
      }, "cannot read node " + Quoted(path_) + " in " + Quoted(file_->path()));
}

void Node::EnableChunkReads() {
  if (PackedBits(type_) == 0 && type_ != ElementType::UInt8) return;
  H5Handle creation(H5Dget_create_plist(dataset_.get()), H5Pclose);
  H5Handle fileType(H5Dget_type(dataset_.get()), H5Tclose);
  hsize_t chunk = 0;
  if (!creation.valid() || !fileType.valid() || H5Tget_size(fileType.get()) != 1 ||
      H5Pget_layout(creation.get()) != H5D_CHUNKED || H5Pget_chunk(creation.get(), 1, &chunk) != 1 ||
      chunk == 0 || int64_t(chunk) > kLargestReadChunk)
    return;
  // Shuffle leaves one-byte elements as they are; any other filter needs HDF5.
  int deflateAt = -1;
  const int filters = H5Pget_nfilters(creation.get());
  for (int i = 0; i < filters; ++i) {
    unsigned flags = 0, config = 0;
    size_t values = 0;
    const H5Z_filter_t filter =
        H5Pget_filter2(creation.get(), unsigned(i), &flags, &values, nullptr, 0, nullptr, &config);
    if (filter == H5Z_FILTER_DEFLATE && deflateAt < 0) deflateAt = i;
    else if (filter != H5Z_FILTER_SHUFFLE) return;
  }
  if (deflateAt < 0 || deflateAt > 31) return;
  readChunkBytes_ = int64_t(chunk);
  deflateFilterBit_ = 1u << deflateAt;
}

// Bytes of a byte-stored node, from HDF5 or from the read-ahead of its chunks.
void Node::ReadStoredBytes(int64_t fileStart, int64_t count, uint8_t *out) {
  if (readChunkBytes_ == 0) {
    ReadSlice(H5T_NATIVE_UINT8, fileStart, count, out);
    return;
  }
  const int64_t chunk = readChunkBytes_;
  for (int64_t byte = fileStart; byte < fileStart + count;) {
    const ChunkJob &job = InflatedChunk(byte / chunk);
    const int64_t offset = byte % chunk;
    const int64_t n = std::min(chunk - offset, fileStart + count - byte);
    std::memcpy(out + (byte - fileStart), job.output[0].data() + offset, size_t(n));
    byte += n;
  }
}

// The chunk, inflated. A read out of order starts the read-ahead again there.
const ChunkJob &Node::InflatedChunk(int64_t chunk) {
  ChunkWorkers &workers = file_->Workers();
  if (chunk < readAheadFirst_ || chunk > readAheadFirst_ + int64_t(readAhead_.size())) {
    DropReadAhead();
    readAheadWindow_ = 1;
  }
  while (!readAhead_.empty() && readAheadFirst_ < chunk) {
    workers.Wait(*readAhead_.front());
    workers.Recycle(std::move(readAhead_.front()));
    readAhead_.pop_front();
    ++readAheadFirst_;
    readAheadWindow_ = std::min(kReadAheadChunks, 2 * readAheadWindow_);
  }
  if (readAhead_.empty()) readAheadFirst_ = chunk;
  const int64_t lastChunk = (extentBytes_ - 1) / readChunkBytes_;
  while (readAhead_.size() < readAheadWindow_ &&
         readAheadFirst_ + int64_t(readAhead_.size()) <= lastChunk)
    StartChunkRead(readAheadFirst_ + int64_t(readAhead_.size()));
  if (readAhead_.empty())
    throw Error("byte " + std::to_string(chunk * readChunkBytes_) + " is outside node " +
                Quoted(path_) + " of " + Quoted(file_->path()));
  ChunkJob &job = *readAhead_.front();
  workers.Wait(job);
  if (job.failed)
    throw Error("node " + Quoted(path_) + " of " + Quoted(file_->path()) +
                " is damaged: a chunk does not hold what its size says");
  return job;
}

// Reads a chunk as stored and hands it to the workers to inflate.
void Node::StartChunkRead(int64_t chunk) {
  const std::string failure = "cannot read node " + Quoted(path_) + " in " + Quoted(file_->path());
  ChunkWorkers &workers = file_->Workers();
  std::unique_ptr<ChunkJob> job = workers.Spare();
  job->node = this;
  job->inflate = true;
  job->firstByte = chunk * readChunkBytes_;
  job->chunkBytes = readChunkBytes_;
  job->chunkCount = 1;
  job->inputOffset = 0;
  hsize_t offset = hsize_t(job->firstByte), stored = 0;
  if (H5Dget_chunk_storage_size(dataset_.get(), &offset, &stored) < 0) throw Hdf5Failure(failure);
  if (stored == 0) {  // never written: the fill value, zeros
    job->storedPlain = true;
    job->input.assign(size_t(readChunkBytes_), 0);
  } else {
    // No deflate stream of a chunk is much longer than the chunk.
    if (int64_t(stored) > readChunkBytes_ + readChunkBytes_ / 8 + 1024)
      throw Error("node " + Quoted(path_) + " of " + Quoted(file_->path()) +
                  " is damaged: a chunk is stored longer than it can be");
    job->input.resize(size_t(stored));
    uint32_t skippedFilters = 0;
    if (H5Dread_chunk(dataset_.get(), H5P_DEFAULT, &offset, &skippedFilters, job->input.data()) < 0)
      throw Hdf5Failure(failure);
    job->storedPlain = (skippedFilters & deflateFilterBit_) != 0;
  }
  workers.Start(*job);
  readAhead_.push_back(std::move(job));
}

void Node::DropReadAhead() {
  if (readAhead_.empty()) return;
  ChunkWorkers &workers = file_->Workers();
  for (std::unique_ptr<ChunkJob> &job : readAhead_) workers.Wait(*job);
  try {
    for (std::unique_ptr<ChunkJob> &job : readAhead_) workers.Recycle(std::move(job));
  } catch (...) {
  }
  readAhead_.clear();
}

void Node::Flush() {
  if (!isArray_ || !dirty_) return;
  RequireWritable();
  switch (type_) {
    case ElementType::Bit1:
    case ElementType::Bit2:
    case ElementType::UInt8: {
      if (directChunkBytes_ > 0) {
        if (int64_t(bytes_.size()) >= directChunkBytes_) QueueWholeChunks();
        file_->WriteFinishedChunks(true);
      }
      if (bytes_.empty()) break;  // all of it went to the workers
      WriteBytes(bufferStartByte_, bytes_.data(), int64_t(bytes_.size()));
      // A last byte still open for packing stays in the buffer and is rewritten later.
      const int64_t perByte = PackedBits(type_) ? 8 / PackedBits(type_) : 1;
      const uint8_t openByte = bytes_.back();
      bytes_.clear();
      if (length_ % perByte) bytes_.push_back(openByte);
      bufferStartByte_ = length_ / perByte;
      break;
    }
    case ElementType::Int32:
      WriteSlice(H5T_NATIVE_INT32, storedLength_, int64_t(ints_.size()), ints_.data(), length_);
      ints_.clear();
      break;
    case ElementType::String: {
      const int64_t recordBytes = int64_t(stringBytes_.size());
      WriteSlice(H5T_NATIVE_UINT8, storedStringBytes_, recordBytes, stringBytes_.data(),
                 storedStringBytes_ + recordBytes);
      WriteSliceOf(stringEnds_.get(), H5T_NATIVE_INT64, storedLength_,
                   int64_t(stringOffsets_.size()), stringOffsets_.data(), length_);
      storedStringBytes_ += recordBytes;
      stringBytes_.clear();
      stringOffsets_.clear();
      break;
    }
  }
  int64_t length = length_;
  H5Handle attribute(H5Aopen(dataset_.get(), kLengthAttribute, H5P_DEFAULT), H5Aclose);
  if (!attribute.valid() || H5Awrite(attribute.get(), H5T_NATIVE_INT64, &length) < 0)
    throw Hdf5Failure("cannot record the length of node " + Quoted(path_));
  storedLength_ = length_;
  dirty_ = false;
}

void Node::AttachStringEnds(H5Handle ends, int64_t storedBytes) {
  stringEnds_ = std::move(ends);
  storedStringBytes_ = storedBytes;
}

// The ends of a reopened string node, checked against both datasets' sizes.
void Node::LoadStringEnds(const std::string &endsName) {
  auto damaged = [&] {
    return Error("node " + Quoted(path_) + " of " + Quoted(file_->path()) +
                 " is damaged: its string records do not add up");
  };
  H5Handle ends(H5Dopen2(file_->handle(), endsName.c_str(), H5P_DEFAULT), H5Dclose);
  if (!ends.valid()) throw damaged();
  auto extent = [](hid_t dataset) -> int64_t {
    H5Handle space(H5Dget_space(dataset), H5Sclose);
    hsize_t size = 0;
    if (!space.valid() || H5Sget_simple_extent_ndims(space.get()) != 1 ||
        H5Sget_simple_extent_dims(space.get(), &size, nullptr) < 0)
      return -1;
    return int64_t(size);
  };
  const int64_t recordBytes = extent(dataset_.get()), endCount = extent(ends.get());
  if (recordBytes < 0 || endCount != length_) throw damaged();
  int64_t last = 0;
  if (length_ > 0) ReadSliceOf(ends.get(), H5T_NATIVE_INT64, length_ - 1, 1, &last);
  if (last < 0 || last != recordBytes || last < length_) throw damaged();
  AttachStringEnds(std::move(ends), last);
}

void Node::LoadPackedTail() {
  const int bits = PackedBits(type_);
  if (bits == 0 || length_ % (8 / bits) == 0) return;
  const int64_t perByte = 8 / bits;
  uint8_t last = 0;
  ReadSlice(H5T_NATIVE_UINT8, length_ / perByte, 1, &last);
  bytes_.assign(1, uint8_t(last & ((1u << (bits * (length_ % perByte))) - 1)));
  bufferStartByte_ = length_ / perByte;
}

bool Node::FlushDataset() {
  bool flushed = !dataset_.valid() || H5Dflush(dataset_.get()) >= 0;
  if (stringEnds_.valid() && H5Dflush(stringEnds_.get()) < 0) flushed = false;
  return flushed;
}

bool Node::CloseDataset() {
  // Closing writes out what HDF5 still caches for the dataset (its last chunks):
  // a failure here is lost data, not a detail of teardown.
  bool closed = !dataset_.valid() || H5Dclose(dataset_.Release()) >= 0;
  if (stringEnds_.valid() && H5Dclose(stringEnds_.Release()) < 0) closed = false;
  std::vector<uint8_t>().swap(bytes_);
  std::vector<int32_t>().swap(ints_);
  std::vector<char>().swap(stringBytes_);
  std::vector<int64_t>().swap(stringOffsets_);
  return closed;
}

void Node::Abandon() {
  dataset_.Release();
  stringEnds_.Release();
  readAhead_.clear();
  std::vector<uint8_t>().swap(bytes_);
  std::vector<int32_t>().swap(ints_);
  std::vector<char>().swap(stringBytes_);
  std::vector<int64_t>().swap(stringOffsets_);
}

void Node::RequireReadable(bool packedOnly) const {
  file_->RequireOpen();
  RequireArray("read");
  RequireNumeric();
  if (packedOnly ? PackedBits(type_) == 0 : type_ == ElementType::Int32)
    throw Error("node " + Quoted(path_) + " stores " + ElementTypeName(type_) + " numbers, not " +
                (packedOnly ? "packed bits" : "bytes"));
}

int64_t Node::PackedByteCount(int64_t count) const {
  const int64_t perByte = 8 / std::max(1, PackedBits(type_));
  return (count + perByte - 1) / perByte;
}

template <class Sink>
void Node::ReadPackedPieces(int64_t start, int64_t count, const Sink &sink) {
  const int64_t perByte = 8 / PackedBits(type_);
  std::vector<uint8_t> piece;
  for (int64_t done = 0; done < count;) {
    const int64_t first = start + done;
    // Whole output bytes per piece, so each piece's output starts on a byte.
    const int64_t n = std::min(count - done, kReadPieceBytes * perByte);
    const int64_t firstByte = first / perByte;
    piece.resize(size_t((first + n - 1) / perByte - firstByte + 1));
    ReadStoredBytes(firstByte, int64_t(piece.size()), piece.data());
    sink(piece.data(), first % perByte, n, done);
    done += n;
  }
}

namespace {

// Each packed byte spread to its 4 (bit2) or 8 (bit1) values, first value in the
// lowest byte: unpacking is one table load and one store per packed byte.
template <unsigned Bits, class Word>
struct SpreadTable {
  Word entries[256];
  SpreadTable() : entries() {
    constexpr unsigned perByte = 8 / Bits, mask = (1u << Bits) - 1;
    for (unsigned b = 0; b < 256; ++b)
      for (unsigned k = 0; k < perByte; ++k)
        entries[b] |= Word((b >> (k * Bits)) & mask) << (8 * k);
  }
};

// Values [offset, offset + n) of packed bytes `in`, one byte each, into out.
template <unsigned Bits, class Word>
void UnpackValues(const uint8_t *in, int64_t offset, int64_t n, uint8_t *out) {
  static const SpreadTable<Bits, Word> table;
  constexpr int64_t perByte = 8 / Bits;
  constexpr unsigned mask = (1u << Bits) - 1;
  int64_t i = 0;
  auto one = [&](int64_t e) { return uint8_t((in[e / perByte] >> ((e % perByte) * Bits)) & mask); };
  for (; i < n && (offset + i) % perByte != 0; ++i) out[i] = one(offset + i);
  for (; n - i >= perByte; i += perByte) {
    const Word spread = table.entries[in[(offset + i) / perByte]];
    for (int64_t k = 0; k < perByte; ++k) out[i + k] = uint8_t(spread >> (8 * k));
  }
  for (; i < n; ++i) out[i] = one(offset + i);
}

}  // namespace

void Node::ReadBytes(int64_t start, int64_t count, uint8_t *out) {
  RequireReadable(false);
  CheckSlice(start, count);
  Flush();
  if (count == 0) return;
  if (type_ == ElementType::UInt8) {
    ReadStoredBytes(start, count, out);
    return;
  }
  const bool bit2 = type_ == ElementType::Bit2;
  ReadPackedPieces(start, count, [&](const uint8_t *bytes, int64_t offset, int64_t n, int64_t done) {
    if (bit2) UnpackValues<2, uint32_t>(bytes, offset, n, out + done);
    else UnpackValues<1, uint64_t>(bytes, offset, n, out + done);
  });
}

void Node::ReadPacked(int64_t start, int64_t count, uint8_t *out) {
  RequireReadable(true);
  CheckSlice(start, count);
  Flush();
  if (count == 0) return;
  const int bits = PackedBits(type_);
  const int64_t perByte = 8 / bits;
  ReadPackedPieces(start, count, [&](const uint8_t *bytes, int64_t offset, int64_t n, int64_t done) {
    uint8_t *to = out + done / perByte;
    const int64_t outBytes = (n + perByte - 1) / perByte;
    const int64_t inBytes = (offset + n + perByte - 1) / perByte;
    const unsigned shift = unsigned(offset * bits);
    if (shift == 0) {
      std::memcpy(to, bytes, size_t(outBytes));
    } else {
      for (int64_t j = 0; j < outBytes; ++j)
        to[j] = uint8_t(bytes[j] >> shift | (j + 1 < inBytes ? bytes[j + 1] << (8 - shift) : 0));
    }
    if (n % perByte) to[outBytes - 1] &= uint8_t((1u << (bits * (n % perByte))) - 1);
  });
}

void Node::ReadInts(int64_t start, int64_t count, int32_t *out) {
  file_->RequireOpen();
  RequireArray("read");
  RequireNumeric();
  CheckSlice(start, count);
  Flush();
  if (type_ == ElementType::Int32) {
    ReadSlice(H5T_NATIVE_INT32, start, count, out);
    return;
  }
  std::vector<uint8_t> piece(size_t(std::min(count, kReadPieceBytes)));
  for (int64_t done = 0; done < count;) {
    const int64_t n = std::min(count - done, kReadPieceBytes);
    ReadBytes(start + done, n, piece.data());
    std::copy(piece.begin(), piece.begin() + n, out + done);
    done += n;
  }
}

void Node::ReadStrings(int64_t start, int64_t count, const StringSink &sink) {
  file_->RequireOpen();
  RequireArray("read");
  if (type_ != ElementType::String)
    throw Error("node " + Quoted(path_) + " stores numbers, not strings");
  CheckSlice(start, count);
  Flush();
  auto damaged = [&] {
    return Error("node " + Quoted(path_) + " of " + Quoted(file_->path()) +
                 " is damaged: its string records do not add up");
  };
  std::vector<int64_t> ends;
  std::vector<uint8_t> records;
  std::vector<char> text;
  std::vector<int64_t> textStart;
  std::vector<const char *> pointers;
  for (int64_t done = 0; done < count;) {
    const int64_t n = std::min(count - done, kReadPieceStrings);
    const int64_t first = start + done;
    // The end of the record before `first` is where its record begins.
    ends.assign(size_t(n + 1), 0);
    if (first > 0) ReadSliceOf(stringEnds_.get(), H5T_NATIVE_INT64, first - 1, n + 1, ends.data());
    else ReadSliceOf(stringEnds_.get(), H5T_NATIVE_INT64, 0, n, ends.data() + 1);
    for (int64_t i = 0; i < n; ++i)
      if (ends[size_t(i)] < 0 || ends[size_t(i + 1)] <= ends[size_t(i)] ||
          ends[size_t(i + 1)] > storedStringBytes_)
        throw damaged();
    records.resize(size_t(ends[size_t(n)] - ends[0]));
    ReadSlice(H5T_NATIVE_UINT8, ends[0], int64_t(records.size()), records.data());
    text.clear();
    textStart.clear();
    for (int64_t i = 0; i < n; ++i) {
      const uint8_t *record = records.data() + (ends[size_t(i)] - ends[0]);
      const int64_t length = ends[size_t(i + 1)] - ends[size_t(i)];
      if (record[0] > 1) throw damaged();
      textStart.push_back(record[0] == 0 ? -1 : int64_t(text.size()));
      if (record[0] == 1) {
        text.insert(text.end(), record + 1, record + length);
        text.push_back('\0');
      }
    }
    pointers.clear();
    for (int64_t offset : textStart) pointers.push_back(offset < 0 ? nullptr : text.data() + offset);
    sink(done, n, pointers.data());
    done += n;
  }
}

// ---- Descriptors and forks

namespace {

// HDF5 locks an open file with flock(), a lock of the open file description: a
// forked child shares its parent's description, so the lock outlived the
// parent's close for as long as any child forked meanwhile lived (and a child
// unlocking would have released the parent's lock). So every open file's
// descriptor is close-on-exec, which covers programs R runs, and in a forked
// child it is pointed at a fresh, unlocked, read-only description of the same
// file, which covers R's parallel package. The parent waits for the child to
// have done so (a pipe the child closes), so the parent's close releases its
// lock as soon as fork() has returned.
struct OpenDescriptor {
  const File *file;
  int descriptor;
};

std::mutex openDescriptorsMutex;
std::vector<OpenDescriptor> openDescriptors;  // guarded by openDescriptorsMutex
int childDetached[2] = {-1, -1};              // the pipe of the fork under way

bool SameFile(int a, int b) {
  struct stat first, second;
  return fstat(a, &first) == 0 && fstat(b, &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

// "/proc/self/fd/<descriptor>", written without the C library's formatting.
void ProcPath(int descriptor, char (&out)[40]) {
  const char prefix[] = "/proc/self/fd/";
  std::memcpy(out, prefix, sizeof prefix - 1);
  char digits[12];
  int count = 0;
  do {
    digits[count++] = char('0' + descriptor % 10);
    descriptor /= 10;
  } while (descriptor > 0 && count < 11);
  for (int i = 0; i < count; ++i) out[sizeof prefix - 1 + i] = digits[count - 1 - i];
  out[sizeof prefix - 1 + count] = '\0';
}

void BeforeFork() {
  openDescriptorsMutex.lock();
  childDetached[0] = childDetached[1] = -1;
  if (!openDescriptors.empty() && pipe2(childDetached, O_CLOEXEC) != 0)
    childDetached[0] = childDetached[1] = -1;
}

// Also runs when fork() failed: with no child, the read ends at once.
void InParentAfterFork() {
  if (childDetached[0] >= 0) {
    close(childDetached[1]);
    char done;
    while (read(childDetached[0], &done, 1) < 0 && errno == EINTR) {
    }
    close(childDetached[0]);
  }
  openDescriptorsMutex.unlock();
}

// Runs in the child right after fork, with the child's only thread: system calls
// only, nothing allocated.
void InChildAfterFork() {
  for (const OpenDescriptor &open : openDescriptors) {
    char procPath[40];
    ProcPath(open.descriptor, procPath);
    int fresh = ::open(procPath, O_RDONLY | O_CLOEXEC);
    if (fresh < 0) fresh = ::open(open.file->path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fresh < 0) continue;  // no way to part from the parent's description
    if (SameFile(fresh, open.descriptor)) {
      const off_t position = lseek(open.descriptor, 0, SEEK_CUR);
      if (position >= 0) lseek(fresh, position, SEEK_SET);
      dup3(fresh, open.descriptor, O_CLOEXEC);
    }
    close(fresh);
  }
  if (childDetached[0] >= 0) {
    close(childDetached[0]);
    close(childDetached[1]);  // what the parent waits for
  }
  openDescriptorsMutex.unlock();
}

void RegisterDescriptor(const File *file) {
  static std::once_flag forkHandlers;
  std::call_once(forkHandlers, [] {
    pthread_atfork(BeforeFork, InParentAfterFork, InChildAfterFork);
  });
  void *handle = nullptr;
  if (H5Fget_vfd_handle(file->handle(), H5P_DEFAULT, &handle) < 0 || handle == nullptr) return;
  const int descriptor = *static_cast<int *>(handle);
  const int flags = fcntl(descriptor, F_GETFD);
  if (flags >= 0) fcntl(descriptor, F_SETFD, flags | FD_CLOEXEC);
  std::lock_guard<std::mutex> lock(openDescriptorsMutex);
  openDescriptors.push_back({file, descriptor});
}

// Whether this process has the file at path open as a container (which HDF5
// refuses to open again in another mode, locking or not).
bool OpenHere(const std::string &path) {
  struct stat wanted, open;
  if (stat(path.c_str(), &wanted) != 0) return false;
  std::lock_guard<std::mutex> lock(openDescriptorsMutex);
  for (const OpenDescriptor &entry : openDescriptors)
    if (fstat(entry.descriptor, &open) == 0 && open.st_dev == wanted.st_dev &&
        open.st_ino == wanted.st_ino)
      return true;
  return false;
}

void UnregisterDescriptor(const File *file) {
  std::lock_guard<std::mutex> lock(openDescriptorsMutex);
  openDescriptors.erase(std::remove_if(openDescriptors.begin(), openDescriptors.end(),
                                       [&](const OpenDescriptor &open) { return open.file == file; }),
                        openDescriptors.end());
}

}  // namespace

// ---- File

File::File(std::string path, H5Handle handle, bool readOnly)
    : path_(std::move(path)),
      handle_(std::move(handle)),
      readOnly_(readOnly),
      ownerProcess_(CurrentProcess()) {
  nodes_[""] = std::make_unique<Node>(this, "");
  RegisterDescriptor(this);
}

bool File::InForkedChild() const { return CurrentProcess() != ownerProcess_; }

File::~File() {
  try {
    Close();
  } catch (...) {
    // Teardown of a file nobody closed: nothing left to report to.
  }
}

namespace {

// The identity of a file: its device and inode.
bool Identify(int descriptor, struct stat *info) { return fstat(descriptor, info) == 0; }

// Removes the file at path if it is still the one identified by made.
void RemoveIfSame(const std::string &path, const struct stat &made) {
  struct stat now;
  if (stat(path.c_str(), &now) == 0 && now.st_dev == made.st_dev && now.st_ino == made.st_ino)
    unlink(path.c_str());
}

// Why a container file that HDF5 would not open cannot be opened, told apart by
// asking the system: the file itself cannot be opened (its reason), this process
// has it open already, another open of it holds HDF5's lock (the same lock HDF5
// takes), or else its contents are not a whole container. hdf5Reason is HDF5's
// own account, read before anything else could clear it.
Error OpenFailure(const std::string &path, bool readOnly, const std::string &hdf5Reason) {
  const std::string what = "cannot open container file " + Quoted(path) +
                           (readOnly ? "" : " for writing");
  const int descriptor = ::open(path.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
  if (descriptor < 0) return Error(what + ": " + std::strerror(errno));
  const bool locked = flock(descriptor, (readOnly ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0 &&
                      errno == EWOULDBLOCK;
  close(descriptor);  // and with it the lock just taken
  if (locked || OpenHere(path)) return Error(what + " (is it open elsewhere?)");
  return Error(what + ": it is damaged or incomplete" +
               (hdf5Reason.empty() ? std::string() : " (" + hdf5Reason + ")"));
}

}  // namespace

std::unique_ptr<File> File::Create(const std::string &path, bool overwrite) {
  // The newest file format checksums HDF5's own metadata (object headers, chunk
  // indices), so damage there is reported instead of being read.
  H5Handle access(H5Pcreate(H5P_FILE_ACCESS), H5Pclose);
  H5Handle creation(H5Pcreate(H5P_FILE_CREATE), H5Pclose);
  if (!access.valid() || !creation.valid() ||
      H5Pset_libver_bounds(access.get(), H5F_LIBVER_LATEST, H5F_LIBVER_LATEST) < 0 ||
      !KeepLinksCompact(creation.get()))
    throw Hdf5Failure("cannot prepare container file " + Quoted(path));
  // A new file is made here first, so that one HDF5 cannot set up (a full disk)
  // is removed again, and only a file this call made.
  struct stat made;
  const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  const bool isNew = descriptor >= 0 && Identify(descriptor, &made);
  if (descriptor < 0 && errno == EEXIST && !overwrite)
    throw Error("file " + Quoted(path) + " already exists");
  if (descriptor < 0 && errno != EEXIST)
    throw Error("cannot create container file " + Quoted(path) + ": " + std::strerror(errno));
  H5Handle handle(H5Fcreate(path.c_str(), H5F_ACC_TRUNC, creation.get(), access.get()), H5Fclose);
  // HDF5 opens the file with O_TRUNC, after which ext4 writes the whole file out
  // when it is closed (milliseconds for an import's container, on the caller's
  // thread). Closing this descriptor only now, while the file is still empty,
  // takes that write instead.
  if (descriptor >= 0) close(descriptor);
  if (!handle.valid()) {
    Error failure = Hdf5Failure("cannot create container file " + Quoted(path));
    if (isNew) RemoveIfSame(path, made);
    throw failure;
  }
  try {
    return std::unique_ptr<File>(new File(path, std::move(handle), false));
  } catch (...) {
    handle.Reset();
    if (isNew) RemoveIfSame(path, made);
    throw;
  }
}

std::unique_ptr<File> File::Open(const std::string &path, bool readOnly) {
  if (!FileExists(path)) throw Error("file " + Quoted(path) + " does not exist");
  const htri_t isHdf5 = H5Fis_hdf5(path.c_str());
  if (isHdf5 == 0) throw Error("file " + Quoted(path) + " is not a container file (not HDF5)");
  H5Handle handle(isHdf5 > 0 ? H5Fopen(path.c_str(), readOnly ? H5F_ACC_RDONLY : H5F_ACC_RDWR,
                                       H5P_DEFAULT)
                             : H5I_INVALID_HID,
                  H5Fclose);
  if (!handle.valid()) throw OpenFailure(path, readOnly, Hdf5Reason());
  std::unique_ptr<File> file(new File(path, std::move(handle), readOnly));
  file->LoadNodes();
  return file;
}

namespace {

struct VisitState {
  std::vector<std::string> names;
  bool failed = false;
};

// Called from HDF5's C frames: must not throw.
herr_t CollectLink(hid_t, const char *name, const H5L_info_t *info, void *data) {
  auto *state = static_cast<VisitState *>(data);
  try {
    if (info->type == H5L_TYPE_HARD) state->names.emplace_back(name);
    return 0;
  } catch (...) {
    state->failed = true;
    return -1;
  }
}

std::string ReadStringAttribute(hid_t object, const char *name) {
  if (H5Aexists(object, name) <= 0) return std::string();
  H5Handle attribute(H5Aopen(object, name, H5P_DEFAULT), H5Aclose);
  H5Handle type(H5Aget_type(attribute.get()), H5Tclose);
  if (!type.valid() || H5Tget_class(type.get()) != H5T_STRING || H5Tis_variable_str(type.get()))
    return std::string();
  std::vector<char> text(H5Tget_size(type.get()) + 1, 0);
  if (H5Aread(attribute.get(), type.get(), text.data()) < 0) return std::string();
  return std::string(text.data());
}

}  // namespace

void File::LoadNodes() {
  VisitState state;
  if (H5Lvisit(handle_.get(), H5_INDEX_NAME, H5_ITER_INC, CollectLink, &state) < 0 || state.failed)
    throw Hdf5Failure("cannot list the nodes of container file " + Quoted(path_));
  for (const std::string &name : state.names) {
    H5Handle object(H5Oopen(handle_.get(), name.c_str(), H5P_DEFAULT), H5Oclose);
    if (!object.valid()) continue;
    H5I_type_t kind = H5Iget_type(object.get());
    if (kind == H5I_GROUP) {
      nodes_[name] = std::make_unique<Node>(this, name);
      continue;
    }
    ElementType type = ElementType::UInt8;
    if (kind != H5I_DATASET || !ElementTypeFromName(ReadStringAttribute(object.get(), kTypeAttribute), &type))
      continue;  // not one of ours
    int64_t length = 0;
    H5Handle attribute(H5Aopen(object.get(), kLengthAttribute, H5P_DEFAULT), H5Aclose);
    if (!attribute.valid() || H5Aread(attribute.get(), H5T_NATIVE_INT64, &length) < 0 || length < 0)
      throw Error("node " + Quoted(name) + " of " + Quoted(path_) + " has no valid length");
    auto node = std::make_unique<Node>(this, name, type, std::move(object), length);
    if (type == ElementType::String) node->LoadStringEnds(name + kStringEndsSuffix);
    if (!readOnly_) node->LoadPackedTail();
    if (readOnly_) node->EnableChunkReads();
    nodes_[name] = std::move(node);
  }
}

// Every step that writes is checked: HDF5 caches chunks and metadata, so a full
// disk may show only when a dataset or the file is closed. The first failure is
// reported, once everything is closed.
void File::Close() {
  if (!IsOpen()) return;
  UnregisterDescriptor(this);
  if (InForkedChild() && !readOnly_) {
    CloseInForkedChild();
    return;
  }
  std::string failure;
  auto keepFirst = [&](const std::string &message) {
    if (failure.empty()) failure = message;
  };
  for (auto &entry : nodes_) entry.second->DropReadAhead();
  // What every node still buffers goes to the workers at once, where it can (the
  // tables of an import, the last chunks of its planes): HDF5's own deflate would
  // compress it on this thread. Then the nodes whose chunks HDF5 still compresses
  // are written out, while the workers compress; then the workers' chunks, and the
  // nodes that write theirs.
  if (!readOnly_)
    for (auto &entry : nodes_) {
      try {
        entry.second->QueueLastChunks();
      } catch (const std::exception &e) {
        keepFirst(e.what());
      }
    }
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1 && !readOnly_) {
      try {
        WriteFinishedChunks(true);
      } catch (const std::exception &e) {
        keepFirst(e.what());
      }
    }
    for (auto &entry : nodes_) {
      Node &node = *entry.second;
      if (node.WritesChunksItself() != (pass == 1)) continue;
      try {
        node.Flush();
        if (pass == 0 && !readOnly_ && !node.FlushDataset())
          keepFirst(Hdf5Failure("cannot write node " + Quoted(entry.first) + " in " + Quoted(path_))
                        .what());
      } catch (const std::exception &e) {
        keepFirst(e.what());
      }
    }
  }
  workers_.reset();  // what is still queued after a failure is dropped
  if (!readOnly_ && H5Fflush(handle_.get(), H5F_SCOPE_LOCAL) < 0)
    keepFirst(Hdf5Failure("cannot write container file " + Quoted(path_)).what());
  for (auto &entry : nodes_)
    if (!entry.second->CloseDataset())
      keepFirst(Hdf5Failure("cannot write node " + Quoted(entry.first) + " in " + Quoted(path_))
                    .what());
  if (H5Fclose(handle_.Release()) < 0)
    keepFirst(Hdf5Failure("cannot close container file " + Quoted(path_)).what());
  if (!failure.empty()) throw Error(failure);
}

// The parent goes on writing the file: nothing buffered here is written, and no
// HDF5 object is closed, since closing writes. They stay allocated until this
// process ends.
void File::CloseInForkedChild() {
  for (auto &entry : nodes_) entry.second->Abandon();
  workers_.reset();
  handle_.Release();
}

ChunkWorkers &File::Workers() {
  if (!workers_) workers_ = std::make_unique<ChunkWorkers>(kDeflateLevel);
  return *workers_;
}

void File::QueueChunks(std::unique_ptr<ChunkJob> job) {
  Workers().Submit(std::move(job));
  WriteFinishedChunks(false);
}

// Writes the finished jobs, oldest first: every one when `all`, else those ready
// now and as many more as keep the queue within kMostQueuedJobs.
void File::WriteFinishedChunks(bool all) {
  if (!workers_) return;
  for (;;) {
    const bool wait = all || workers_->Submitted() > kMostQueuedJobs;
    std::unique_ptr<ChunkJob> job = workers_->TakeFinished(wait);
    if (!job) return;
    job->node->WriteChunks(*job);
    workers_->Recycle(std::move(job));
  }
}

void File::RequireOpen() const {
  if (!IsOpen()) throw Error("container file " + Quoted(path_) + " is closed");
  if (!readOnly_ && InForkedChild())
    throw Error("container file " + Quoted(path_) +
                " is open for writing in the process this one was forked from; a forked "
                "process can only close it");
}

std::string File::NormalizePath(const std::string &path) {
  std::string result;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(pos, end - pos);
    if (part == "." || part == "..")
      throw Error("node path " + Quoted(path) + " must not contain '.' or '..'");
    if (!part.empty()) result += (result.empty() ? "" : "/") + part;
    pos = end + 1;
  }
  return result;
}

Node *File::Find(const std::string &path) {
  auto it = nodes_.find(NormalizePath(path));
  return it == nodes_.end() ? nullptr : it->second.get();
}

Node &File::Get(const std::string &path) {
  RequireOpen();
  Node *node = Find(path);
  if (node == nullptr)
    throw Error("no node " + Quoted(NormalizePath(path)) + " in container file " + Quoted(path_));
  return *node;
}

Node &File::AddGroupChain(const std::string &path) {
  Node *group = &Root();
  size_t pos = 0;
  while (pos < path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    std::string prefix = path.substr(0, end);
    auto it = nodes_.find(prefix);
    if (it != nodes_.end()) {
      group = it->second.get();
      if (group->IsArray())
        throw Error("node " + Quoted(prefix) + " is an array, not a group");
    } else {
      H5Handle creation(H5Pcreate(H5P_GROUP_CREATE), H5Pclose);
      if (!creation.valid() || !KeepLinksCompact(creation.get()))
        throw Hdf5Failure("cannot prepare group " + Quoted(prefix));
      H5Handle created(H5Gcreate2(handle_.get(), prefix.c_str(), H5P_DEFAULT, creation.get(),
                                  H5P_DEFAULT),
                       H5Gclose);
      if (!created.valid()) throw Hdf5Failure("cannot create group " + Quoted(prefix));
      auto node = std::make_unique<Node>(this, prefix);
      group = node.get();
      nodes_[prefix] = std::move(node);
    }
    pos = end + 1;
  }
  return *group;
}

namespace {

// A chunked, extendible 1-D dataset of `fileType`, empty.
H5Handle CreateArrayDataset(hid_t file, const std::string &name, hid_t fileType, hsize_t chunk) {
  hsize_t size = 0, maxSize = H5S_UNLIMITED;
  H5Handle space(H5Screate_simple(1, &size, &maxSize), H5Sclose);
  H5Handle creation(H5Pcreate(H5P_DATASET_CREATE), H5Pclose);
  // Compressed chunks: a chunk's bytes past the node's end are filled with
  // zeros, which cost next to nothing, so a small node makes a small file.
  if (!space.valid() || !creation.valid() || H5Pset_chunk(creation.get(), 1, &chunk) < 0 ||
      H5Pset_fill_time(creation.get(), H5D_FILL_TIME_ALLOC) < 0 ||
      H5Pset_shuffle(creation.get()) < 0 || H5Pset_deflate(creation.get(), kDeflateLevel) < 0)
    throw Error("cannot prepare node " + Quoted(name));
  H5Handle dataset(H5Dcreate2(file, name.c_str(), fileType, space.get(), H5P_DEFAULT,
                              creation.get(), H5P_DEFAULT),
                   H5Dclose);
  if (!dataset.valid()) throw Hdf5Failure("cannot create node " + Quoted(name));
  return dataset;
}

// Elements per chunk for a dataset of about expectedBytes (-1: unknown): a power of
// two of bytes from kSmallestChunkBytes up to largestBytes.
hsize_t ChunkElements(int64_t expectedBytes, int64_t largestBytes, int64_t elementBytes) {
  int64_t chunkBytes = largestBytes;
  if (expectedBytes >= 0) {
    chunkBytes = kSmallestChunkBytes;
    while (chunkBytes < expectedBytes && chunkBytes < largestBytes) chunkBytes *= 2;
  }
  return hsize_t(chunkBytes / elementBytes);
}

bool EndsWith(const std::string &text, const std::string &suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

Node &File::AddNode(const std::string &path, ElementType type, int64_t expectedLength) {
  RequireOpen();
  if (readOnly_) throw Error("container file " + Quoted(path_) + " is opened read-only");
  std::string name = NormalizePath(path);
  if (name.empty()) throw Error("a node path must name a node below the root");
  if (EndsWith(name, kStringEndsSuffix))
    throw Error("node names ending in " + Quoted(kStringEndsSuffix) + " are reserved");
  if (nodes_.count(name)) throw Error("node " + Quoted(name) + " already exists");
  size_t slash = name.rfind('/');
  if (slash != std::string::npos) AddGroupChain(name.substr(0, slash));

  const bool bytes = type != ElementType::Int32 && type != ElementType::String;
  const int bits = PackedBits(type);
  const int64_t expectedBytes =
      expectedLength < 0 ? -1
      : bits ? (expectedLength * bits + 7) / 8
      : type == ElementType::Int32 ? 4 * expectedLength
      : type == ElementType::String ? kStringRecordGuess * expectedLength
      : expectedLength;
  const hid_t fileType = type == ElementType::Int32 ? H5T_STD_I32LE : H5T_STD_U8LE;
  const hsize_t chunkElements = ChunkElements(
      expectedBytes, bytes ? kByteChunkBytes : kOtherChunkBytes, type == ElementType::Int32 ? 4 : 1);
  H5Handle dataset = CreateArrayDataset(handle_.get(), name, fileType, chunkElements);
  H5Handle stringEnds;
  const hsize_t endsChunkElements =
      ChunkElements(expectedLength < 0 ? -1 : 8 * expectedLength, kOtherChunkBytes, 8);
  if (type == ElementType::String)
    stringEnds = CreateArrayDataset(handle_.get(), name + kStringEndsSuffix, H5T_STD_I64LE,
                                    endsChunkElements);

  const char *typeName = ElementTypeName(type);
  H5Handle nameType(H5Tcopy(H5T_C_S1), H5Tclose);
  H5Handle scalar(H5Screate(H5S_SCALAR), H5Sclose);
  bool ok = nameType.valid() && scalar.valid() &&
            H5Tset_size(nameType.get(), std::strlen(typeName) + 1) >= 0;
  if (ok) {
    H5Handle attribute(H5Acreate2(dataset.get(), kTypeAttribute, nameType.get(), scalar.get(),
                                  H5P_DEFAULT, H5P_DEFAULT),
                       H5Aclose);
    ok = attribute.valid() && H5Awrite(attribute.get(), nameType.get(), typeName) >= 0;
  }
  if (ok) {
    int64_t zero = 0;
    H5Handle attribute(H5Acreate2(dataset.get(), kLengthAttribute, H5T_STD_I64LE, scalar.get(),
                                  H5P_DEFAULT, H5P_DEFAULT),
                       H5Aclose);
    ok = attribute.valid() && H5Awrite(attribute.get(), H5T_NATIVE_INT64, &zero) >= 0;
  }
  if (!ok) throw Error("cannot describe node " + Quoted(name));

  auto node = std::make_unique<Node>(this, name, type, std::move(dataset), 0);
  if (bytes) node->SetDirectChunkBytes(int64_t(chunkElements));
  else node->SetChunkElements(int64_t(chunkElements), int64_t(endsChunkElements));
  if (type == ElementType::String) node->AttachStringEnds(std::move(stringEnds), 0);
  Node &added = *node;
  nodes_[name] = std::move(node);
  return added;
}

std::vector<std::string> File::ArrayPaths() const {
  std::vector<std::string> paths;
  for (const auto &entry : nodes_)
    if (entry.second->IsArray()) paths.push_back(entry.first);
  return paths;
}

}  // namespace arx
