/*
 * Chunks circulate between two queues under one mutex, from free to filled and back, so memory
 * stays bounded and the faster side waits for the slower one. The reader's thread fills chunks
 * from its source and read() or next() empties them on the caller's thread; the writer swaps the
 * roles. A read failure travels inside its chunk and so keeps its place in the order, while a
 * write failure is kept in a flag with a mutex of its own. Closing the pipe wakes a waiting
 * thread, so it comes before the joins.
 */
#include "tools/audio_io/pipelined_io.h"

#include <sched.h>

#include <algorithm>
#include <thread>
#include <utility>

#include "engine/core/block_copy.h"

namespace velcvx::tools {

int usableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity call can fail, for instance when the kernel's mask is larger than cpu_set_t;
  // hardware_concurrency() then stands in, and as it may return 0 the result is raised to 1.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// The queues hold pointers into chunks_, so the vector must not change size after this
// constructor.
ChunkPipe::ChunkPipe(int64_t chunkFrames, int depth) : chunks_(static_cast<size_t>(std::max(depth, 1))) {
  for (Chunk& chunk : chunks_) {
    chunk.samples.resize(static_cast<size_t>(2 * chunkFrames));
    free_.push_back(&chunk);
  }
}

ChunkPipe::Chunk* ChunkPipe::takeFree() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return closed_ || !free_.empty(); });
  // Closing wins over a free chunk: the producer stops at once even if it could still fill one.
  if (closed_) return nullptr;
  Chunk* chunk = free_.front();
  free_.pop_front();
  return chunk;
}

void ChunkPipe::pushFilled(Chunk* chunk) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    filled_.push_back(chunk);
  }
  changed_.notify_all();
}

ChunkPipe::Chunk* ChunkPipe::takeFilled() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return closed_ || !filled_.empty(); });
  // Tests the queue and not closed_, so chunks pushed before close() are still handed out; nullptr
  // means closed and drained.
  if (filled_.empty()) return nullptr;
  Chunk* chunk = filled_.front();
  filled_.pop_front();
  return chunk;
}

void ChunkPipe::giveBack(Chunk* chunk) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    free_.push_back(chunk);
  }
  changed_.notify_all();
}

void ChunkPipe::close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

PrefetchingReader::PrefetchingReader(ReadFn source, int64_t chunkFrames, int depth)
    : source_(std::move(source)), chunkFrames_(std::max<int64_t>(chunkFrames, 1)), pipe_(chunkFrames_, depth) {
  thread_ = std::thread([this] { run(); });
}

PrefetchingReader::~PrefetchingReader() {
  pipe_.close();
  thread_.join();
}

void PrefetchingReader::run() {
  for (;;) {
    ChunkPipe::Chunk* chunk = pipe_.takeFree();
    if (chunk == nullptr) return;  // the consumer is gone
    chunk->problem.clear();
    chunk->frames = source_(chunk->samples.data(), chunkFrames_, chunk->problem);
    const bool last = chunk->frames < chunkFrames_;  // the end, or a failure
    pipe_.pushFilled(chunk);
    if (last) return;
  }
}

int64_t PrefetchingReader::read(float* stereo, int64_t maxFrames, std::string& problem) {
  int64_t done = 0;
  while (done < maxFrames) {
    if (current_ == nullptr) {
      if (ended_) break;
      current_ = pipe_.takeFilled();
      offset_ = 0;
      if (current_ == nullptr) {
        ended_ = true;
        break;
      }
      if (current_->frames < 0) {
        problem = current_->problem;
        ended_ = true;
        pipe_.giveBack(current_);
        current_ = nullptr;
        return -1;
      }
      // Set when the last chunk is taken, not when it is used up: with 999 frames in chunks of 100
      // the tenth chunk holds 99, and they are still served because current_ is looked at before
      // ended_.
      if (current_->frames < chunkFrames_) ended_ = true;  // the source's last chunk
    }
    const int64_t n = std::min(maxFrames - done, current_->frames - offset_);
    copySamples(stereo + 2 * done, current_->samples.data() + 2 * offset_, static_cast<size_t>(2 * n));
    done += n;
    offset_ += n;
    if (offset_ == current_->frames) {
      pipe_.giveBack(current_);
      current_ = nullptr;
    }
  }
  return done;
}

int64_t PrefetchingReader::next(float*& stereo, std::string& problem) {
  if (current_ != nullptr && offset_ < current_->frames) {
    stereo = current_->samples.data() + 2 * offset_;
    const int64_t rest = current_->frames - offset_;
    offset_ = current_->frames;
    return rest;
  }
  // The chunk handed out last goes back to be filled again.
  if (current_ != nullptr) pipe_.giveBack(current_);
  current_ = nullptr;
  if (ended_) return 0;
  current_ = pipe_.takeFilled();
  if (current_ == nullptr) {
    ended_ = true;
    return 0;
  }
  if (current_->frames < 0) {
    problem = current_->problem;
    ended_ = true;
    pipe_.giveBack(current_);
    current_ = nullptr;
    return -1;
  }
  if (current_->frames < chunkFrames_) ended_ = true;  // the source's last chunk
  // Marks the whole chunk as handed out, while current_ keeps it out of the free queue until the
  // next call, so the caller's pointer stays valid.
  offset_ = current_->frames;
  stereo = current_->samples.data();
  return current_->frames;
}

BackgroundWriter::BackgroundWriter(WriteFn sink, int64_t chunkFrames, int depth)
    : sink_(std::move(sink)), chunkFrames_(std::max<int64_t>(chunkFrames, 1)), pipe_(chunkFrames_, depth) {
  thread_ = std::thread([this] { run(); });
}

BackgroundWriter::~BackgroundWriter() {
  pipe_.close();
  if (thread_.joinable()) thread_.join();
}

void BackgroundWriter::run() {
  bool ok = true;
  for (;;) {
    ChunkPipe::Chunk* chunk = pipe_.takeFilled();
    if (chunk == nullptr) return;  // closed and drained
    // After a failure the loop goes on taking chunks and giving them back unwritten; if it
    // stopped, write() could wait forever for a free chunk.
    if (ok) {
      std::string problem;
      ok = sink_(chunk->samples.data(), chunk->frames, problem);
      if (!ok) {
        std::lock_guard<std::mutex> lock(failureMutex_);
        failed_ = true;
        failure_ = problem;
      }
    }
    pipe_.giveBack(chunk);
  }
}

bool BackgroundWriter::failed(std::string& problem) {
  std::lock_guard<std::mutex> lock(failureMutex_);
  if (failed_) problem = failure_;
  return failed_;
}

bool BackgroundWriter::write(const float* stereo, int64_t frames, std::string& problem) {
  for (int64_t done = 0; done < frames;) {
    if (failed(problem)) return false;
    ChunkPipe::Chunk* chunk = pipe_.takeFree();
    if (chunk == nullptr) {
      problem = "the output was closed";
      return false;
    }
    // With chunks of 64 frames, a write of 200 is queued as 64, 64, 64 and 8.
    const int64_t n = std::min(frames - done, chunkFrames_);
    copySamples(chunk->samples.data(), stereo + 2 * done, static_cast<size_t>(2 * n));
    chunk->frames = n;
    pipe_.pushFilled(chunk);
    done += n;
  }
  return !failed(problem);
}

bool BackgroundWriter::finish(std::string& problem) {
  // A second call, or the destructor after finish(), finds the thread already joined and skips
  // this.
  if (thread_.joinable()) {
    pipe_.close();
    thread_.join();
  }
  return !failed(problem);
}

}  // namespace velcvx::tools
