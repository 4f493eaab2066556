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
  // Waits up to `seconds` to connect, to send and for each read.
  explicit LoopbackClient(int port, int seconds = 20);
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

// One TCP connection to 127.0.0.1:port, written and read as it is, with
// bounded waits.
class RawConnection {
 public:
  explicit RawConnection(int port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Sends all of `bytes` (waiting up to 10 s); false when the server has
  // closed or does not read.
  bool send(const std::string& bytes);
  // What the server sends within `ms`: from the first bytes until 200 ms
  // pass without more, or until it closes.
  std::string receive(int ms);
  // Everything the server sends until it closes, waiting up to `ms`;
  // `closed` says whether it did.
  std::string receiveUntilClosed(int ms, bool& closed);

 private:
  int fd_ = -1;
};

}  // namespace velcvx::tools::ui::loopback
