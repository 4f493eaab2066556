#include "ui/testing/loopback_client.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velcvx::tools::ui::loopback {

struct LoopbackClient::Impl {
  explicit Impl(int port) : client("127.0.0.1", port) {
    client.set_connection_timeout(5);
    client.set_read_timeout(20);
    client.set_write_timeout(20);
  }
  httplib::Client client;
};

namespace {

httplib::Headers toHeaders(const Headers& headers) {
  httplib::Headers out;
  for (const auto& [name, value] : headers) out.emplace(name, value);
  return out;
}

HttpReply toReply(const httplib::Result& r) {
  HttpReply reply;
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

LoopbackClient::LoopbackClient(int port) : port_(port), impl_(std::make_unique<Impl>(port)) {}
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
      const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;  // the server may close early, having answered
      sent += static_cast<std::size_t>(n);
    }
    pollfd p{fd, POLLIN, 0};
    char buffer[4096];
    while (::poll(&p, 1, 20000) > 0) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      reply.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return reply;
}

}  // namespace velcvx::tools::ui::loopback
