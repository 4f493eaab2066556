#include "tools/ui/ui_platform.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "tools/ui/endpoint_panel.h"

extern char** environ;

namespace velcvx::tools::ui {

namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

// Ctrl-C and termination are taken by a thread of ours, not by a handler:
// every thread started from here on has them blocked.
void takeStopRequests() {
  const sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool serveUntilStopped(Server& server) {
  const sigset_t set = stopSignals();
  std::thread stopper([&server, set] {
    int signal = 0;
    sigwait(&set, &signal);
    server.stop();
  });
  const bool served = server.run();
  // Whatever ended the server, the waiting thread must end too.
  pthread_kill(stopper.native_handle(), SIGTERM);
  stopper.join();
  return served;
}

// The desktop's opener, where there is a desktop.
void openBrowser(const std::string& url) {
  if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) return;
  const char* argv[] = {"xdg-open", url.c_str(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return;
  std::thread([pid] {
    int status = 0;
    waitpid(pid, &status, 0);
  }).detach();
}

std::optional<EndpointPanel> systemEndpointPanel() {
  if (!registryHasEndpoints()) return std::nullopt;
  return registryEndpointPanel();
}

}  // namespace velcvx::tools::ui
