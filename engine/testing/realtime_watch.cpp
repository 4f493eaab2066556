// The watched thread and the judge (see realtime_watch.h).
#include "engine/testing/realtime_watch.h"

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <utility>

namespace velcvx::probe {
namespace {

// Gives a thread whose system calls are stopped by a seccomp filter and recorded by a supervisor
// thread, and turns the probe's log and the measured CPU times into text that names what went
// wrong. The two threads meet through the listener descriptor: the watched thread publishes it
// once its filter is in, and the supervisor then answers each notification. Jobs are handed over
// by a pair of counters, started and finished, which are equal when the thread is idle. The log
// readers take the probe's single log as it stands, so they describe the last armed call only if
// the log was reset before that call.
struct NamedCall {
  long number;
  const char* name;
};

// The calls a real-time fault is most likely to make, and the ones a
// thread makes around its work.
constexpr NamedCall kNames[] = {
    {SYS_read, "read"},
    {SYS_write, "write"},
    {SYS_close, "close"},
    {SYS_fstat, "fstat"},
    {SYS_lseek, "lseek"},
    {SYS_mmap, "mmap"},
    {SYS_mprotect, "mprotect"},
    {SYS_munmap, "munmap"},
    {SYS_brk, "brk"},
    {SYS_rt_sigprocmask, "rt_sigprocmask"},
    {SYS_ioctl, "ioctl"},
    {SYS_pread64, "pread64"},
    {SYS_pwrite64, "pwrite64"},
    {SYS_readv, "readv"},
    {SYS_writev, "writev"},
    {SYS_sched_yield, "sched_yield"},
    {SYS_mremap, "mremap"},
    {SYS_madvise, "madvise"},
    {SYS_nanosleep, "nanosleep"},
    {SYS_getpid, "getpid"},
    {SYS_fcntl, "fcntl"},
    {SYS_fsync, "fsync"},
    {SYS_fdatasync, "fdatasync"},
    {SYS_ftruncate, "ftruncate"},
    {SYS_getcwd, "getcwd"},
    {SYS_gettid, "gettid"},
    {SYS_futex, "futex"},
    {SYS_clock_gettime, "clock_gettime"},
    {SYS_clock_nanosleep, "clock_nanosleep"},
    {SYS_exit, "exit"},
    {SYS_openat, "openat"},
    {SYS_newfstatat, "newfstatat"},
    {SYS_faccessat, "faccessat"},
    {SYS_ppoll, "ppoll"},
    {SYS_statx, "statx"},
    {SYS_getrandom, "getrandom"},
    {SYS_rseq, "rseq"},
#ifdef SYS_open
    {SYS_open, "open"},
#endif
#ifdef SYS_stat
    {SYS_stat, "stat"},
#endif
#ifdef SYS_lstat
    {SYS_lstat, "lstat"},
#endif
#ifdef SYS_access
    {SYS_access, "access"},
#endif
#ifdef SYS_poll
    {SYS_poll, "poll"},
#endif
#ifdef SYS_faccessat2
    {SYS_faccessat2, "faccessat2"},
#endif
#ifdef SYS_futex_waitv
    {SYS_futex_waitv, "futex_waitv"},
#endif
};

// The filter: every system call of the thread goes to the supervisor.
bool installFilter(int& listener, std::string& problem) {
  // Without this flag the kernel refuses a filter from a thread that lacks CAP_SYS_ADMIN.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    problem = std::string("prctl(PR_SET_NO_NEW_PRIVS): ") + std::strerror(errno);
    return false;
  }
  // One return instruction that never loads the call's number, so no call can be exempt.
  sock_filter program[] = {BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF)};
  sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
  // With the new-listener flag a successful call returns the notification descriptor instead of 0.
  // No thread-sync flag is given, so the filter binds the calling thread alone.
  const long fd = ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER,
                            &filter);
  if (fd < 0) {
    problem = std::string("seccomp(SECCOMP_SET_MODE_FILTER, NEW_LISTENER): ") + std::strerror(errno);
    return false;
  }
  listener = static_cast<int>(fd);
  return true;
}

}  // namespace

// A linear search that returns pointers to string literals, so a result stays valid for the life
// of the process and is never null.
const char* systemCallName(long number) noexcept {
  for (const NamedCall& call : kNames) {
    if (call.number == number) return call.name;
  }
  return "?";
}

double threadCpuSeconds() noexcept {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

WatchedThread::WatchedThread() {
  // The supervisor is started first, by this (unwatched) thread, so that it
  // does not inherit the filter.
  supervisor_ = std::thread([this] { supervisorMain(); });
  watched_ = std::thread([this] { watchedMain(); });
  // -1 means the watched thread has not decided yet; both a descriptor and the failure value -2
  // end the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (listener_.load() == -1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (listener_.load() == -1) problem_ = "the watched thread did not install its filter within 20 s";
}

WatchedThread::~WatchedThread() {
  std::string problem;
  // A job still running gets a last 20 s; finish() sets stuck_ if that is not enough.
  if (!stuck_ && jobs_.load() != finished_.load()) finish(std::chrono::seconds(20), problem);
  if (stuck_) {
    std::fprintf(stderr, "a job of the watched real-time thread never finished: %s; ending the process\n",
                 problem.c_str());
    std::fflush(nullptr);
    // Returning instead would destroy joinable std::thread members, which calls std::terminate.
    // _Exit runs no destructors or exit handlers, hence the flush before it.
    std::_Exit(1);
  }
  // Must come before the counter moves: the watched thread wakes on jobs_ and then reads
  // stopping_, so in the other order it could take the wake-up for a job and run job_ again.
  stopping_.store(true);
  jobs_.fetch_add(1);
  jobs_.notify_all();
  watched_.join();
  // Set only after the join, because the watched thread's exit makes system calls too, and each
  // needs an answer from the supervisor before the thread can end.
  stoppedWatching_.store(true);
  supervisor_.join();
  const int fd = listener_.load();
  // Closed last, since the supervisor polls this descriptor until it is joined; -2 is no
  // descriptor and is skipped.
  if (fd >= 0) close(fd);
}

void WatchedThread::start(std::function<void()> job) {
  // The job is stored before the counter is raised, so a watched thread that sees the new count
  // also sees the new job. A job still running would have its function replaced under it.
  job_ = std::move(job);
  jobs_.fetch_add(1);
  jobs_.notify_all();
}

bool WatchedThread::finish(std::chrono::milliseconds timeout, std::string& problem) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Polled with short sleeps because an atomic wait has no timeout.
  while (finished_.load() != jobs_.load()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      // Nothing clears this again, so after a timeout the destructor ends the process even if the
      // job finishes late.
      stuck_ = true;
      problem = "the job did not finish within " + std::to_string(timeout.count()) +
                " ms; its last armed call so far:\n" + describeEvents();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

bool WatchedThread::run(std::function<void()> job, std::chrono::milliseconds timeout,
                        std::string& problem) {
  if (!ok()) {
    problem = problem_;
    return false;
  }
  start(std::move(job));
  return finish(timeout, problem);
}

void WatchedThread::watchedMain() {
  // Stored before the descriptor is published, so the supervisor, which waits for the descriptor
  // first, cannot read a null token.
  watchedToken_.store(thisThread());
  int fd = -1;
  std::string problem;
  if (!installFilter(fd, problem)) {
    problem_ = problem;
    // The reason is written before this store, so the constructor that sees -2 can go on to let
    // callers read problem_.
    listener_.store(-2);
    return;
  }
  // Nothing between the filter's installation and this store may make a system call: it would wait
  // for a supervisor that is itself still waiting for the descriptor.
  listener_.store(fd);
  int done = 0;
  for (;;) {
    // Returns at once if jobs_ already differs from `done`, so a job started before the thread
    // gets here is not missed. For the first job `done` is 0 and jobs_ 1: the wait returns, `done`
    // becomes 1, the job runs, and finished_ becomes 1, which releases finish().
    jobs_.wait(done);
    done = jobs_.load();
    if (stopping_.load()) return;
    if (job_) job_();
    finished_.store(done);
  }
}

void WatchedThread::supervisorMain() {
  while (listener_.load() == -1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const int fd = listener_.load();
  if (fd < 0) return;
  const void* const watched = watchedToken_.load();
  seccomp_notif_sizes sizes{};
  // The running kernel's structures may be larger than those in the headers this was built with,
  // so the buffers take the larger of the two sizes.
  if (::syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) return;
  // Sized once: the loop below neither allocates nor takes a lock that the
  // watched thread, stopped in a call, might hold.
  std::unique_ptr<char[]> requestBytes(new char[std::max<size_t>(sizes.seccomp_notif, sizeof(seccomp_notif))]);
  std::unique_ptr<char[]> responseBytes(
      new char[std::max<size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp))]);
  auto* request = reinterpret_cast<seccomp_notif*>(requestBytes.get());
  auto* response = reinterpret_cast<seccomp_notif_resp*>(responseBytes.get());
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    // The 20 ms limit lets the loop look at stoppedWatching_ even when no call comes in.
    const int n = poll(&ready, 1, 20);
    if (n < 0 && errno != EINTR) return;
    if (n <= 0) {
      // The watched thread's last calls come in until it has gone; then no
      // task is left under the filter.
      if (stoppedWatching_.load()) return;
      continue;
    }
    if ((ready.revents & POLLIN) == 0) return;  // POLLHUP: no task is left under the filter
    // The kernel rejects a receive buffer that is not zeroed, so it is cleared for each request.
    std::memset(request, 0, sizes.seccomp_notif);
    // This can fail when a signal ended the call before it was received; there is then nothing to
    // answer.
    if (ioctl(fd, SECCOMP_IOCTL_NOTIF_RECV, request) != 0) continue;
    // The watched thread is stopped in this call, so whether it is the
    // armed thread holds for the whole call. Another thread armed meanwhile
    // (the watched one idle, say, in the spin of an atomic wait's
    // sched_yield) is none of this call's business.
    if (armedThread() == watched) recordKernelCall(request->data.nr, request->data.args[0]);
    // Also clears the error and return value, which must both be zero for a reply that lets the
    // call continue.
    std::memset(response, 0, sizes.seccomp_notif_resp);
    // The id ties the reply to the stopped call.
    response->id = request->id;
    response->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    ioctl(fd, SECCOMP_IOCTL_NOTIF_SEND, response);
  }
}

// Walks the kept events in recorded order. On x86-64 a getpid with a zero first argument reads
// "system call 39 (getpid) arg 0"; a wrapper's event shows the object, descriptor and size only
// where they are set.
std::string describeEvents() {
  std::string text;
  for (int i = 0; i < kept(); ++i) {
    const Event& e = event(i);
    text += "  ";
    if (e.kind == Kind::kernelCall) {
      text += "system call " + std::to_string(e.number) + " (" + systemCallName(e.number) + ")";
      text += " arg " + std::to_string(e.argument);
    } else {
      text += e.name;
      if (e.object != nullptr) text += " @" + std::to_string(reinterpret_cast<uintptr_t>(e.object));
      if (e.fd >= 0) text += " fd " + std::to_string(e.fd);
      if (e.bytes != 0) text += " " + std::to_string(e.bytes) + " bytes";
    }
    text += "\n";
  }
  if (total() > kept()) text += "  ... " + std::to_string(total()) + " in all\n";
  return text;
}

// Replays the log in order, keeping a stack of held mutexes, then checks the totals that only the
// whole log can give. It changes nothing in the log, so describeEvents() can still follow it.
std::string faults(const Allowance& allowance, double cpuSeconds) {
  std::string text;
  auto fault = [&text](const std::string& line) { text += "  " + line + "\n"; };
  // Compares bare addresses, so it serves both a mutex event and a futex word: glibc keeps a
  // mutex's lock word at the start of the mutex.
  auto allowedLock = [&allowance](uint64_t address) {
    return std::any_of(allowance.locks.begin(), allowance.locks.end(),
                       [address](const void* lock) { return reinterpret_cast<uintptr_t>(lock) == address; });
  };
  size_t locks = 0;
  size_t writes = 0;
  std::vector<const void*> held;
  for (int i = 0; i < kept(); ++i) {
    const Event& e = event(i);
    const uint64_t object = reinterpret_cast<uintptr_t>(e.object);
    switch (e.kind) {
      case Kind::allocation:
      case Kind::release:
        fault(std::string(e.name) + (e.bytes != 0 ? " " + std::to_string(e.bytes) + " bytes" : std::string()) +
              ": the heap");
        break;
      case Kind::mutexLock:
        ++locks;
        // Pushed even when the mutex is not allowed, so that its matching unlock does not add a
        // second fault.
        held.push_back(e.object);
        if (!allowedLock(object)) fault(std::string(e.name) + " of a mutex the call may not take");
        break;
      case Kind::mutexUnlock:
        // Locks must be released in reverse order. Taking A then B and releasing A then B gives
        // two faults: B is on top when A is released and gets popped, then A is on top when B is
        // released.
        if (held.empty() || held.back() != e.object) fault(std::string(e.name) + " of a mutex not held last");
        if (!held.empty()) held.pop_back();
        break;
      case Kind::otherSync:
        fault(std::string(e.name) + ": a blocking primitive");
        break;
      case Kind::stdioCall:
        fault(std::string(e.name) + ": a stream or log call" +
              (e.bytes != 0 ? " of " + std::to_string(e.bytes) + " bytes" : std::string()));
        break;
      case Kind::systemCall:
        // The wrapper's own record; the kernel's record of the same call
        // follows and is judged there, but a wrapper seen with no kernel
        // call behind it (an error path) is still a call the code made.
        if (std::strcmp(e.name, "write") != 0 ||
            std::find(allowance.writeFds.begin(), allowance.writeFds.end(), e.fd) == allowance.writeFds.end()) {
          fault(std::string(e.name) + " (the C library's wrapper)" +
                (e.fd >= 0 ? " on fd " + std::to_string(e.fd) : std::string()));
        }
        break;
      case Kind::kernelCall: {
        const std::string name = "system call " + std::to_string(e.number) + " (" + systemCallName(e.number) + ")";
        if (e.number == SYS_futex && allowedLock(e.argument)) break;  // the allowed lock, contended
        if (e.number == SYS_write &&
            std::find(allowance.writeFds.begin(), allowance.writeFds.end(), static_cast<int>(e.argument)) !=
                allowance.writeFds.end()) {
          // Counted from the kernel's record alone, so a write that the wrapper also recorded
          // counts once against maxWrites.
          ++writes;
          break;
        }
        fault(name + (e.number == SYS_futex ? " on a futex word that is no allowed lock" : std::string()));
        break;
      }
    }
  }
  // A log that overflowed cannot be judged whole, so that is a fault in itself: 300 events with
  // 256 kept reports 44.
  if (total() > kept()) fault(std::to_string(total() - kept()) + " more events not kept");
  if (locks > allowance.maxLocks) {
    fault(std::to_string(locks) + " lock acquisitions, at most " + std::to_string(allowance.maxLocks) + " allowed");
  }
  if (!held.empty()) fault(std::to_string(held.size()) + " mutexes still held on return");
  if (writes > allowance.maxWrites) {
    fault(std::to_string(writes) + " capture writes, at most " + std::to_string(allowance.maxWrites) + " allowed");
  }
  if (cpuSeconds > allowance.cpuBoundSeconds) {
    fault(std::to_string(cpuSeconds * 1e3) + " ms of CPU time, bound " +
          std::to_string(allowance.cpuBoundSeconds * 1e3) + " ms: a spinning lock or a stall");
  }
  return text;
}

CpuJudge::CpuJudge(Limits limits) : limits_(limits) {}

void CpuJudge::reserve(size_t calls) { calls_.reserve(calls); }

// Keeps the pointer `what`, not its text, so the string must outlive the last verdict(); a literal
// does.
void CpuJudge::add(int64_t index, const char* what, uint32_t frames, double sampleRate, double cpuSeconds) {
  calls_.push_back(Call{index, what, frames, sampleRate, cpuSeconds});
}

// Gives 0 when no call was added.
double CpuJudge::heaviestSeconds() const {
  double heaviest = 0.0;
  for (const Call& call : calls_) heaviest = std::max(heaviest, call.cpuSeconds);
  return heaviest;
}

std::string CpuJudge::verdict(size_t maxLines) const {
  // The median of each kind of call: the same entry point, size and rate.
  using Key = std::tuple<std::string, uint32_t, double>;
  std::map<Key, std::vector<double>> times;
  // The key holds the entry point as a std::string, so calls group by the text of the name and not
  // by its address.
  for (const Call& call : calls_) times[Key{call.what, call.frames, call.sampleRate}].push_back(call.cpuSeconds);
  std::map<Key, double> medians;
  for (auto& [key, values] : times) {
    // Puts just the middle element in place, without a full sort. With an even count this is the
    // upper middle: of four values, the third smallest. A group is created by its first value, so
    // none is empty.
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
    medians[key] = values[values.size() / 2];
  }
  std::string text;
  size_t lines = 0;
  size_t faulty = 0;
  char line[320];
  for (const Call& call : calls_) {
    const double median = medians[Key{call.what, call.frames, call.sampleRate}];
    const double period = call.frames / call.sampleRate;
    // The smaller of the two bounds applies, but never below the floor. For 480 frames at 48000 Hz
    // with a 30 us median, 8 times the median is 240 us and 5% of the 10 ms period is 500 us; the
    // smaller, 240 us, is raised to the 500 us floor, so a 1 ms call fails. For 4096 frames with a
    // 100 us median the limit is 800 us: 700 us passes and 900 us fails.
    const double limit =
        std::max(limits_.floorSeconds, std::min(limits_.multipleOfMedian * median, limits_.periodFraction * period));
    if (call.cpuSeconds <= limit) continue;
    ++faulty;
    if (lines++ >= maxLines) continue;
    // Times are held in seconds and scaled to microseconds here. A zero median, possible if the
    // clock showed no advance, prints a ratio of 0 instead of dividing by it.
    std::snprintf(line, sizeof line,
                  "  call %lld (%s, %u frames at %.0f Hz): %.0f us of CPU time, %.1f times the median %.1f us of "
                  "its kind, limit %.0f us (%.0f times the median, at most %.0f%% of the %.0f us period, never "
                  "under %.0f us)\n",
                  static_cast<long long>(call.index), call.what, call.frames, call.sampleRate, call.cpuSeconds * 1e6,
                  median > 0 ? call.cpuSeconds / median : 0.0, median * 1e6, limit * 1e6, limits_.multipleOfMedian,
                  limits_.periodFraction * 100, period * 1e6, limits_.floorSeconds * 1e6);
    text += line;
  }
  if (faulty > lines) text += "  ... " + std::to_string(faulty) + " calls over their limit in all\n";
  return text;
}

}  // namespace velcvx::probe
