/*
 * Runs a server on a background thread for a test: the constructor binds, starts the thread and
 * polls until the server is running, and the destructor stops it and joins.
 */
#include "ui/testing/server_on_thread.h"

#include <chrono>

namespace velcvx::tools::ui::testing {

ServerOnThread::ServerOnThread(Service& service, const std::string& token, GateLimits limits,
                               LiveSession* live)
    : server_(service, token, limits, live) {
  const int port = server_.bind(0);
  if (port <= 0) {
    problem_ = "cannot bind a port of 127.0.0.1";
    return;
  }
  // Binding comes first, so a failed bind starts no thread and the destructor has nothing to join.
  thread_ = std::thread([this] { server_.run(); });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server_.running()) {
    if (std::chrono::steady_clock::now() >= until) {
      problem_ = "the server did not start within 10 s";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Set last: a nonzero port means the server was seen running, which lets the destructor skip its
  // wait.
  port_ = port;
}

ServerOnThread::~ServerOnThread() {
  if (!thread_.joinable()) return;
  // stop() ends run() only once it serves; run() that failed has returned.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (port_ == 0 && !server_.running() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  server_.stop();
  thread_.join();
}

}  // namespace velcvx::tools::ui::testing
