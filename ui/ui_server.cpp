#include "ui/ui_server.h"

#include <httplib.h>

#include <cctype>
#include <cstdio>
#include <optional>
#include <random>
#include <string_view>

#include "ui/live_session.h"
#include "ui/measure_panel.h"
#include "ui/page_assets.h"

namespace velcvx::tools::ui {

namespace {

// Equal strings, in a time that does not depend on where they differ.
bool sameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

void send(httplib::Response& res, const Reply& reply) {
  res.status = reply.status;
  if (!reply.fileName.empty()) {
    res.set_header("Content-Disposition", "attachment; filename=\"" + reply.fileName + "\"");
  }
  res.set_content(reply.body, reply.contentType.c_str());
}

void refuse(httplib::Response& res, int status, const std::string& message) {
  send(res, errorReply(status, message));
}

void commonHeaders(httplib::Response& res) {
  res.set_header("Cache-Control", "no-store");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Referrer-Policy", "no-referrer");
  res.set_header("X-Frame-Options", "DENY");
  res.set_header("Content-Security-Policy",
                 "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
                 "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'");
}

// A request the server will not answer: the status and the page's message.
struct Refused {
  int status;
  std::string message;
};

// Who may ask, judged on the head alone: the Host names this server on the
// loopback (`port`), an Origin is the page's own, a body comes with its
// length and uncompressed (the cap holds for bodies of a stated length
// only: a chunked body would be read whole, and a compressed one inflated,
// before any check), and a call under /api/ carries `token`. The refusal,
// or none when the request may go on.
std::optional<Refused> securityRefusal(const httplib::Request& req, int port, const std::string& token) {
  const std::string portText = std::to_string(port);
  const std::string host = req.get_header_value("Host");
  if (host != "127.0.0.1:" + portText && host != "localhost:" + portText) {
    return Refused{403,
                   "refused: the Host header must be 127.0.0.1:" + portText + " or localhost:" + portText};
  }
  if (req.has_header("Origin")) {
    const std::string origin = req.get_header_value("Origin");
    if (origin != "http://" + host) {
      return Refused{403, "refused: a request from another origin (" + origin + ")"};
    }
  }
  if (req.has_header("Transfer-Encoding")) {
    return Refused{411, "refused: send the body with a Content-Length, not chunked"};
  }
  if (req.has_header("Content-Encoding")) return Refused{415, "refused: the body must not be compressed"};
  if (req.path.rfind("/api/", 0) == 0) {
    if (!req.has_header(kTokenHeader)) {
      return Refused{401, "refused: no token; open the address cvx ui printed"};
    }
    if (!sameSecret(req.get_header_value(kTokenHeader), token)) {
      return Refused{403, "refused: wrong token; open the address cvx ui printed"};
    }
  }
  return std::nullopt;
}

// Statuses the library sets itself (413 for a body over the cap, 404, ...)
// and exceptions get a message the page can show.
void answerErrors(httplib::Server& http) {
  const httplib::Server::HandlerWithResponse onError = [](const httplib::Request&,
                                                          httplib::Response& res) {
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    std::string message = "refused (HTTP " + std::to_string(res.status) + ")";
    if (res.status == 413) {
      message = "refused: the request is larger than " + std::to_string(kMaxBodyBytes / 1024) + " KiB";
    } else if (res.status == 404) {
      message = "no such page or call";
    }
    refuse(res, res.status, message);
    return httplib::Server::HandlerResponse::Handled;
  };
  http.set_error_handler(onError);
  http.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
    std::string what = "unknown error";
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    refuse(res, 500, "internal error: " + what);
  });
}

// The page's files, built in.
void servePage(httplib::Server& http) {
  for (std::size_t i = 0; i < kPageAssetCount; ++i) {
    const PageAsset& asset = kPageAssets[i];
    http.Get(asset.path, [&asset](const httplib::Request&, httplib::Response& res) {
      res.set_content(reinterpret_cast<const char*>(asset.data), asset.size, asset.type);
    });
  }
}

// The calls of the live mode, and the store's writes passed on to a
// running sink (ui/live_session.h).
void serveLive(httplib::Server& http, LiveSession& live) {
  const auto post = [&http, &live](const char* path, Reply (LiveSession::*call)(const std::string&)) {
    http.Post(path, [&live, call](const httplib::Request& req, httplib::Response& res) {
      send(res, (live.*call)(req.body));
    });
  };
  post("/api/live/begin", &LiveSession::begin);
  post("/api/live/update", &LiveSession::update);
  post("/api/live/cancel", &LiveSession::cancel);
  post("/api/live/apply", &LiveSession::apply);
}

// The calls of the page, each answered by `service`; what writes the store
// is passed on by `live`.
void serveApi(httplib::Server& http, Service& service, LiveSession& live) {
  const auto get = [&http](const char* path, Reply (Service::*call)(), Service& s) {
    http.Get(path, [&s, call](const httplib::Request&, httplib::Response& res) { send(res, (s.*call)()); });
  };
  const auto post = [&http](const char* path, Reply (Service::*call)(const std::string&), Service& s) {
    http.Post(path, [&s, call](const httplib::Request& req, httplib::Response& res) {
      send(res, (s.*call)(req.body));
    });
  };
  const auto write = [&http, &live](const char* path, Reply (Service::*call)(const std::string&), Service& s) {
    http.Post(path, [&s, &live, call](const httplib::Request& req, httplib::Response& res) {
      send(res, live.afterStoreWrite((s.*call)(req.body)));
    });
  };
  get("/api/state", &Service::state, service);
  get("/api/export", &Service::exportReg, service);
  get("/api/endpoints", &Service::endpoints, service);
  write("/api/switch", &Service::setSwitch, service);
  post("/api/preview", &Service::preview, service);
  write("/api/apply", &Service::apply, service);
  write("/api/import", &Service::importReg, service);
  post("/api/listen", &Service::listen, service);
  post("/api/listen/file", &Service::listenFile, service);
  get("/api/presets", &Service::presetList, service);
  post("/api/presets/save", &Service::savePreset, service);
  post("/api/presets/rename", &Service::renamePreset, service);
  post("/api/presets/delete", &Service::deletePreset, service);
  post("/api/presets/export", &Service::exportPreset, service);
  post("/api/endpoints/attach", &Service::attach, service);
  post("/api/endpoints/detach", &Service::detach, service);
  http.Post("/api/reset", [s = &service, &live](const httplib::Request& req, httplib::Response& res) {
    send(res, live.afterStoreWrite(s->reset(req.body)));
  });
}

// The Measure tab's calls, answered by `panel`.
void serveMeasure(httplib::Server& http, MeasurePanel& panel) {
  const auto get = [&http, &panel](const char* path, Reply (MeasurePanel::*call)()) {
    http.Get(path, [&panel, call](const httplib::Request&, httplib::Response& res) { send(res, (panel.*call)()); });
  };
  const auto post = [&http, &panel](const char* path, Reply (MeasurePanel::*call)(const std::string&)) {
    http.Post(path, [&panel, call](const httplib::Request& req, httplib::Response& res) {
      send(res, (panel.*call)(req.body));
    });
  };
  get("/api/measure/devices", &MeasurePanel::devices);
  get("/api/measure/progress", &MeasurePanel::progress);
  post("/api/measure/start", &MeasurePanel::start);
  http.Post("/api/measure/cancel",
            [&panel](const httplib::Request&, httplib::Response& res) { send(res, panel.cancel()); });
  post("/api/measure/import", &MeasurePanel::importMeasured);
  post("/api/measure/target", &MeasurePanel::importTarget);
  post("/api/measure/design", &MeasurePanel::design);
}

// The library's server, serving one request at a time from a stream the
// gate hands it.
class LibraryServer final : public httplib::Server {
 public:
  bool serveOne(httplib::Stream& stream, bool closeAfter, bool& closed) {
    return process_request(stream, closeAfter, closed, nullptr);
  }
};

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A refusal as the whole answer: the JSON error the page shows, with the
// headers every answer carries.
std::string refusalAnswer(const Refusal& refusal) {
  const std::string body = errorReply(refusal.status, refusal.message).body;
  const char* reason = "Refused";
  switch (refusal.status) {
    case 400: reason = "Bad Request"; break;
    case 404: reason = "Not Found"; break;
    case 405: reason = "Method Not Allowed"; break;
    case 408: reason = "Request Timeout"; break;
    case 413: reason = "Payload Too Large"; break;
    case 414: reason = "URI Too Long"; break;
    case 415: reason = "Unsupported Media Type"; break;
    case 431: reason = "Request Header Fields Too Large"; break;
    case 503: reason = "Service Unavailable"; break;
    default: break;
  }
  return "HTTP/1.1 " + std::to_string(refusal.status) + " " + reason +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n\r\n" + body;
}

}  // namespace

std::size_t bodyCapOf(const RequestHead& head) {
  const std::string_view target = head.target;
  return head.method == "POST" && target.substr(0, target.find('?')) == kClipUploadPath ? kMaxClipUploadBytes
                                                                                        : kMaxBodyBytes;
}

std::optional<Refusal> requestRefusal(const RequestHead& head) {
  std::optional<std::string_view> length;
  for (const std::string_view v : head.values("Content-Length")) {
    // Digits only: no sign, no space, no second opinion.
    if (v.empty() || v.size() > 18 || v.find_first_not_of("0123456789") != std::string_view::npos ||
        (length && *length != v)) {
      return Refusal{400, "refused: Content-Length must be one whole number of bytes"};
    }
    length = v;
  }
  const unsigned long long bytes = length ? std::stoull(std::string(*length)) : 0;
  const std::size_t cap = bodyCapOf(head);
  if (bytes > cap) {
    return Refusal{413, "refused: the request is larger than " + std::to_string(cap / 1024) + " KiB"};
  }
  if (head.values("Host").size() > 1) return Refusal{400, "refused: a request names one Host"};
  const bool get = head.method == "GET" || head.method == "HEAD";
  if (!get && head.method != "POST") {
    return Refusal{405, "refused: the page's server answers GET and POST only"};
  }
  if (get && bytes > 0) return Refusal{400, "refused: a GET request has no body"};
  if (!get && head.target.rfind("/api/", 0) != 0) return Refusal{404, "no such page or call"};
  if (bytes > 0 || head.has("Transfer-Encoding")) {
    const std::vector<std::string_view> types = head.values("Content-Type");
    const std::string type = types.empty() ? "" : lowered(types[0].substr(0, types[0].find(';')));
    std::string_view media = type;
    while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
    if (types.size() != 1 || (media != "application/json" && media != "application/octet-stream")) {
      return Refusal{415, "refused: the body must be application/json or application/octet-stream" +
                              std::string(types.empty() ? " (it has no Content-Type)" : "")};
    }
  }
  return std::nullopt;
}

std::string newToken() {
  std::random_device random;  // the system's source (getrandom or /dev/urandom)
  std::string token;
  constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 4; ++i) {
    const uint32_t word = random();
    for (int n = 0; n < 8; ++n) token += kHex[(word >> (4 * n)) & 0xf];
  }
  return token;
}

Server::Server(Service& service, std::string token, GateLimits limits, LiveSession* live)
    : service_(service),
      ownLive_(live != nullptr ? nullptr : std::make_unique<LiveSession>(service)),
      live_(live != nullptr ? *live : *ownLive_),
      token_(std::move(token)),
      measure_(std::make_unique<MeasurePanel>()),
      http_(std::make_unique<LibraryServer>()) {
  routes();
  auto* library = static_cast<LibraryServer*>(http_.get());
  // A body over kMaxBodyBytes (a clip) is read only for a request that
  // carries the token: the library reads a body before the token is checked.
  const auto check = [this](const RequestHead& head) -> std::optional<Refusal> {
    if (std::optional<Refusal> refusal = requestRefusal(head)) return refusal;
    const std::vector<std::string_view> length = head.values("Content-Length");
    const unsigned long long bytes = length.empty() ? 0 : std::stoull(std::string(length.front()));
    if (bytes > kMaxBodyBytes) {
      const std::vector<std::string_view> given = head.values(kTokenHeader);
      if (given.size() != 1 || !sameSecret(given.front(), token_)) {
        return Refusal{403, "refused: wrong token; open the address cvx ui printed"};
      }
    }
    return std::nullopt;
  };
  gate_ = std::make_unique<HttpGate>(
      limits, check,
      [library](httplib::Stream& stream, bool closeAfter, bool& closed) {
        return library->serveOne(stream, closeAfter, closed);
      },
      refusalAnswer);
}

Server::~Server() { stop(); }

int Server::bind(int port) {
  bindProblem_.clear();
  port_ = gate_->bind(port, bindProblem_);
  return port_;
}

bool Server::run() { return port_ > 0 && gate_->run(); }

void Server::stop() { gate_->stop(); }

bool Server::running() const { return gate_->running(); }

std::string Server::url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/#token=" + token_;
}

void Server::routes() {
  httplib::Server& http = *http_;
  // The gate holds each call to its own cap (bodyCapOf) before the library
  // reads a byte; the library's is the largest of them.
  http.set_payload_max_length(kMaxClipUploadBytes);
  http.set_keep_alive_max_count(100);
  // Before any body is read: the Host, the Origin, the body's form and the
  // token.
  http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    commonHeaders(res);
    if (const std::optional<Refused> refused = securityRefusal(req, port_, token_)) {
      refuse(res, refused->status, refused->message);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  answerErrors(http);
  servePage(http);
  serveApi(http, service_, live_);
  serveLive(http, live_);
  serveMeasure(http, *measure_);
}

}  // namespace velcvx::tools::ui
