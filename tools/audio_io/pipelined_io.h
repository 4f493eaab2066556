// Reading and writing audio on threads of their own, so that the stream's
// real-time thread only processes: the file is decoded ahead of it and the
// output is encoded (and handed to the operating system) behind it. On one
// core it does not pay (see usableCpus).
//
// Both keep the order of the samples and report the first failure of their
// side as it would have been reported without the thread, at the first call
// after it happened. Their destructors stop and join the threads, also after
// a failure on the stream's side.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velcvx::tools {

// The CPUs this process may run on (its affinity mask; at least 1). With
// only one, a reader or writer thread only takes turns with the thread it
// serves, so a pipeline pays nothing back for its copies and hand-overs.
int usableCpus();

// Up to `maxFrames` interleaved stereo frames into `stereo`, fewer only at
// the end; -1 with a message on failure.
using ReadFn = std::function<int64_t(float* stereo, int64_t maxFrames, std::string& problem)>;
// Writes `frames` interleaved stereo frames; false with a message on failure.
using WriteFn = std::function<bool(const float* stereo, int64_t frames, std::string& problem)>;

// A fixed set of chunk buffers passed between one producer and one consumer
// thread: the producer fills free buffers, the consumer takes them in order
// and gives them back. close() ends both sides' waits.
class ChunkPipe {
 public:
  struct Chunk {
    std::vector<float> samples;  // 2 x chunkFrames
    int64_t frames = 0;          // frames filled; -1 marks a failure
    std::string problem;         // with frames == -1
  };

  ChunkPipe(int64_t chunkFrames, int depth);

  // Producer: a free chunk, or nullptr once closed.
  Chunk* takeFree();
  void pushFilled(Chunk* chunk);
  // Consumer: the next filled chunk, or nullptr once closed and drained.
  Chunk* takeFilled();
  void giveBack(Chunk* chunk);
  // No more chunks will be pushed (producer) or taken (either side).
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Chunk> chunks_;
  std::deque<Chunk*> free_;
  std::deque<Chunk*> filled_;
  bool closed_ = false;
};

// Reads `source` ahead, `chunkFrames` at a time, on a thread of its own.
class PrefetchingReader {
 public:
  PrefetchingReader(ReadFn source, int64_t chunkFrames, int depth = 3);
  ~PrefetchingReader();
  PrefetchingReader(const PrefetchingReader&) = delete;
  PrefetchingReader& operator=(const PrefetchingReader&) = delete;

  // The ReadFn contract: up to maxFrames frames in order, fewer only at the
  // end of the source, -1 with the source's message where it failed.
  int64_t read(float* stereo, int64_t maxFrames, std::string& problem);
  // The next chunk as read ahead, in place, without a copy: its frame
  // count (chunkFrames, fewer only at the end of the source, 0 after it, -1
  // with the source's message where it failed), `stereo` pointing at the
  // frames. They stay valid, and may be written (up to chunkFrames frames),
  // until the next call. After a read() that took part of a chunk, the
  // rest of it.
  int64_t next(float*& stereo, std::string& problem);

 private:
  void run();

  ReadFn source_;
  int64_t chunkFrames_;
  ChunkPipe pipe_;
  ChunkPipe::Chunk* current_ = nullptr;  // consumer's chunk being read out
  int64_t offset_ = 0;                   // frames of current_ already read
  bool ended_ = false;                   // the source is exhausted or failed
  std::thread thread_;
};

// Writes through `sink` on a thread of its own, copying each write into a
// chunk of up to `chunkFrames` frames.
class BackgroundWriter {
 public:
  BackgroundWriter(WriteFn sink, int64_t chunkFrames, int depth = 3);
  ~BackgroundWriter();
  BackgroundWriter(const BackgroundWriter&) = delete;
  BackgroundWriter& operator=(const BackgroundWriter&) = delete;

  // Queues the frames (in pieces of at most chunkFrames). False with the
  // sink's message once an earlier write has failed.
  bool write(const float* stereo, int64_t frames, std::string& problem);
  // Waits until everything queued is written; false with the message of
  // the first failed write. Nothing may be written after it.
  bool finish(std::string& problem);

 private:
  void run();
  bool failed(std::string& problem);

  WriteFn sink_;
  int64_t chunkFrames_;
  ChunkPipe pipe_;
  std::mutex failureMutex_;
  bool failed_ = false;
  std::string failure_;
  std::thread thread_;
};

}  // namespace velcvx::tools
