// The tuning page's web server: the page itself and the JSON API of
// ui::Service, on the loopback interface only.
//
// Every request must name this server in its Host header (127.0.0.1:PORT or
// localhost:PORT), so that a page of another site cannot reach it through a
// name that resolves to 127.0.0.1 (DNS rebinding). Every API request carries
// the random token of the printed URL in its X-Cvx-Token header, so another
// page in the browser cannot read or change settings; a foreign Origin is
// refused as well. Request bodies are capped at kMaxBodyBytes, and must come
// with their length, uncompressed, as JSON or as a file's bytes.
//
// Connections come through an HttpGate (ui/http_gate.h): heads are
// read whole within their limits before the library sees them, and a
// request's length, method and body type are judged (requestRefusal) before
// any of its body is read.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "ui/http_gate.h"
#include "ui/ui_service.h"

namespace httplib {
class Server;
}

namespace velcvx::tools::ui {

class LiveSession;  // ui/live_session.h
class MeasurePanel;

inline constexpr std::size_t kMaxBodyBytes = 256 * 1024;
// The one call that takes more: a clip to listen to, and only with the token
// in its head.
inline constexpr const char* kClipUploadPath = "/api/listen/file";
inline constexpr std::size_t kMaxClipUploadBytes = listening::kMaxUserClipBytes;
inline constexpr const char* kTokenHeader = "X-Cvx-Token";

// 32 hexadecimal digits from the system's random source.
std::string newToken();

// What the API refuses on its head alone, before a byte of the body is
// read: a Content-Length that is not one number of bytes (400) or is over
// the call's cap, bodyCapOf (413); a method other than GET and POST (405), a GET with a
// body (400), a POST outside /api/ (404); a body that is neither
// application/json nor application/octet-stream (415).
std::optional<Refusal> requestRefusal(const RequestHead& head);
// The largest body `head`'s call takes: kMaxClipUploadBytes for a clip,
// kMaxBodyBytes for any other.
std::size_t bodyCapOf(const RequestHead& head);

class Server {
 public:
  // `live`: the page's live mode (ui/live_session.h); without one the
  // server keeps its own, over the store alone.
  Server(Service& service, std::string token, GateLimits limits = {}, LiveSession* live = nullptr);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds 127.0.0.1:`port` (0: a free port), a port no other socket can
  // share. The port bound, or -1 (bindProblem() says why).
  int bind(int port);
  const std::string& bindProblem() const { return bindProblem_; }
  // Serves until stop(); false when it could not.
  bool run();
  // Ends run() from any thread, once it serves (see running()).
  void stop();

  bool running() const;
  int port() const { return port_; }
  // http://127.0.0.1:PORT/#token=TOKEN
  std::string url() const;

 private:
  void routes();

  Service& service_;
  std::unique_ptr<LiveSession> ownLive_;
  LiveSession& live_;
  std::string token_;
  int port_ = -1;
  std::string bindProblem_;
  std::unique_ptr<MeasurePanel> measure_;  // the Measure tab's calls
  std::unique_ptr<httplib::Server> http_;
  std::unique_ptr<HttpGate> gate_;
};

}  // namespace velcvx::tools::ui
