// Faults planted in a front end's audio entry point, for its real-time test
// to prove that it catches each one.
//
// A planted build of a module (the APO module's, the plugin's) calls
// velcvx_planted_fault() as the first statement of APOProcess or run(); the
// test executable defines it (linking planted_faults.cpp, with its symbols
// exported) and does there the fault VELCVX_PLANTED_FAULT names, on every
// call. The module's own build has no such call.
//
// The real-time test reruns itself as a child for each fault of the table,
// with the planted module and the fault chosen in its environment; each
// child must fail with a message that names the fault, within its own time
// limit.
#pragma once

#include <chrono>
#include <string>

namespace velcvx::probe {

struct PlantedFault {
  const char* name;     // the value of VELCVX_PLANTED_FAULT
  const char* what;     // what the fault does
  const char* verdict;  // what the failing test's message must contain
};

// The faults. The verdicts are the C library's and the kernel's names of
// what the fault calls, and the CPU-time judge's wording for a call far
// heavier than its kind.
inline constexpr PlantedFault kPlantedFaults[] = {
    {"mutex", "locks and unlocks a std::mutex", "pthread_mutex_lock"},
    {"spin", "spins 1 ms on a std::atomic_flag nobody clears", "us of CPU time"},
    {"printf", "printf of one line to standard output", "printf"},
    {"getpid", "getpid()", "(getpid)"},
    {"allocation", "malloc and free of 64 bytes", "malloc"},
    {"fopen", "fopen and fclose of /dev/null", "fopen"},
    {"cout", "std::cout << of one line", "std::ostream output"},
};

// The module the real-time test loads: VELCVX_REALTIME_MODULE when set (a
// planted build, in a rerun), else `built`.
std::string moduleUnderTest(const char* built);

// What a rerun did.
struct Rerun {
  bool finished = false;  // within its time limit
  int exitCode = -1;      // its exit status, 128 + the signal when killed by one
  std::string output;     // standard output and error
  double seconds = 0.0;
};

// Runs this executable again with `--gtest_filter=filter`, the module
// `module` and the fault `fault` (empty: none), killing it after `limit`.
Rerun rerunWithPlantedFault(const std::string& fault, const std::string& module, const std::string& filter,
                            std::chrono::seconds limit);

}  // namespace velcvx::probe

// The hook a planted module calls (defined by planted_faults.cpp).
extern "C" void velcvx_planted_fault() noexcept;
