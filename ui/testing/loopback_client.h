// An HTTP client for the tuning page's tests, on 127.0.0.1. (It keeps the
// HTTP library's system headers, whose macros clash with the platform
// layer's, out of the tests' own sources.)
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace velcvx::tools::ui::loopback {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
  bool answered = false;  // false: no reply at all (`error` says why)
  std::string error;
  int status = 0;
  std::string body;
  std::string contentType;
  std::string contentDisposition;
};

class LoopbackClient {
 public:
  explicit LoopbackClient(int port);
  ~LoopbackClient();
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;

  HttpReply get(const std::string& path, const Headers& headers);
  HttpReply post(const std::string& path, const std::string& body, const std::string& type,
                 const Headers& headers);

  // Sends `request` as it is, on a new connection, and returns all the
  // server answers until it closes (or "" when nothing came in 20 s).
  std::string raw(const std::string& request);

 private:
  struct Impl;
  int port_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velcvx::tools::ui::loopback
