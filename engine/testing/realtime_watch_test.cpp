// The real-time checker catches what it is there to catch: a stand-in
// stream, run on a watched thread the way the module's safety test runs
// the module, has one fault planted at a time in its per-buffer path, and
// the judge's verdict on that call must name the fault, while the clean
// calls before it pass. A fault that blocks (a mutex, a spin lock held by
// another thread) must end in a verdict too, never in a hang.
#include "engine/testing/realtime_watch.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/testing/realtime_probe.h"

namespace velcvx::probe {
namespace {

using namespace std::chrono_literals;

enum class Fault { none, spinLock, getpid, stat, access, fputcStderr, fopen, heldMutex, allocation, printfStdout, ostream };

// How long the other thread waits at most for the planted call to show
// that the lock held it; then it lets the lock go, and the test fails.
constexpr auto kHoldAtMost = 20s;

// The system call the thread `tid` of this process is blocked in, or -1
// when it is running or not in one.
long blockedSystemCall(pid_t tid) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
  FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return -1;
  long number = -1;
  if (std::fscanf(file, "%ld", &number) != 1) number = -1;
  std::fclose(file);
  return number;
}

double cpuSecondsOf(clockid_t clock) {
  timespec t{};
  if (::clock_gettime(clock, &t) != 0) return 0.0;
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// A stream with the shape of the module's per-buffer path: it takes its
// own configuration lock once, computes, and does whatever is planted.
class StandInStream {
 public:
  StandInStream() {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&configLock_, &attributes);
    pthread_mutexattr_destroy(&attributes);
  }
  ~StandInStream() { pthread_mutex_destroy(&configLock_); }

  const void* configLock() const { return &configLock_; }
  std::atomic_flag& spinFlag() { return spin_; }
  std::mutex& sharedMutex() { return shared_; }

  void process(float* samples, size_t count, Fault fault) {
    pthread_mutex_lock(&configLock_);
    pthread_mutex_unlock(&configLock_);
    for (size_t i = 0; i < count; ++i) samples[i] = std::tanh(samples[i] * 1.5f);
    switch (fault) {
      case Fault::none:
        break;
      case Fault::spinLock:
        while (spin_.test_and_set(std::memory_order_acquire)) {
        }
        spin_.clear(std::memory_order_release);
        break;
      case Fault::getpid:
        samples[0] += static_cast<float>(::getpid() & 1) * 0.0f;
        break;
      case Fault::stat: {
        struct stat status{};
        samples[0] += static_cast<float>(::stat("/", &status) & 1) * 0.0f;
        break;
      }
      case Fault::access:
        samples[0] += static_cast<float>(::access("/", F_OK) & 1) * 0.0f;
        break;
      case Fault::fputcStderr:
        std::fputc(0, stderr);
        break;
      case Fault::fopen:
        if (FILE* file = std::fopen("/dev/null", "r")) std::fclose(file);
        break;
      case Fault::heldMutex:
        shared_.lock();
        shared_.unlock();
        break;
      case Fault::printfStdout:
        std::printf("%d", static_cast<int>(count));
        break;
      case Fault::ostream: {
        std::ostringstream text;
        text << count;
        break;
      }
      case Fault::allocation: {
        // Through a volatile pointer, so that the pair is not elided.
        sink_ = new float(samples[0]);
        samples[0] = *sink_;
        delete sink_;
        break;
      }
    }
  }

 private:
  pthread_mutex_t configLock_;
  std::atomic_flag spin_;
  std::mutex shared_;
  float* volatile sink_ = nullptr;
};

struct PlantedCase {
  Fault fault;
  const char* name;
  std::vector<const char*> verdict;  // each must appear in the judge's verdict
};

// The expected names are the kernel's and the C library's, not ours: the
// system-call numbers come from <sys/syscall.h> (glibc may reach stat and
// access through newer calls, whose names still contain "stat"/"access").
const PlantedCase kCases[] = {
    {Fault::spinLock, "spin lock on std::atomic_flag held by another thread", {"ms of CPU time"}},
    {Fault::getpid, "getpid()", {"(getpid)"}},
    {Fault::stat, "stat()", {"stat"}},
    {Fault::access, "access()", {"access"}},
    {Fault::fputcStderr, "fputc(0, stderr)", {"system call 1 (write)"}},
    {Fault::fopen, "fopen()", {"(openat)", "malloc", "(close)"}},
    {Fault::heldMutex, "a std::mutex another thread holds",
     {"pthread_mutex_lock of a mutex the call may not take", "(futex) on a futex word that is no allowed lock"}},
    {Fault::allocation, "operator new", {"operator new 4 bytes: the heap"}},
    // Buffered: no system call at the call, yet it is one.
    {Fault::printfStdout, "printf to buffered stdout", {"printf: a stream or log call"}},
    {Fault::ostream, "operator<< on a string stream", {"std::ostream output: a stream or log call"}},
};

TEST(RealtimeWatchTest, EachPlantedFaultFailsWithItsName) {
  for (const PlantedCase& planted : kCases) {
    SCOPED_TRACE(planted.name);
    StandInStream stream;
    WatchedThread thread;
    ASSERT_TRUE(thread.ok()) << thread.problem();
    const Allowance allowance{{stream.configLock()}, 1, {}, 0, 0.05};

    // The other thread takes the planted lock before the call and lets it
    // go once the planted call has shown it was held: a spinning call has
    // spun three times the CPU bound, a blocking one waits in the kernel on
    // the futex. Not after a fixed time: on a loaded machine the clean
    // calls before it (each system call of the watched thread a round trip
    // to the supervisor) may outlast any such time, and the planted call
    // then finds the lock free.
    std::atomic<bool> holding{false};
    std::atomic<pid_t> watchedTid{0};
    std::atomic<clockid_t> watchedClock{0};
    std::atomic<bool> plantedBegun{false};
    std::string holdProblem;
    std::thread holder;
    if (planted.fault == Fault::spinLock || planted.fault == Fault::heldMutex) {
      holder = std::thread([&] {
        if (planted.fault == Fault::spinLock) {
          while (stream.spinFlag().test_and_set(std::memory_order_acquire)) {
          }
        } else {
          stream.sharedMutex().lock();
        }
        holding.store(true);
        const auto giveUp = std::chrono::steady_clock::now() + kHoldAtMost;
        auto waiting = [&] { return std::chrono::steady_clock::now() < giveUp; };
        while (!plantedBegun.load() && waiting()) std::this_thread::sleep_for(1ms);
        if (!plantedBegun.load()) {
          holdProblem = "the planted call did not begin within the holder's limit";
        } else if (planted.fault == Fault::spinLock) {
          const double shown = 3 * allowance.cpuBoundSeconds;
          const double start = cpuSecondsOf(watchedClock.load());
          while (cpuSecondsOf(watchedClock.load()) - start < shown && waiting()) std::this_thread::sleep_for(1ms);
          if (cpuSecondsOf(watchedClock.load()) - start < shown) {
            holdProblem = "the planted call did not spin " + std::to_string(shown * 1e3) +
                          " ms of CPU time within the holder's limit";
          }
        } else {
          while (blockedSystemCall(watchedTid.load()) != SYS_futex && waiting()) std::this_thread::sleep_for(1ms);
          if (blockedSystemCall(watchedTid.load()) != SYS_futex) {
            holdProblem = "the planted call did not wait on the futex within the holder's limit";
          }
        }
        if (planted.fault == Fault::spinLock) {
          stream.spinFlag().clear(std::memory_order_release);
        } else {
          stream.sharedMutex().unlock();
        }
      });
      while (!holding.load()) std::this_thread::sleep_for(1ms);
    }

    std::vector<std::string> cleanVerdicts;
    std::string verdict;
    std::string problem;
    const bool finished = thread.run(
        [&] {
          watchedTid.store(static_cast<pid_t>(::syscall(SYS_gettid)));
          clockid_t clock{};
          if (::pthread_getcpuclockid(::pthread_self(), &clock) == 0) watchedClock.store(clock);
          std::vector<float> samples(960, 0.25f);
          for (int n = 0; n < 20; ++n) {
            const double cpu = armedCall([&] { stream.process(samples.data(), samples.size(), Fault::none); });
            const std::string clean = faults(allowance, cpu);
            if (!clean.empty()) cleanVerdicts.push_back(clean + describeEvents());
          }
          plantedBegun.store(true);
          const double cpu = armedCall([&] { stream.process(samples.data(), samples.size(), planted.fault); });
          verdict = faults(allowance, cpu);
          if (!verdict.empty()) verdict += "events:\n" + describeEvents();
        },
        20s, problem);
    if (holder.joinable()) holder.join();
    ASSERT_TRUE(finished) << problem;
    EXPECT_EQ(holdProblem, "");
    EXPECT_TRUE(cleanVerdicts.empty()) << cleanVerdicts.front();
    ASSERT_FALSE(verdict.empty()) << "the planted fault went unnoticed";
    for (const char* expected : planted.verdict) {
      EXPECT_NE(verdict.find(expected), std::string::npos) << "no \"" << expected << "\" in:\n" << verdict;
    }
  }
}

// Unarmed, a watched thread makes its calls as any thread does, and
// nothing is recorded, even while another thread is armed; armed on an
// unwatched thread, only the wrappers see.
TEST(RealtimeWatchTest, OnlyTheArmedWatchedThreadIsRecorded) {
  WatchedThread thread;
  ASSERT_TRUE(thread.ok()) << thread.problem();
  int kernelCalls = -1;
  std::string problem;
  ASSERT_TRUE(thread.run(
      [&] {
        reset();
        EXPECT_GT(::getpid(), 0);
        struct stat status{};
        EXPECT_EQ(::stat("/", &status), 0);
        kernelCalls = count(Kind::kernelCall);
      },
      20s, problem))
      << problem;
  EXPECT_EQ(kernelCalls, 0);

  reset();
  arm();
  (void)::getpid();
  disarm();
  EXPECT_EQ(count(Kind::kernelCall), 0) << describeEvents();

  // The watched thread, unarmed, goes on calling the kernel while this
  // thread is armed: none of its calls is this thread's.
  std::atomic<bool> stop{false};
  std::atomic<long> calls{0};
  thread.start([&] {
    while (!stop.load()) {
      (void)::getpid();
      calls.fetch_add(1);
    }
  });
  while (calls.load() == 0 && !thread.done()) std::this_thread::yield();
  reset();
  arm();
  const long before = calls.load();
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (calls.load() < before + 100 && std::chrono::steady_clock::now() < deadline) {
  }
  const long during = calls.load() - before;
  disarm();
  stop.store(true);
  ASSERT_TRUE(thread.finish(20s, problem)) << problem;
  EXPECT_GE(during, 100) << "the watched thread made too few calls while this one was armed";
  EXPECT_EQ(count(Kind::kernelCall), 0) << describeEvents();
}

// The CPU-time judge against hand-made streams: a call is judged against
// the median of its kind (entry point, size, rate), and against its period.
TEST(RealtimeWatchTest, TheCpuJudgeNamesTheCallsFarHeavierThanTheirKind) {
  struct Case {
    const char* name;
    double usual;      // seconds, every call but the odd one
    double odd;        // seconds, call 7
    uint32_t frames;   // at 48000 Hz
    bool fails;
    const char* named = "call 7 (run, ";  // in the verdict, when it fails
  };
  const Case kJudged[] = {
      {"a 1 ms call among 30 us calls", 30e-6, 1e-3, 480, true},
      {"a 700 us call among 100 us calls of 4096 frames (under 8 times the median)", 100e-6, 700e-6, 4096, false},
      {"a 900 us call among 100 us calls of 4096 frames", 100e-6, 900e-6, 4096, true},
      {"1 ms in every 10 ms period: over 5% of it", 1e-3, 1e-3, 480, true, "call 0 (run, 480 frames"},
      {"400 us calls in a 21 us period: under the floor", 400e-6, 400e-6, 1, false},
      {"a 2 ms call among 300 us calls of 4096 frames", 300e-6, 2e-3, 4096, false},
      {"a 3 ms call among 300 us calls of 4096 frames", 300e-6, 3e-3, 4096, true},
  };
  for (const Case& c : kJudged) {
    SCOPED_TRACE(c.name);
    CpuJudge judge;
    for (int i = 0; i < 40; ++i) judge.add(i, "run", c.frames, 48000.0, i == 7 ? c.odd : c.usual);
    // Calls of another kind (twice as heavy, in long periods) do not move
    // this kind's median.
    for (int i = 40; i < 80; ++i) judge.add(i, "work_response", 4096, 48000.0, 2 * c.usual);
    const std::string verdict = judge.verdict();
    EXPECT_EQ(!verdict.empty(), c.fails) << verdict;
    if (c.fails) {
      EXPECT_NE(verdict.find(c.named), std::string::npos) << verdict;
    }
  }
}

}  // namespace
}  // namespace velcvx::probe
