// Test support for tests that use the registry: a private store per test
// and (for the registry's own tests) the helper process.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "platform/testing/os_test_support.h"

#if defined(_WIN32)
#include "platform/wide_string.h"
#include "platform/win32_api.h"
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace velcvx::platform::registry_test {

using os_test::useInheritedTestRegistry;

#if defined(_WIN32)

// A private registry for the lifetime of the object. The system's registry
// is shared by every process (tests run in parallel), so the process's
// predefined roots are pointed at a fresh key below the real
// HKEY_CURRENT_USER (RegOverridePredefKey), which is deleted afterwards.
// The key's path (relative to HKEY_CURRENT_USER) is published in
// kSandboxVariable for helper processes (useInheritedTestRegistry).
// base() is a private temporary directory, as on POSIX.
class TempRegistryRoot {
 public:
  TempRegistryRoot() : directory_("velcvx-registry") {
    base_ = directory_.path();
    static LONG counter = 0;
    path_ = "Software\\VelcvxTests\\" + std::to_string(GetCurrentProcessId()) + "-" +
            std::to_string(InterlockedIncrement(&counter)) + "-" +
            std::to_string(GetTickCount64() % 100000);
    os_test::overridePredefinedKeys(nullptr);  // the real HKEY_CURRENT_USER
    const WString widePath = toWide(path_);
    HKEY sandbox = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, widePath.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                        nullptr, &sandbox, nullptr) == ERROR_SUCCESS) {
      os_test::overridePredefinedKeys(sandbox);
      RegCloseKey(sandbox);
    }
    if (const char* old = std::getenv(os_test::kSandboxVariable)) previous_ = old;
    os_test::setEnvironment(os_test::kSandboxVariable, path_.c_str());
  }
  ~TempRegistryRoot() {
    os_test::overridePredefinedKeys(nullptr);
    const WString widePath = toWide(path_);
    RegDeleteTreeW(HKEY_CURRENT_USER, widePath.c_str());
    os_test::setEnvironment(os_test::kSandboxVariable, previous_ ? previous_->c_str() : nullptr);
    if (previous_) useInheritedTestRegistry();  // back to the enclosing sandbox
  }
  TempRegistryRoot(const TempRegistryRoot&) = delete;
  TempRegistryRoot& operator=(const TempRegistryRoot&) = delete;

  // A private directory (for files the test needs next to its registry).
  const std::filesystem::path& base() const { return base_; }

 private:
  os_test::TempDirectory directory_;
  std::filesystem::path base_;
  std::string path_;
  std::optional<std::string> previous_;
};

#else

// A fresh store root under /tmp for the lifetime of the object, published in
// VELCVX_REGISTRY_ROOT (the previous value is restored afterwards).
class TempRegistryRoot {
 public:
  TempRegistryRoot() {
    char tmpl[] = "/tmp/velcvx-registry-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) base_ = tmpl;
    root_ = base_ / "store";
    if (const char* old = std::getenv("VELCVX_REGISTRY_ROOT")) previous_ = old;
    ::setenv("VELCVX_REGISTRY_ROOT", root_.c_str(), 1);
  }
  ~TempRegistryRoot() {
    if (previous_) {
      ::setenv("VELCVX_REGISTRY_ROOT", previous_->c_str(), 1);
    } else {
      ::unsetenv("VELCVX_REGISTRY_ROOT");
    }
    std::error_code ec;
    std::filesystem::permissions(base_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(base_, ec);
  }
  TempRegistryRoot(const TempRegistryRoot&) = delete;
  TempRegistryRoot& operator=(const TempRegistryRoot&) = delete;

  // The directory holding the root (nothing but the root may appear in it).
  const std::filesystem::path& base() const { return base_; }
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path hklm() const { return root_ / "HKEY_LOCAL_MACHINE"; }

 private:
  std::filesystem::path base_;
  std::filesystem::path root_;
  std::optional<std::string> previous_;
};

#endif  // _WIN32

#if defined(VELCVX_REGISTRY_TEST_HELPER) && !defined(_WIN32)
// A running helper process (registry_test_helper) with its stdout on a pipe.
// Available to test targets that define VELCVX_REGISTRY_TEST_HELPER as the
// helper's path.
class HelperProcess {
 public:
  explicit HelperProcess(const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::vector<std::string> all = {VELCVX_REGISTRY_TEST_HELPER};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = ::fdopen(fds[0], "r");
  }
  ~HelperProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    if (out_ != nullptr) std::fclose(out_);
  }
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  bool started() const { return pid_ > 0 && out_ != nullptr; }
  // The next line of the helper's output without its newline; nullopt at end.
  std::optional<std::string> readLine() {
    char buf[256];
    if (out_ == nullptr || std::fgets(buf, sizeof buf, out_) == nullptr) return std::nullopt;
    std::string line(buf);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
  }
  void kill(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  // Waits for the process; its exit code, or 128 + signal number.
  int wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

// Runs the helper to completion: {exit code, first output line}.
inline std::pair<int, std::string> runHelper(const std::vector<std::string>& args) {
  HelperProcess p(args);
  if (!p.started()) return {-1, ""};
  const std::string line = p.readLine().value_or("");
  while (p.readLine()) {
  }
  return {p.wait(), line};
}
#endif  // VELCVX_REGISTRY_TEST_HELPER && !_WIN32

}  // namespace velcvx::platform::registry_test
