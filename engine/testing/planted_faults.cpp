// The planted faults and the rerun of a real-time test (see planted_faults.h).
#include "engine/testing/planted_faults.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <x86intrin.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

// A constructor that runs before main turns an environment variable into one selected fault, and
// the extern "C" hook at the end commits that fault on the thread that calls it. From the other
// side, rerunWithPlantedFault starts this same executable again with the variable set, gathers its
// stdout and stderr in a scratch file and reports how it ended. Parent and child share only the
// environment, the command line and that file.
extern char** environ;

namespace velcvx::probe {
namespace {

enum class Fault { none, mutex, spin, printf, getpid, allocation, fopen, cout };

// Read once before main: the hook runs on the audio thread, armed.
Fault selected = Fault::none;
std::mutex plantedMutex;
std::atomic_flag plantedFlag;     // set before main and never cleared
// Stays 0 when no fault is selected.
uint64_t ticksPerMillisecond = 0;  // of the time-stamp counter

__attribute__((constructor)) void choose() {
  const char* name = std::getenv("VELCVX_PLANTED_FAULT");
  // Unset and empty both mean no fault, and an ordinary run returns here before the 20 ms
  // calibration below.
  if (name == nullptr || *name == '\0') return;
  constexpr Fault kFaults[] = {Fault::mutex,      Fault::spin,  Fault::printf, Fault::getpid,
                               Fault::allocation, Fault::fopen, Fault::cout};
  // Names and faults pair up by index, so both lists must keep the same order; the assertion
  // compares only their lengths.
  static_assert(std::size(kFaults) == std::size(kPlantedFaults));
  for (size_t i = 0; i < std::size(kPlantedFaults); ++i) {
    if (std::strcmp(name, kPlantedFaults[i].name) == 0) selected = kFaults[i];
  }
  if (selected == Fault::none) {
    std::fprintf(stderr, "VELCVX_PLANTED_FAULT=%s names no planted fault\n", name);
    std::_Exit(2);
  }
  (void)plantedFlag.test_and_set();
  // The spin counts the time-stamp counter, which no system call reads: a
  // clock read would show as a call of its own where the clock has no vDSO.
  const auto start = std::chrono::steady_clock::now();
  const uint64_t first = __rdtsc();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Divides by the measured time because a sleep can overrun: 75,000,000 ticks over 25 ms still
  // give 3,000,000 per millisecond.
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  ticksPerMillisecond = static_cast<uint64_t>(static_cast<double>(__rdtsc() - first) / ms);
}

// Spins on the flag for 1 ms of the thread's running: a gap in the counter
// longer than 50 us is time the thread was not running, and does not count.
void spin() noexcept {
  const uint64_t gap = ticksPerMillisecond / 20;
  uint64_t ran = 0;
  uint64_t last = __rdtsc();
  // The flag is already set, so test_and_set keeps returning true and the tick budget ends the
  // loop. At 3,000,000 ticks per millisecond the gap is 150,000: a step of 200,000 adds nothing to
  // ran, yet last still moves past it.
  while (ran < ticksPerMillisecond && plantedFlag.test_and_set(std::memory_order_acquire)) {
    const uint64_t now = __rdtsc();
    if (now - last < gap) ran += now - last;
    last = now;
  }
}

}  // namespace

std::string moduleUnderTest(const char* built) {
  const char* planted = std::getenv("VELCVX_REALTIME_MODULE");
  return planted != nullptr && *planted != '\0' ? planted : built;
}

// Blocks the caller until the child ends or the limit passes. If the child cannot be started,
// output carries the reason instead of the child's text.
Rerun rerunWithPlantedFault(const std::string& fault, const std::string& module, const std::string& filter,
                            std::chrono::seconds limit) {
  namespace fs = std::filesystem;
  Rerun rerun;
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) {
    rerun.output = "cannot find this executable: " + error.message();
    return rerun;
  }
  std::string outPath = (fs::temp_directory_path() / "velcvx-planted-XXXXXX").string();
  // mkstemp writes the final name over the X characters in place, so outPath must stay unmodified
  // while outTemplate is in use.
  char* outTemplate = outPath.data();
  const int out = ::mkstemp(outTemplate);
  if (out < 0) {
    rerun.output = std::string("mkstemp: ") + std::strerror(errno);
    return rerun;
  }
  std::vector<std::string> args = {self.string(), "--gtest_filter=" + filter};
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    // The two variables are dropped so that the values appended below are the only ones, and
    // GTEST_ settings so that the parent's filter or sharding does not reach the child.
    if (std::strncmp(*e, "VELCVX_PLANTED_FAULT=", 21) != 0 && std::strncmp(*e, "VELCVX_REALTIME_MODULE=", 23) != 0 &&
        std::strncmp(*e, "GTEST_", 6) != 0) {
      env.emplace_back(*e);
    }
  }
  env.push_back("VELCVX_PLANTED_FAULT=" + fault);
  env.push_back("VELCVX_REALTIME_MODULE=" + module);
  std::vector<char*> argv;
  // These pointers refer into args, which must not grow or change from here until the spawn.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Both streams share one file offset, so neither overwrites the other.
  posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out, STDERR_FILENO);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out);
  if (spawned != 0) {
    ::unlink(outTemplate);
    rerun.output = std::string("posix_spawn: ") + std::strerror(spawned);
    return rerun;
  }
  int status = 0;
  const auto deadline = start + limit;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      rerun.finished = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      // Reaps the killed child, which also fills in status for the exit code; finished is not set
      // on this path.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  rerun.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // A child ended by a signal gives 128 plus its number, so SIGKILL (9) at the limit reads as 137.
  rerun.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  const int in = ::open(outTemplate, O_RDONLY | O_CLOEXEC);
  char chunk[65536];
  for (ssize_t n = 0; in >= 0 && (n = ::read(in, chunk, sizeof chunk)) > 0;) {
    rerun.output.append(chunk, static_cast<size_t>(n));
  }
  if (in >= 0) ::close(in);
  ::unlink(outTemplate);
  return rerun;
}

}  // namespace velcvx::probe

using velcvx::probe::Fault;

extern "C" void velcvx_planted_fault() noexcept {
  switch (velcvx::probe::selected) {
    case Fault::none:
      break;
    case Fault::mutex: {
      const std::lock_guard<std::mutex> lock(velcvx::probe::plantedMutex);
      break;
    }
    case Fault::spin:
      velcvx::probe::spin();
      break;
    case Fault::printf:
      std::printf("planted line %d\n", static_cast<int>(velcvx::probe::selected));
      break;
    case Fault::getpid:
      (void)::getpid();
      break;
    case Fault::allocation: {
      void* planted = std::malloc(64);
      // The empty asm uses the pointer, so the compiler cannot remove the malloc and free pair.
      __asm__ volatile("" : : "r"(planted) : "memory");
      std::free(planted);
      break;
    }
    case Fault::fopen:
      if (FILE* file = std::fopen("/dev/null", "r")) std::fclose(file);
      break;
    case Fault::cout:
      std::cout << "planted line" << '\n';
      break;
  }
}
