// Test-only: the tuning page's server on an ephemeral port of 127.0.0.1,
// serving on a thread of its own from construction until destruction.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "ui/ui_server.h"
#include "ui/ui_service.h"

namespace velcvx::tools::ui::testing {

class ServerOnThread {
 public:
  // Waits up to 10 s for the server to serve.
  ServerOnThread(Service& service, const std::string& token, GateLimits limits = {},
                 LiveSession* live = nullptr);
  ~ServerOnThread();
  ServerOnThread(const ServerOnThread&) = delete;
  ServerOnThread& operator=(const ServerOnThread&) = delete;

  // The port it serves on, or 0 when it does not (problem() says why).
  int port() const { return port_; }
  const std::string& problem() const { return problem_; }

 private:
  Server server_;
  std::thread thread_;
  int port_ = 0;
  std::string problem_;
};

}  // namespace velcvx::tools::ui::testing
