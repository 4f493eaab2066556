// The operating-system services of os_services.h on POSIX: a system with no
// Windows services behind the registry store.
#include "platform/os_services.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "platform/registry/registry_store.h"

extern char** environ;

namespace velcvx::platform {

namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void prepareProcess(int&, char**&, std::vector<std::string>&, std::vector<char*>&) {
  std::signal(SIGXFSZ, SIG_IGN);
}

std::filesystem::path pathFromUtf8(std::string_view utf8) { return std::filesystem::path(utf8); }

std::filesystem::path pathFromWide(WStringView wide) { return std::filesystem::path(toUtf8(wide)); }

std::string utf8Name(const std::filesystem::path& path) { return path.string(); }

std::FILE* openForReading(const std::string& utf8) { return std::fopen(utf8.c_str(), "rb"); }

bool standardOutputIsTerminal() { return ::isatty(STDOUT_FILENO) != 0; }

bool writeAll(int fd, std::span<const uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool writeStandardOutput(std::span<const uint8_t> bytes) {
  std::fflush(stdout);
  return writeAll(STDOUT_FILENO, bytes);
}

std::string programFileName(std::string_view name) { return std::string(name); }

std::filesystem::path programFilesDir() { return {}; }

bool deleteAtNextStart(const std::filesystem::path&) { return false; }

WString expandEnvironmentStrings(WStringView text) { return WString(text); }

bool systemDefaultRenderEndpoint(WString&) { return false; }

ServiceRestartResult restartAudioService() { return {ServiceRestart::kNotThisSystem, 0}; }

// Ctrl-C and termination are taken by a thread of ours, not by a handler.
void takeStopRequests() {
  const sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool runUntilStopRequest(const std::function<bool()>& work, const std::function<void()>& stop) {
  const sigset_t set = stopSignals();
  // A request that is already pending keeps the work from starting.
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  if (sigismember(&pending, SIGINT) == 1 || sigismember(&pending, SIGTERM) == 1) return true;
  std::thread stopper([&stop, set] {
    int signal = 0;
    sigwait(&set, &signal);
    stop();
  });
  const bool result = work();
  // Whatever ended the work, the waiting thread must end too: the signal
  // it waits for, aimed at it alone.
  pthread_kill(stopper.native_handle(), SIGTERM);
  stopper.join();
  return result;
}

void openInBrowser(const std::string& url) {
  if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) return;
  const char* argv[] = {"xdg-open", url.c_str(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return;
  std::thread([pid] {
    int status = 0;
    waitpid(pid, &status, 0);
  }).detach();
}

std::vector<std::string> takeRegistryDamageReports() { return registry::takeDamageReports(); }

}  // namespace velcvx::platform
