// A watched real-time thread and the judge of what one armed call did.
//
// WatchedThread runs jobs on a thread of its own that installs a seccomp
// filter on itself (for its whole life, and only on itself) returning
// SECCOMP_RET_USER_NOTIF for every system call. A supervisor thread receives
// each notification, records the call's number and first argument in the
// probe's log when the watched thread is armed (realtime_probe.h), and lets
// the call go on (SECCOMP_USER_NOTIF_FLAG_CONTINUE): the kernel itself then
// carries it out, so outside the armed stretch the thread behaves as any
// other and nothing has to be emulated. Unlike the probe's wrappers, this
// sees every system call: those glibc makes inside its own functions (the
// write of fputc, the open of fopen, the futex of a contended lock), those of
// getpid or stat, and a raw syscall instruction. vDSO calls (clock_gettime of
// the monotonic clock) are no system calls and are not seen.
//
// Why user notification and not SECCOMP_RET_TRAP: a trap turns every call
// of the thread into a SIGSYS whose handler would have to re-issue it from
// an address the filter lets through, and emulating calls such as
// rt_sigprocmask or a blocking futex from inside a signal handler changes
// their meaning; with user notification the call runs unchanged in the
// kernel, and the kernels this runs on (5.5 and later) all have CONTINUE.
//
// A lock spinning in user space makes no call at all. It shows as time
// (thread CPU time, which a loaded machine's preemption does not inflate,
// unlike wall-clock time): faults() bounds each call far above what the
// heaviest real call costs, and CpuJudge judges each call against the
// stream's own calls of its kind and its period, which a 1 ms spin in a
// 10 ms period exceeds.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <tuple>
#include <thread>
#include <vector>

#include "engine/testing/realtime_probe.h"

namespace velcvx::probe {

// "getpid", "futex", ...; "?" for a number not in the table.
const char* systemCallName(long number) noexcept;

// The CPU time the calling thread has used.
double threadCpuSeconds() noexcept;

class WatchedThread {
 public:
  // Starts the supervisor and the watched thread; problem() says why the
  // watch could not be installed (the jobs then do not run).
  WatchedThread();
  WatchedThread(const WatchedThread&) = delete;
  WatchedThread& operator=(const WatchedThread&) = delete;
  // Stops both threads. If a job never finished, the thread cannot be
  // joined: the process then ends at once with a message, rather than hang.
  ~WatchedThread();

  bool ok() const { return problem_.empty(); }
  const std::string& problem() const { return problem_; }

  // Starts `job` on the watched thread (the previous one must be finished).
  void start(std::function<void()> job);
  // Waits for the started job; false with `problem` set when it did not
  // finish within `timeout`.
  bool finish(std::chrono::milliseconds timeout, std::string& problem);
  // Whether the started job has finished.
  bool done() const { return finished_.load() == jobs_.load(); }
  // start, then finish.
  bool run(std::function<void()> job, std::chrono::milliseconds timeout, std::string& problem);

 private:
  void watchedMain();
  void supervisorMain();

  std::string problem_;
  std::atomic<int> listener_{-1};      // the notification descriptor, -2 when installing failed
  std::atomic<bool> stopping_{false};
  std::atomic<bool> stoppedWatching_{false};  // the watched thread is joined
  std::atomic<int> jobs_{0};           // jobs started
  std::atomic<int> finished_{0};       // jobs finished
  std::atomic<const void*> watchedToken_{nullptr};  // the watched thread's thisThread()
  std::function<void()> job_;
  bool stuck_ = false;
  std::thread supervisor_;
  std::thread watched_;
};

// What one armed call may do besides computing.
struct Allowance {
  // The mutexes it may take, at most `maxLocks` acquisitions in all, each
  // released again before it returns. A futex call on one of them is that
  // lock's own contention (the design's one lock, held a moment by another
  // thread), not a fault.
  std::vector<const void*> locks;
  size_t maxLocks = 0;
  // write(2) calls it may make, on these descriptors (capture files).
  std::vector<int> writeFds;
  size_t maxWrites = 0;
  // Its thread CPU time must stay under this.
  double cpuBoundSeconds = 0.05;
};

// Every fault in the probe's log of the last armed call, one line each,
// naming the call ("system call 39 (getpid)", "malloc 24 bytes",
// "pthread_mutex_lock of a mutex it may not take", "... ms of CPU time");
// empty when there is none.
std::string faults(const Allowance& allowance, double cpuSeconds);

// The probe's log of the last armed call, one event a line.
std::string describeEvents();

// The CPU time of a stream's calls judged against the stream's own. A
// lock that spins in user space, or work that has no place in the call,
// makes no system call; it shows as a call much heavier than its kind
// (the same entry point, size and rate). A call fails when it takes more
// than `multipleOfMedian` times the median call of its kind, or more than
// `periodFraction` of its period, whichever is less; calls under
// `floorSeconds` are never judged: a cache refilled after the thread was
// preempted, the first touch of a page, or an interrupt's work, which the
// kernel charges to the thread it interrupts, can cost more than a whole
// short period. Thread CPU time, unlike wall-clock time, does not grow when
// the machine is loaded and the thread waits.
class CpuJudge {
 public:
  struct Limits {
    double multipleOfMedian = 8.0;
    double periodFraction = 0.05;
    double floorSeconds = 500e-6;
  };
  explicit CpuJudge(Limits limits);
  CpuJudge() : CpuJudge(Limits{}) {}

  void reserve(size_t calls);
  // One call: its number in the stream, its entry point ("APOProcess",
  // "run"), its size, the stream's rate and its thread CPU time. Call this
  // unarmed: it may allocate.
  void add(int64_t index, const char* what, uint32_t frames, double sampleRate, double cpuSeconds);
  size_t calls() const { return calls_.size(); }
  double heaviestSeconds() const;
  // One line for each call over its limit (at most `maxLines`, and a count
  // of the rest), naming the call; empty when every call kept within it.
  std::string verdict(size_t maxLines = 5) const;

 private:
  struct Call {
    int64_t index;
    const char* what;
    uint32_t frames;
    double sampleRate;
    double cpuSeconds;
  };
  Limits limits_;
  std::vector<Call> calls_;
};

// Runs `call` armed on the calling thread (a watched one, for the system
// calls to be seen) and returns its thread CPU time.
template <typename Call>
double armedCall(Call&& call) {
  const double before = threadCpuSeconds();
  reset();
  arm();
  call();
  disarm();
  return threadCpuSeconds() - before;
}

}  // namespace velcvx::probe
