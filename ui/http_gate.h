// The tuning page's connections, from accept to the hand-off of one whole
// request head to the HTTP library, so that no client can hold the server
// by being slow or large before it has said what it wants.
//
// One thread accepts and reads every head without blocking: a head must
// arrive whole within `headDeadline` of the connection's wait (however its
// bytes trickle), within `maxHeadBytes` and `maxHeaderLines`, or it is
// answered (408, 431, 414, 400) and closed. At most `maxConnections`
// connections wait for a head at once; a new one always gets in, in place
// of the one that has waited longest. A whole head is judged by `check`
// before any byte of a body is read, then served by one of `workers`
// threads, which reads its body and writes its answer within
// `bodyDeadline`; a connection kept alive goes back to waiting for its next
// head.
//
// The listening socket is this process's alone (no SO_REUSEPORT; on Windows
// SO_EXCLUSIVEADDRUSE): a port that another program listens on is refused.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace httplib {
class Stream;
}

namespace velcvx::tools::ui {

struct GateLimits {
  std::chrono::milliseconds headDeadline{10000};  // the whole head, from the start of the wait
  std::chrono::milliseconds bodyDeadline{10000};  // the body and the answer, from the hand-off
  std::size_t maxHeadBytes = 16 * 1024;           // request line, headers and the blank line
  std::size_t maxRequestLineBytes = 8 * 1024;
  std::size_t maxHeaderLines = 100;
  std::size_t maxConnections = 64;  // connections waiting for a head (or being closed)
  std::size_t maxQueued = 256;      // whole heads waiting for a worker
  int workers = 4;
  int maxRequestsPerConnection = 100;
};

// A request's head as the gate read it.
struct RequestHead {
  std::string method;
  std::string target;
  std::string version;  // "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;  // in order, values trimmed

  // Every value of the header `name` (any case), in order.
  std::vector<std::string_view> values(std::string_view name) const;
  bool has(std::string_view name) const { return !values(name).empty(); }
};

// An answer given instead of serving the request.
struct Refusal {
  int status = 400;
  std::string message;
};

// Parses a head (request line and header lines, each ending in CRLF, without
// the blank line). False when it is not one.
bool parseRequestHead(std::string_view head, RequestHead& out);

class HttpGate {
 public:
  // Judges a whole head before its body is read; a refusal is answered and
  // the connection closed.
  using Check = std::function<std::optional<Refusal>(const RequestHead&)>;
  // Serves one request from `stream` (its head first, as the client sent it
  // but for an Expect header, which the gate answers itself when the body
  // is first read). `closeAfter`: the answer closes the connection.
  // `closed` is set when the client asked to close. False: close it.
  using Serve = std::function<bool(httplib::Stream& stream, bool closeAfter, bool& closed)>;
  // The whole answer (status line, headers, body) that carries a refusal.
  using Render = std::function<std::string(const Refusal&)>;

  HttpGate(GateLimits limits, Check check, Serve serve, Render render);
  ~HttpGate();
  HttpGate(const HttpGate&) = delete;
  HttpGate& operator=(const HttpGate&) = delete;

  // Listens on 127.0.0.1:`port` (0: a free port). The port, or -1 with
  // `problem` saying why (a port in use says so).
  int bind(int port, std::string& problem);
  // Serves until stop(); false when it could not (not bound, or the
  // listening socket failed).
  bool run();
  // Ends run() from any thread; a stop before run() keeps it from serving.
  void stop();
  bool running() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velcvx::tools::ui
