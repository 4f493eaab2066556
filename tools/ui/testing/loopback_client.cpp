#include "tools/ui/testing/loopback_client.h"

#include <httplib.h>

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
  // No HTTP answer came, as when the connection is refused or times out: only error is filled. A
  // 404 or 500 still counts as answered.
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

LoopbackClient::LoopbackClient(int port) : impl_(std::make_unique<Impl>(port)) {}
// Defaulted here, where Impl is complete, because unique_ptr must see the whole type to delete it.
LoopbackClient::~LoopbackClient() = default;

HttpReply LoopbackClient::get(const std::string& path, const Headers& headers) {
  return toReply(impl_->client.Get(path.c_str(), toHeaders(headers)));
}

HttpReply LoopbackClient::post(const std::string& path, const std::string& body, const std::string& type,
                               const Headers& headers) {
  return toReply(impl_->client.Post(path.c_str(), toHeaders(headers), body, type.c_str()));
}

}  // namespace velcvx::tools::ui::loopback
