#include "chunk_workers.h"

#ifdef ARX_HAVE_LIBDEFLATE
#include <libdeflate.h>
#else
#include <zlib.h>
#endif

#if defined(__linux__)
#include <sched.h>
#endif
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace arx {

namespace {

// Deflate runs at 60 to 150 MB/s a thread on 2-bit planes, slower than an import
// produces them (up to 800 MB/s): four threads fell behind a phased import, which
// then waited for them at close; six keep up. One core is left to the thread that
// produces or consumes the data. More do not pay on a shared machine: with eight,
// an import took twice as long as with four when other work held most cores (six
// took as long as four there).
constexpr unsigned kMostWorkers = 6;

// The cores this process may run on: a batch scheduler's share of a node (its
// CPU set), not the whole node.
unsigned UsableCores() {
#if defined(__linux__)
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0)
    return unsigned(CPU_COUNT(&allowed));
#endif
  return std::thread::hardware_concurrency();
}

unsigned WorkerCount() {
  const unsigned cores = UsableCores();
  return std::min(kMostWorkers, cores > 1 ? cores - 1 : 1u);
}

std::atomic<long> processId{0};

void RenewProcessId() { processId.store(long(getpid()), std::memory_order_relaxed); }

}  // namespace

long CurrentProcess() {
  static const bool watching = [] {
    RenewProcessId();
    // A child made by fork() runs this handler before fork() returns in it.
    return pthread_atfork(nullptr, nullptr, RenewProcessId) == 0;
  }();
  return watching ? processId.load(std::memory_order_relaxed) : long(getpid());
}

namespace {

bool AllZero(const uint8_t *in, size_t size) {
  uint64_t any = 0;
  size_t i = 0;
  for (; i + 32 <= size && any == 0; i += 32) {
    uint64_t words[4];
    std::memcpy(words, in + i, sizeof words);
    any = words[0] | words[1] | words[2] | words[3];
  }
  for (; i < size && any == 0; ++i) any = in[i];
  return any == 0;
}

}  // namespace

// The run writer's stream is kept where it takes at most this part of the chunk:
// there runs are most of the bytes, and a search for longer matches gains little.
constexpr size_t kRunStreamShare = 8;

bool Deflater::Compress(const uint8_t *in, size_t size, std::vector<uint8_t> &out) {
  if (size == 0) return CompressAny(in, size, out);
  if (!AllZero(in, size))
    return runs_.Compress(in, size, size / kRunStreamShare, out) || CompressAny(in, size, out);
  if (zeroStreamSize_ != size || zeroStream_.empty()) {
    zeroStreamSize_ = 0;
    if (!CompressAny(in, size, zeroStream_)) return false;
    zeroStreamSize_ = size;
  }
  out.assign(zeroStream_.begin(), zeroStream_.end());
  return true;
}

#ifdef ARX_HAVE_LIBDEFLATE
Deflater::Deflater(int level) : level_(level) {}

Deflater::~Deflater() {
  libdeflate_free_compressor(static_cast<libdeflate_compressor *>(compressor_));
  libdeflate_free_decompressor(static_cast<libdeflate_decompressor *>(decompressor_));
}

bool Deflater::CompressAny(const uint8_t *in, size_t size, std::vector<uint8_t> &out) {
  if (compressor_ == nullptr) compressor_ = libdeflate_alloc_compressor(level_);
  auto *compressor = static_cast<libdeflate_compressor *>(compressor_);
  if (compressor == nullptr) return false;
  out.resize(libdeflate_zlib_compress_bound(compressor, size));
  const size_t written = libdeflate_zlib_compress(compressor, in, size, out.data(), out.size());
  out.resize(written);
  return written > 0;
}

bool Deflater::Inflate(const uint8_t *in, size_t inSize, uint8_t *out, size_t size) {
  if (decompressor_ == nullptr) decompressor_ = libdeflate_alloc_decompressor();
  auto *decompressor = static_cast<libdeflate_decompressor *>(decompressor_);
  return decompressor != nullptr &&
         libdeflate_zlib_decompress(decompressor, in, inSize, out, size, nullptr) ==
             LIBDEFLATE_SUCCESS;
}
#else
Deflater::Deflater(int level) : level_(level) {}

Deflater::~Deflater() = default;

bool Deflater::CompressAny(const uint8_t *in, size_t size, std::vector<uint8_t> &out) {
  uLongf written = compressBound(uLong(size));
  out.resize(written);
  const bool ok = compress2(out.data(), &written, in, uLong(size), level_) == Z_OK;
  out.resize(written);
  return ok;
}

bool Deflater::Inflate(const uint8_t *in, size_t inSize, uint8_t *out, size_t size) {
  uLongf written = uLongf(size);
  return uncompress(out, &written, in, uLong(inSize)) == Z_OK && written == size;
}
#endif

ChunkWorkers::ChunkWorkers(int level) : level_(level), pool_(std::make_unique<Pool>()) {}

ChunkWorkers::~ChunkWorkers() {
  // A forked child (R's parallel package forks) can neither stop nor join its
  // parent's threads, nor destroy what they share: the pool is left as it is,
  // a small leak in a process that is a copy.
  if (InForkedChild()) {
    pool_.release();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(pool_->mutex);
    pool_->stopping = true;
    pool_->tasks.clear();
  }
  pool_->taskReady.notify_all();
  for (std::thread &worker : pool_->threads) worker.join();
}

std::unique_ptr<ChunkJob> ChunkWorkers::Spare() {
  if (spare_.empty()) return std::make_unique<ChunkJob>();
  std::unique_ptr<ChunkJob> job = std::move(spare_.back());
  spare_.pop_back();
  return job;
}

void ChunkWorkers::Recycle(std::unique_ptr<ChunkJob> job) {
  job->node = nullptr;
  job->trend = nullptr;
  job->toStringEnds = false;
  job->elementBytes = 1;
  job->extent = -1;
  spare_.push_back(std::move(job));
}

// Threads start with the first job, so that a container only opened starts none.
// A thread that cannot be started leaves its share to the others, or to the caller.
void ChunkWorkers::StartWorkers() {
  started_ = true;
  ownerProcess_ = CurrentProcess();
  const unsigned count = WorkerCount();
  try {
    for (unsigned i = 0; i < count; ++i) pool_->threads.emplace_back(&ChunkWorkers::Work, this);
  } catch (...) {
  }
}

bool DeflateTrend::WorthTrying(int64_t firstByte, int64_t chunkBytes) const {
  const int64_t furthest = furthest_.load(std::memory_order_relaxed);
  if (furthest < 0 || (furthest & 1) == 0) return true;
  const int64_t poorByte = furthest >> 1;
  return firstByte <= poorByte || firstByte - poorByte > kChunksAfterPoorTry * chunkBytes;
}

void DeflateTrend::Record(int64_t firstByte, bool deflatedWell) {
  const int64_t outcome = 2 * firstByte + (deflatedWell ? 0 : 1);
  int64_t furthest = furthest_.load(std::memory_order_relaxed);
  while ((furthest < 0 || (furthest >> 1) < firstByte) &&
         !furthest_.compare_exchange_weak(furthest, outcome, std::memory_order_relaxed)) {
  }
}

bool ChunkWorkers::InForkedChild() const { return started_ && CurrentProcess() != ownerProcess_; }

void ChunkWorkers::Queue(ChunkJob &job) {
  if (!started_) StartWorkers();
  job.failed = false;
  job.left = job.chunkCount;
  if (job.output.size() < size_t(job.chunkCount)) job.output.resize(size_t(job.chunkCount));
  job.storedAsIs.assign(size_t(job.chunkCount), 0);
  if (pool_->threads.empty() || InForkedChild()) {
    RunHere(job);
    return;
  }
  bool wake;
  {
    std::lock_guard<std::mutex> lock(pool_->mutex);
    for (int64_t i = 0; i < job.chunkCount; ++i) pool_->tasks.emplace_back(&job, i);
    wake = pool_->sleeping == pool_->threads.size();
  }
  // Waking a sleeping thread costs the waker a system call and, on a virtual
  // machine, an interrupt to another processor: tens of microseconds a chunk. The
  // caller wakes one worker only when none is awake (an awake one looks at the
  // queue before it sleeps); a worker that takes a chunk and leaves more behind
  // wakes the next, so the workers share the wake-ups among themselves.
  if (wake) pool_->taskReady.notify_one();
}

void ChunkWorkers::RunHere(ChunkJob &job) {
  if (!callerDeflater_) callerDeflater_ = std::make_unique<Deflater>(level_);
  for (int64_t i = 0; i < job.chunkCount; ++i) Run(job, i, *callerDeflater_);
  job.left = 0;
}

void ChunkWorkers::Submit(std::unique_ptr<ChunkJob> job) {
  Queue(*job);
  submitted_.push_back(std::move(job));
}

void ChunkWorkers::Start(ChunkJob &job) { Queue(job); }

// A job the parent's workers had not finished at a fork is done again here.
void ChunkWorkers::Wait(ChunkJob &job) {
  if (InForkedChild()) {
    if (job.left > 0) RunHere(job);
    return;
  }
  std::unique_lock<std::mutex> lock(pool_->mutex);
  pool_->chunkDone.wait(lock, [&] { return job.left == 0; });
}

std::unique_ptr<ChunkJob> ChunkWorkers::TakeFinished(bool wait) {
  if (submitted_.empty()) return nullptr;
  ChunkJob &oldest = *submitted_.front();
  if (InForkedChild()) {
    if (oldest.left > 0) RunHere(oldest);
  } else {
    std::unique_lock<std::mutex> lock(pool_->mutex);
    if (oldest.left > 0) {
      if (!wait) return nullptr;
      pool_->chunkDone.wait(lock, [&] { return oldest.left == 0; });
    }
  }
  std::unique_ptr<ChunkJob> job = std::move(submitted_.front());
  submitted_.pop_front();
  return job;
}

void ChunkWorkers::Work() {
  Deflater deflater(level_);
  Pool &pool = *pool_;
  for (;;) {
    std::pair<ChunkJob *, int64_t> task;
    bool passOn;
    {
      std::unique_lock<std::mutex> lock(pool.mutex);
      ++pool.sleeping;
      pool.taskReady.wait(lock, [&] { return pool.stopping || !pool.tasks.empty(); });
      --pool.sleeping;
      if (pool.stopping) return;
      task = pool.tasks.front();
      pool.tasks.pop_front();
      passOn = !pool.tasks.empty() && pool.sleeping > 0;
    }
    if (passOn) pool.taskReady.notify_one();
    Run(*task.first, task.second, deflater);
    bool jobDone;
    {
      std::lock_guard<std::mutex> lock(pool.mutex);
      jobDone = --task.first->left == 0;
    }
    if (jobDone) pool.chunkDone.notify_all();
  }
}

// Each chunk has an output buffer of its own, so workers never share one.
void ChunkWorkers::Run(ChunkJob &job, int64_t chunk, Deflater &deflater) {
  bool ok = false;
  try {
    std::vector<uint8_t> &out = job.output[size_t(chunk)];
    if (!job.inflate) {
      const int64_t firstByte = job.firstByte + chunk * job.chunkBytes;
      if (job.trend && !job.trend->WorthTrying(firstByte, job.chunkBytes)) {
        job.storedAsIs[size_t(chunk)] = 1;
        ok = true;
      } else {
        ok = deflater.Compress(job.Chunk(chunk), size_t(job.chunkBytes), out);
        // A stream that saves less than 1/32 of the chunk is not worth inflating.
        const bool poor = int64_t(out.size()) > job.chunkBytes - job.chunkBytes / 32;
        if (ok && poor) job.storedAsIs[size_t(chunk)] = 1;
        if (ok && job.trend) job.trend->Record(firstByte, !poor);
      }
    } else {
      out.resize(size_t(job.chunkBytes));
      if (job.storedPlain) {
        ok = int64_t(job.input.size()) == job.chunkBytes;
        if (ok) std::memcpy(out.data(), job.input.data(), out.size());
      } else {
        ok = deflater.Inflate(job.input.data(), job.input.size(), out.data(), out.size());
      }
    }
  } catch (...) {
  }
  if (!ok) job.failed = true;
}

}  // namespace arx
