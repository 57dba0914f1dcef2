// The container itself: an HDF5 file whose groups and 1-D datasets are the nodes.
// Plain C++ over the HDF5 C API; failures are thrown as arx::Error with a message
// fit for the user. Nothing here knows about R.
#pragma once

#include <hdf5.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "chunk_workers.h"

namespace arx {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string &message) : std::runtime_error(message) {}
};

enum class ElementType { Bit1, Bit2, UInt8, Int32, String };

// Bits per stored value of a packed type (bit1, bit2), 0 for the others.
int PackedBits(ElementType type);

const char *ElementTypeName(ElementType type);
bool ElementTypeFromName(const std::string &name, ElementType *type);
// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or code
// points past U+10FFFF): string nodes store UTF-8 and nothing else.
bool IsUtf8(const char *text);

// Owns one HDF5 identifier and closes it with the matching H5*close.
class H5Handle {
 public:
  using Closer = herr_t (*)(hid_t);
  H5Handle() = default;
  H5Handle(hid_t id, Closer closer) : id_(id), closer_(closer) {}
  H5Handle(const H5Handle &) = delete;
  H5Handle &operator=(const H5Handle &) = delete;
  H5Handle(H5Handle &&other) noexcept { *this = std::move(other); }
  H5Handle &operator=(H5Handle &&other) noexcept;
  ~H5Handle() { Reset(); }
  hid_t get() const { return id_; }
  bool valid() const { return id_ >= 0; }
  void Reset();  // closes now; errors are ignored (used on teardown paths)
  hid_t Release() {  // gives up ownership without closing
    hid_t id = id_;
    id_ = -1;
    return id;
  }

 private:
  hid_t id_ = -1;
  Closer closer_ = nullptr;
};

class File;

// A group or an array node. Arrays buffer appended elements in memory and write
// them to their chunked, extendible dataset in large pieces (Flush).
class Node {
 public:
  Node(File *file, std::string path) : file_(file), path_(std::move(path)) {}  // a group
  Node(File *file, std::string path, ElementType type, H5Handle dataset, int64_t length);

  File &file() const { return *file_; }
  const std::string &path() const { return path_; }
  bool IsArray() const { return isArray_; }
  ElementType type() const { return type_; }
  int64_t length() const { return length_; }  // elements, buffered ones included

  // Appends with conversion to the node's storage: bit1 and bit2 keep the low
  // one or two bits of each value, uint8 requires 0..255 (AppendInts), int32
  // widens bytes.
  void AppendBytes(const uint8_t *values, int64_t count);
  void AppendInts(const int32_t *values, int64_t count);
  // values[i] == nullptr stores a missing string.
  void AppendStrings(const char *const *values, int64_t count);

  // Reads elements [start, start + count), 0-based, of a numeric node (bit1 and
  // bit2 unpacked to 0..1 and 0..3) into out[0 .. count).
  void ReadInts(int64_t start, int64_t count, int32_t *out);
  // The same of a bit1, bit2 or uint8 node, one byte per element.
  void ReadBytes(int64_t start, int64_t count, uint8_t *out);
  // Elements [start, start + count) of a bit1 or bit2 node in the node's packing,
  // least significant bits first, element `start` in the lowest bits of out[0]:
  // fills PackedByteCount(count) bytes, unused high bits of the last byte 0.
  void ReadPacked(int64_t start, int64_t count, uint8_t *out);
  int64_t PackedByteCount(int64_t count) const;
  // Hands strings [start, start + count) to sink in pieces: sink(first, n, values),
  // values[i] == nullptr for a missing string. The pointers live during the call.
  using StringSink = std::function<void(int64_t first, int64_t n, const char *const *values)>;
  void ReadStrings(int64_t start, int64_t count, const StringSink &sink);

  // Throws unless [start, start + count), 0-based, lies within the node.
  void CheckSlice(int64_t start, int64_t count) const;

  void Flush();          // writes what is buffered; the node stays usable
  // Writes what HDF5 caches of the dataset (its chunks, compressed by its
  // filters); false where that fails.
  bool FlushDataset();
  bool CloseDataset();   // after Flush, on file close; drops the buffers; false: HDF5 failed
  void LoadPackedTail(); // a reopened writable bit1/bit2 node that ends mid-byte
  // String nodes: the dataset of record ends, and the record bytes on disk.
  void AttachStringEnds(H5Handle ends, int64_t storedBytes);
  // A byte-stored node created by this process: its whole chunks of this many bytes
  // are compressed on the file's worker threads and written as they are.
  void SetDirectChunkBytes(int64_t bytes) { directChunkBytes_ = bytes; }
  // Whether whole chunks go to the file's workers and are written as they come
  // back, rather than through HDF5's filters.
  bool WritesChunksItself() const { return directChunkBytes_ > 0; }
  // An int32 or string node created by this process: the elements of a chunk of
  // its dataset (for a string node, record bytes) and of its record ends.
  void SetChunkElements(int64_t elements, int64_t endsElements) {
    chunkElements_ = elements;
    endsChunkElements_ = endsElements;
  }
  // On close: hands what is buffered to the file's workers as whole chunks, the
  // last one padded, where it starts on a chunk boundary of a dataset created by
  // this process; Flush then writes only the node's length. Otherwise nothing.
  void QueueLastChunks();
  // Bytes the byte buffer holds at most before it is written out.
  int64_t ByteBufferLimit() const;
  // Writes a job of this node's chunks, compressed (the caller's thread only).
  void WriteChunks(const ChunkJob &job);
  // A byte-stored node of a file opened read-only, stored with no filter but
  // shuffle and deflate: its chunks are read as stored and inflated on the file's
  // worker threads, a few chunks ahead of sequential reads.
  void EnableChunkReads();
  void DropReadAhead();  // waits for the chunks still being inflated
  void LoadStringEnds(const std::string &endsName);  // a reopened node; checks the sizes
  // Drops the node without writing or closing anything: its HDF5 objects belong
  // to the process this one was forked from.
  void Abandon();

 private:
  void RequireArray(const char *what) const;
  void RequireWritable() const;
  void RequireNumeric() const;
  template <class Value>
  void AppendNumbers(const Value *values, int64_t count);
  template <class Value>
  void PackValues(const Value *values, int64_t count);
  template <class Stored, class Value>
  void BufferValues(std::vector<Stored> &buffer, const Value *values, int64_t count);
  void RequireReadable(bool packedOnly) const;
  // Hands the packed bytes of [start, start + count) to sink in bounded pieces:
  // sink(bytes, offset, n, done), element start + done at position `offset` of bytes[0].
  template <class Sink>
  void ReadPackedPieces(int64_t start, int64_t count, const Sink &sink);
  void CountBuffered(int64_t n);
  void FlushIfFull();
  void WriteSlice(hid_t memType, int64_t fileStart, int64_t count, const void *data,
                  int64_t newExtent);
  void ReadSlice(hid_t memType, int64_t fileStart, int64_t count, void *data) const;
  void ReadStoredBytes(int64_t fileStart, int64_t count, uint8_t *out);
  const ChunkJob &InflatedChunk(int64_t chunk);
  void StartChunkRead(int64_t chunk);
  void WriteBytes(int64_t fileStart, const uint8_t *data, int64_t count);
  void ExtendBytes(int64_t bytes);
  void SetExtentOf(hid_t dataset, int64_t elements);
  void QueueWholeChunks();
  void QueuePaddedChunks(const void *data, int64_t bytes, int64_t elementBytes,
                         int64_t chunkElements, int64_t firstElement, int64_t extent,
                         bool toStringEnds);
  void WriteSliceOf(hid_t dataset, hid_t memType, int64_t fileStart, int64_t count,
                    const void *data, int64_t newExtent);
  void ReadSliceOf(hid_t dataset, hid_t memType, int64_t fileStart, int64_t count,
                   void *data) const;

  File *file_;
  std::string path_;
  bool isArray_ = false;
  ElementType type_ = ElementType::UInt8;
  H5Handle dataset_;
  int64_t length_ = 0;         // elements including the buffered ones
  int64_t storedLength_ = 0;   // elements on disk
  bool dirty_ = false;

  // bit1, bit2: packed bytes; uint8: bytes. They belong at disk byte
  // bufferStartByte_ on; a packed node's partly filled last byte is kept here, so
  // later appends continue its packing.
  std::vector<uint8_t> bytes_;
  int64_t bufferStartByte_ = 0;
  int64_t extentBytes_ = 0;       // the dataset's extent, for byte-stored nodes
  int64_t directChunkBytes_ = 0;  // 0: every write goes through HDF5's filters
  int64_t hdf5BytesEnd_ = 0;      // past the last byte written through HDF5
  int64_t chunkElements_ = 0;     // int32 and string nodes created here; else 0
  int64_t endsChunkElements_ = 0;
  DeflateTrend deflateTrend_;  // read and written by the workers
  int64_t readChunkBytes_ = 0;    // 0: every read goes through HDF5's filters
  unsigned deflateFilterBit_ = 0; // the bit that marks deflate skipped for a chunk
  // Chunks readAheadFirst_, readAheadFirst_ + 1, ... read and being inflated; the
  // window grows while reads go on in order.
  std::deque<std::unique_ptr<ChunkJob>> readAhead_;
  int64_t readAheadFirst_ = 0;
  size_t readAheadWindow_ = 1;
  std::vector<int32_t> ints_;
  // string: pending records (a flag byte, 1 present or 0 missing, then the
  // bytes) and where each ends in the node's records, counted from its start.
  std::vector<char> stringBytes_;
  std::vector<int64_t> stringOffsets_;
  H5Handle stringEnds_;
  int64_t storedStringBytes_ = 0;
};

class File {
 public:
  static std::unique_ptr<File> Create(const std::string &path, bool overwrite);
  static std::unique_ptr<File> Open(const std::string &path, bool readOnly);
  ~File();  // closes an open file, ignoring failures

  // Flushes every node and closes the file; idempotent. Throws after everything
  // is closed when a flush or close failed. In a process forked after the open, a
  // file open for writing is let go without writing: it is still the parent's.
  void Close();

  const std::string &path() const { return path_; }
  bool IsOpen() const { return handle_.valid(); }
  bool IsReadOnly() const { return readOnly_; }
  hid_t handle() const { return handle_.get(); }

  // Throws unless the file is open and usable here: a forked process only reads,
  // and only files opened read-only.
  void RequireOpen() const;
  // This process was forked from the one that opened the file.
  bool InForkedChild() const;
  Node &Root() { return *nodes_.at(""); }
  Node *Find(const std::string &path);           // nullptr when absent
  Node &Get(const std::string &path);            // throws when absent
  // expectedLength (elements, -1 when unknown) sizes the node's chunks: a small
  // node gets small chunks, so a small set makes a small file. Appends may exceed it.
  Node &AddNode(const std::string &path, ElementType type, int64_t expectedLength = -1);
  std::vector<std::string> ArrayPaths() const;   // sorted

  // Compressed chunks on their way to the file: a queued job is written once its
  // chunks are compressed, at a later queueing or when `all` is written. The
  // workers also inflate the chunks of read-only nodes.
  ChunkWorkers &Workers();
  void QueueChunks(std::unique_ptr<ChunkJob> job);
  void WriteFinishedChunks(bool all);

  // "a//b/" -> "a/b"; throws for "." or ".." components.
  static std::string NormalizePath(const std::string &path);

 private:
  File(std::string path, H5Handle handle, bool readOnly);
  void LoadNodes();
  void CloseInForkedChild();
  Node &AddGroupChain(const std::string &path);  // groups up to and including path

  std::string path_;
  H5Handle handle_;
  bool readOnly_;
  long ownerProcess_;  // the process that opened the file
  // Nodes live as long as the File (also after Close), so handles given out stay valid.
  std::map<std::string, std::unique_ptr<Node>> nodes_;
  // Declared last, so that its threads stop before anything they might see goes.
  std::unique_ptr<ChunkWorkers> workers_;
};

}  // namespace arx
