// Test-only: runs a built executable (cvx) as a child process, the way a user
// would, with its standard output and error sent to files.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace velcvx::testing_support {

// Starts `args` (args[0] is the executable's path) with the test's
// environment, except that TMPDIR is `tmpDir`, XDG_CACHE_HOME is "cache"
// beside it (the default store the child builds stays in the test's folder),
// XDG_DATA_HOME is "data" beside it and VELCVX_REGISTRY_ROOT is not passed
// on (the child uses the store its options name, or the user's store in
// "data", never the real user's). Returns its pid, or -1 when it could not
// be started.
//
// Under AddressSanitizer the child skips the exit-time leak scan: on a loaded
// machine the sanitizer's own thread-suspending tracer crashed (SIGSEGV inside
// the sanitizer) about one run in ten while scanning a child whose module keeps
// its notification thread to the end. The same code paths are leak-checked
// in-process by the host tests.
inline pid_t startChildProcess(std::vector<std::string> args, const std::filesystem::path& outFile,
                               const std::filesystem::path& errFile, const std::filesystem::path& tmpDir) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::string asanOptions = "ASAN_OPTIONS=detect_leaks=0";
  std::vector<std::string> env = {"TMPDIR=" + tmpDir.string(),
                                  "XDG_CACHE_HOME=" + (tmpDir.parent_path() / "cache").string(),
                                  "XDG_DATA_HOME=" + (tmpDir.parent_path() / "data").string()};
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "ASAN_OPTIONS=", 13) == 0) {
      asanOptions = std::string(*e) + ":detect_leaks=0";
    } else if (std::strncmp(*e, "TMPDIR=", 7) != 0 && std::strncmp(*e, "VELCVX_REGISTRY_ROOT=", 21) != 0 &&
               std::strncmp(*e, "XDG_CACHE_HOME=", 15) != 0 && std::strncmp(*e, "XDG_DATA_HOME=", 14) != 0) {
      env.emplace_back(*e);
    }
  }
  env.push_back(asanOptions);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Waits up to `timeout` for the child `pid` to end, its wait status in
// `status`. False when it is still running then: it is killed (SIGKILL) and
// reaped, so a test that fails never leaves it behind.
inline bool waitForChildProcess(pid_t pid, std::chrono::milliseconds timeout, int& status) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return true;
    if (done < 0 && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return false;
}

// startChildProcess and a wait for its end. Returns the exit code, or 128 +
// the signal number, or -1 when the child could not be started.
inline int runChildProcess(std::vector<std::string> args, const std::filesystem::path& outFile,
                           const std::filesystem::path& errFile, const std::filesystem::path& tmpDir) {
  const pid_t pid = startChildProcess(std::move(args), outFile, errFile, tmpDir);
  if (pid < 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace velcvx::testing_support
