// Worker threads that deflate the chunks a writer appends and inflate the chunks a
// reader asks for, while the caller goes on. HDF5 is called from the caller's
// thread only: it hands raw chunk bytes over and writes the compressed ones itself.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "run_deflate.h"

namespace arx {

class Node;

// The id of this process, as getpid() gives it, without a system call each time:
// the value is kept and renewed in a forked child, so that the checks made on
// every append of whether this is the process that opened a file cost nothing.
long CurrentProcess();

// What the furthest tried chunk of a node showed, shared by the workers that
// compress its chunks. After a chunk that deflated to more than 31/32 of its size,
// the chunks of the next kChunksAfterPoorTry are stored as they are without a try:
// random flags (the phase of a phased import) skip most of the work, and where the
// values turn compressible, at most that many chunks are kept whole. Decided when a
// worker takes a chunk, on the latest outcome, so the bound holds however far the
// caller has run ahead of the workers.
class DeflateTrend {
 public:
  static constexpr int64_t kChunksAfterPoorTry = 8;
  bool WorthTrying(int64_t firstByte, int64_t chunkBytes) const;
  void Record(int64_t firstByte, bool deflatedWell);

 private:
  // Twice the first byte of the furthest tried chunk, plus 1 where it deflated
  // poorly; -1 before any try.
  std::atomic<int64_t> furthest_{-1};
};

// Consecutive whole chunks of one node. Compressing: chunk i is the chunkBytes
// bytes at input.data() + inputOffset + i * chunkBytes and goes to byte firstByte
// + i * chunkBytes of the node; output[i] receives its zlib stream, unless
// storedAsIs[i] is set (the stream would save too little, or `trend` advised
// against a try), when the chunk is stored as it is. Inflating: one
// chunk, input holding it as stored (a zlib stream, or the bytes themselves where
// `storedPlain`), output[0] receiving its chunkBytes bytes. Jobs are recycled with
// their buffers, so a steady stream of chunks allocates nothing.
struct ChunkJob {
  Node *node = nullptr;
  bool inflate = false;
  bool storedPlain = false;
  // Writing only: the chunks go to a string node's dataset of record ends instead
  // of its own; they hold elements of this many bytes (byte-shuffled, as HDF5's
  // shuffle filter leaves them); the dataset's extent in elements once written
  // (-1: up to the end of the last chunk).
  bool toStringEnds = false;
  int64_t elementBytes = 1;
  int64_t extent = -1;
  int64_t firstByte = 0;
  int64_t chunkBytes = 0;
  int64_t chunkCount = 0;
  std::vector<uint8_t> input;
  int64_t inputOffset = 0;
  std::vector<std::vector<uint8_t>> output;
  DeflateTrend *trend = nullptr;  // the node's; null: every chunk is tried
  std::vector<uint8_t> storedAsIs;
  std::atomic<bool> failed{false};  // a chunk could not be compressed, or its stream is damaged
  int64_t left = 0;     // chunks not done yet; guarded by the workers' mutex

  const uint8_t *Chunk(int64_t i) const { return input.data() + inputOffset + i * chunkBytes; }
};

// A deflate stream writer and reader for one thread: libdeflate where the build has
// it, zlib otherwise. Both write the zlib streams that HDF5's deflate filter reads.
// Chunks that are mostly runs (sparse genotype planes) take the run writer's
// stream instead, which is written in a fraction of the time.
class Deflater {
 public:
  explicit Deflater(int level);
  ~Deflater();
  Deflater(const Deflater &) = delete;
  Deflater &operator=(const Deflater &) = delete;
  // out becomes the stream of in[0 .. size); false when that fails. A chunk of
  // zero bytes (the phase rows of a fileset without phase) takes the stream kept
  // from the first such chunk of its size.
  bool Compress(const uint8_t *in, size_t size, std::vector<uint8_t> &out);
  // out[0 .. size) becomes what the stream in[0 .. inSize) holds, which must be
  // exactly `size` bytes; false for anything else (a damaged stream).
  bool Inflate(const uint8_t *in, size_t inSize, uint8_t *out, size_t size);

 private:
  bool CompressAny(const uint8_t *in, size_t size, std::vector<uint8_t> &out);

  int level_;
  RunDeflater runs_;
  std::vector<uint8_t> zeroStream_;  // the stream of zeroStreamSize_ zero bytes
  size_t zeroStreamSize_ = 0;
  void *compressor_ = nullptr;
  void *decompressor_ = nullptr;
};

class ChunkWorkers {
 public:
  explicit ChunkWorkers(int level);
  ~ChunkWorkers();  // stops the workers; unfinished jobs are dropped
  ChunkWorkers(const ChunkWorkers &) = delete;
  ChunkWorkers &operator=(const ChunkWorkers &) = delete;

  // A job to fill, with the buffers of an earlier one where there is one.
  std::unique_ptr<ChunkJob> Spare();
  void Recycle(std::unique_ptr<ChunkJob> job);

  // Writing: queues a filled job, kept here in order. Without a worker thread it
  // is done here and now.
  void Submit(std::unique_ptr<ChunkJob> job);
  // The oldest submitted job once done, waiting for it when `wait` is set; null
  // when there is none (or, not waiting, not yet).
  std::unique_ptr<ChunkJob> TakeFinished(bool wait);
  size_t Submitted() const { return submitted_.size(); }

  // Reading: starts a job that stays the caller's, who must Wait for it before
  // dropping or reusing it.
  void Start(ChunkJob &job);
  void Wait(ChunkJob &job);

 private:
  void StartWorkers();
  void Queue(ChunkJob &job);
  void Work();
  void Run(ChunkJob &job, int64_t chunk, Deflater &deflater);

  // Runs the job's chunks on the caller's thread.
  void RunHere(ChunkJob &job);
  // A child forked from the process that started the workers: it has none of its
  // threads, and their mutex may have been held at the fork.
  bool InForkedChild() const;

  // What the worker threads share with the caller. A forked child inherits it as
  // the parent's threads left it: the mutex perhaps held, the conditions counting
  // waiters that do not exist there (destroying such a condition waits for them
  // forever). A child never touches it and leaves it undestroyed.
  struct Pool {
    std::mutex mutex;
    std::condition_variable taskReady;
    std::condition_variable chunkDone;
    std::deque<std::pair<ChunkJob *, int64_t>> tasks;  // chunks waiting for a worker
    size_t sleeping = 0;  // workers waiting for a chunk
    bool stopping = false;
    std::vector<std::thread> threads;
  };

  const int level_;
  bool started_ = false;
  long ownerProcess_ = 0;  // the process that started the workers
  std::unique_ptr<Deflater> callerDeflater_;  // without workers
  std::deque<std::unique_ptr<ChunkJob>> submitted_;  // in order; touched by the caller only
  std::vector<std::unique_ptr<ChunkJob>> spare_;
  std::unique_ptr<Pool> pool_;
};

}  // namespace arx
