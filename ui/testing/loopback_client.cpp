#include "ui/testing/loopback_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace velcvx::tools::ui::loopback {

struct LoopbackClient::Impl {
  Impl(int port, int seconds) : client("127.0.0.1", port) {
    // Connecting is capped at 5 s: with seconds = 20 the limits are 5, 20 and 20; with seconds = 3
    // all three are 3.
    client.set_connection_timeout(std::min(seconds, 5));
    client.set_read_timeout(seconds);
    client.set_write_timeout(seconds);
  }
  httplib::Client client;
};

namespace {

httplib::Headers toHeaders(const Headers& headers) {
  httplib::Headers out;
  // httplib::Headers is a multimap, so a name listed twice is sent twice.
  for (const auto& [name, value] : headers) out.emplace(name, value);
  return out;
}

HttpReply toReply(const httplib::Result& r) {
  HttpReply reply;
  // Only a missing response ends here, and `r->` must not be used then. A 403 or 500 is still an
  // answer, with `answered` true.
  if (!r) {
    reply.error = httplib::to_string(r.error());
    return reply;
  }
  reply.answered = true;
  reply.status = r->status;
  reply.body = r->body;
  reply.contentType = r->get_header_value("Content-Type");
  reply.contentDisposition = r->get_header_value("Content-Disposition");
  return reply;
}

}  // namespace

LoopbackClient::LoopbackClient(int port, int seconds) : port_(port), impl_(std::make_unique<Impl>(port, seconds)) {}
LoopbackClient::~LoopbackClient() = default;

HttpReply LoopbackClient::get(const std::string& path, const Headers& headers) {
  return toReply(impl_->client.Get(path.c_str(), toHeaders(headers)));
}

HttpReply LoopbackClient::post(const std::string& path, const std::string& body, const std::string& type,
                               const Headers& headers) {
  return toReply(impl_->client.Post(path.c_str(), toHeaders(headers), body, type.c_str()));
}

std::string LoopbackClient::raw(const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return "";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    for (std::size_t sent = 0; sent < request.size();) {
      // send() may take only part: if 4096 of 10000 bytes go, the next call starts at offset 4096
      // with 5904 left. MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE
      // would by default end the test process.
      const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;  // the server may close early, having answered
      sent += static_cast<std::size_t>(n);
    }
    pollfd p{fd, POLLIN, 0};
    char buffer[4096];
    // The 20 s start again after every chunk, so they bound each silence and not the whole reply.
    while (::poll(&p, 1, 20000) > 0) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      reply.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return reply;
}

RawConnection::RawConnection(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The socket becomes non-blocking only after connect(), whose result is therefore final here.
  // fd_ is set last, so a failure at any step leaves it at -1 and connected() false.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL, 0) | O_NONBLOCK) != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::send(const std::string& bytes) {
  if (fd_ < 0) return false;
  for (std::size_t sent = 0; sent < bytes.size();) {
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    // A full send buffer is no failure: wait until there is room, up to 10 s each time, then retry
    // from the same offset.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, 10000) > 0) continue;
    }
    return false;
  }
  return true;
}

std::string RawConnection::receive(int ms) {
  std::string reply;
  if (fd_ < 0) return reply;
  char buffer[4096];
  pollfd p{fd_, POLLIN, 0};
  // `ms` bounds only the wait for the first bytes. With ms = 1000 and chunks at 300 and 450 ms,
  // the call returns at about 650 ms.
  for (int wait = ms; ::poll(&p, 1, wait) > 0; wait = 200) {
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  return reply;
}

std::string RawConnection::receiveUntilClosed(int ms, bool& closed) {
  std::string reply;
  // A connection that was never made counts as closed.
  closed = fd_ < 0;
  if (fd_ < 0) return reply;
  char buffer[4096];
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    // The time left is clamped at 0 because poll() takes a negative timeout as no limit. A wait of
    // 0 still picks up bytes that have already arrived.
    if (::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0))) <= 0) return reply;
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    // An orderly end (0) and an error such as a reset both count as closed; a timeout returns
    // above with `closed` false.
    if (n <= 0) {
      closed = true;
      return reply;
    }
    reply.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace velcvx::tools::ui::loopback
