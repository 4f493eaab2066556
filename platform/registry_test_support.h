// Test support for tests that use the registry: a private store per test
// and (for the registry's own tests) the helper process.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace velcvx::platform::registry_test {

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

#ifdef VELCVX_REGISTRY_TEST_HELPER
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
#endif  // VELCVX_REGISTRY_TEST_HELPER

}  // namespace velcvx::platform::registry_test
