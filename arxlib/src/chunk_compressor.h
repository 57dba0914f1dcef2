// Deflates whole chunks of byte-stored nodes on worker threads while the caller
// goes on appending. HDF5 is called from the caller's thread only: it takes the
// finished jobs back, oldest first, and writes their chunks itself.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace arx {

class Node;

// Consecutive whole chunks of one node: chunk i is the chunkBytes bytes at
// input.data() + inputOffset + i * chunkBytes, and goes to byte firstByte +
// i * chunkBytes of the node. Jobs are recycled with their buffers, so a steady
// stream of appends allocates nothing.
struct ChunkJob {
  Node *node = nullptr;
  int64_t firstByte = 0;
  int64_t chunkBytes = 0;
  int64_t chunkCount = 0;
  std::vector<uint8_t> input;
  int64_t inputOffset = 0;
  std::vector<std::vector<uint8_t>> output;  // one zlib stream per chunk
  bool failed = false;  // a chunk could not be compressed
  int64_t left = 0;     // chunks not compressed yet; guarded by the compressor's mutex

  const uint8_t *Chunk(int64_t i) const { return input.data() + inputOffset + i * chunkBytes; }
};

// A deflate stream writer for one thread: libdeflate where the build has it, zlib
// otherwise. Both write the zlib streams that HDF5's deflate filter reads.
class Deflater {
 public:
  explicit Deflater(int level);
  ~Deflater();
  Deflater(const Deflater &) = delete;
  Deflater &operator=(const Deflater &) = delete;
  // out becomes the stream of in[0 .. size); false when that fails.
  bool Compress(const uint8_t *in, size_t size, std::vector<uint8_t> &out);

 private:
  int level_;
  void *state_ = nullptr;
};

class ChunkCompressor {
 public:
  explicit ChunkCompressor(int level);
  ~ChunkCompressor();  // stops the workers; unfinished jobs are dropped
  ChunkCompressor(const ChunkCompressor &) = delete;
  ChunkCompressor &operator=(const ChunkCompressor &) = delete;

  // A job to fill, with the buffers of an earlier one where there is one.
  std::unique_ptr<ChunkJob> Spare();
  // Queues a filled job. Without a worker thread it is compressed here and now.
  void Submit(std::unique_ptr<ChunkJob> job);
  // The oldest submitted job once all its chunks are compressed, waiting for it
  // when `wait` is set; null when there is none (or, not waiting, not yet).
  std::unique_ptr<ChunkJob> TakeFinished(bool wait);
  void Recycle(std::unique_ptr<ChunkJob> job);
  size_t Submitted() const { return submitted_.size(); }

 private:
  void StartWorkers();
  void Work();
  void Compress(ChunkJob &job, int64_t chunk, Deflater &deflater);

  const int level_;
  bool started_ = false;
  std::unique_ptr<Deflater> callerDeflater_;  // without workers
  std::mutex mutex_;
  std::condition_variable taskReady_;
  std::condition_variable chunkDone_;
  std::deque<std::unique_ptr<ChunkJob>> submitted_;  // in order; touched by the caller only
  std::deque<std::pair<ChunkJob *, int64_t>> tasks_;  // chunks waiting for a worker
  std::vector<std::unique_ptr<ChunkJob>> spare_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace arx
