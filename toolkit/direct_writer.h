// Writing a temporary output file with direct I/O, on a thread of its own.
//
// A buffered write costs the writing thread the page cache's work: pages
// allocated and mapped to the file block by block, then the writeback that
// sync_file_range or fsync starts (for a long float WAV a quarter of a
// pinned run). Direct I/O hands the device the writer's own buffers
// instead: the writer thread sleeps while the device works, so even on one
// CPU it takes little from the thread that makes the bytes, which only
// copies them into the next free buffer.
//
// Direct I/O asks that buffer addresses, file offsets and lengths be
// multiples of the file's direct-I/O alignment (statx STATX_DIOALIGN, 4096
// where the kernel does not tell). The buffers are whole multiples of it
// and are written at multiples of their size from the file's start; only
// the last few bytes (less than one alignment step) are written buffered.
// Where the filesystem refuses direct I/O, start() says so and the caller
// writes buffered as it would have; a refusal at a write (EINVAL: an
// alignment the kernel did not report) turns the rest of the file to
// buffered writes on the writer thread. Either way the file's bytes are
// the same.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace velcvx::tools::files {

class DirectFileWriter {
 public:
  // Two-megabyte buffers, three of them: one filled, one being written,
  // one queued. Measured against 1 MiB x 4, 4 MiB x 2 or 3 and 8 MiB x 2:
  // all within 1% of each other once in huge pages.
  struct Options {
    std::size_t bufferBytes = std::size_t{2} << 20;  // rounded up to the alignment
    int buffers = 3;
  };

  DirectFileWriter() = default;
  DirectFileWriter(const DirectFileWriter&) = delete;
  DirectFileWriter& operator=(const DirectFileWriter&) = delete;
  // Stops the thread (what was not yet written is dropped).
  ~DirectFileWriter();

  // Takes over writing `fd`, an empty regular file open for writing, from
  // its first byte: switches it to direct I/O and starts the writer thread.
  // False where the file cannot take direct I/O (nothing has changed then:
  // the descriptor is as it was, and the caller writes buffered).
  bool start(int fd, const Options& options);
  bool start(int fd) { return start(fd, Options{}); }
  bool active() const { return fd_ >= 0; }

  // Appends `bytes` to the file, in order; waits for a free buffer where
  // the device is behind. False with `error` (an errno value) once a write
  // has failed; nothing more is written then. One thread calls append and
  // finish.
  bool append(std::span<const uint8_t> bytes, int& error);

  // Appending in place, without a copy: room() is the free part of the
  // buffer being filled (never empty; it waits for a free buffer where the
  // device is behind, as append does), and appended(n) appends the first n
  // bytes written there. An empty span with `error` set once a write has
  // failed.
  std::span<uint8_t> room(int& error);
  bool appended(std::size_t n, int& error);

  // Writes what is left, waits for every write and gives the descriptor
  // back as it was given (buffered), positioned at the file's end. False
  // with `error` where a write failed. Nothing may be appended after it.
  bool finish(int& error);

  // Gives up: stops the thread after the write in progress, drops the rest,
  // and leaves the descriptor (not closed) to its owner.
  void stop();

  // Whether every full buffer so far went to the device directly (false
  // once a write fell back to buffered).
  bool wroteDirectly() const { return !fellBack_.load(std::memory_order_relaxed); }

  // For tests: how the next start() and its writes behave, as on a
  // filesystem that refuses direct I/O at the start or at the first write.
  enum class Refusal { none, atStart, atFirstWrite };
  static void refuseForTesting(Refusal refusal);

 private:
  struct Job {
    uint8_t* data;
    std::size_t bytes;
    int64_t offset;
  };

  void run();
  bool writeJob(const Job& job, int& error);
  bool handOver(std::size_t bytes, int& error);
  bool failed(int& error);
  bool writeBuffered(const uint8_t* data, std::size_t bytes, int64_t offset, int& error);
  bool leaveDirectIo();

  int fd_ = -1;
  int flags_ = 0;  // the descriptor's status flags as given
  std::size_t align_ = 4096;
  std::size_t bufferBytes_ = 0;
  Refusal refusal_ = Refusal::none;
  struct FreeDeleter {
    void operator()(uint8_t* p) const;
  };
  std::unique_ptr<uint8_t, FreeDeleter> memory_;
  uint8_t* current_ = nullptr;  // the producer's buffer being filled
  std::size_t filled_ = 0;      // bytes in it
  int64_t offset_ = 0;          // where it goes in the file

  // Shared with the writer thread, under mutex_.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<uint8_t*> free_;
  std::deque<Job> queue_;
  bool closing_ = false;  // nothing more will be queued
  bool stopping_ = false;  // drop what is queued
  int error_ = 0;          // the first failed write's errno
  std::atomic<bool> fellBack_{false};  // a write turned to buffered writes (relaxed: a report only)

  std::thread thread_;
};

}  // namespace velcvx::tools::files
