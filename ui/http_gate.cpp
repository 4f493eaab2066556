#include "ui/http_gate.h"

// The HTTP library's header brings the system's socket headers (Winsock 2
// on Windows, where it also starts Winsock) and socket_t.
#include <httplib.h>

#ifndef _WIN32
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace velcvx::tools::ui {

namespace {

using Clock = std::chrono::steady_clock;

// The few socket calls that differ between Winsock and POSIX.
#ifdef _WIN32
using SockLen = int;
constexpr int kSendFlags = 0;
int pollSockets(pollfd* fds, std::size_t n, int ms) { return WSAPoll(fds, static_cast<ULONG>(n), ms); }
void closeSocket(socket_t s) { closesocket(s); }
void shutdownSending(socket_t s) { shutdown(s, SD_SEND); }
void shutdownBoth(socket_t s) { shutdown(s, SD_BOTH); }
bool wouldBlock() {
  const int e = WSAGetLastError();
  return e == WSAEWOULDBLOCK || e == WSAEINTR;
}
bool addressInUse() {
  const int e = WSAGetLastError();
  return e == WSAEADDRINUSE || e == WSAEACCES;
}
bool setNonBlocking(socket_t s) {
  u_long on = 1;
  return ioctlsocket(s, FIONBIO, &on) == 0;
}
socket_t newSocket(int type, int protocol) {
  return WSASocketW(AF_INET, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}
// Another socket may not take the port, not even with SO_REUSEADDR.
bool ownThePort(socket_t s) {
  BOOL on = TRUE;
  return setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on) == 0;
}
#else
using SockLen = socklen_t;
constexpr int kSendFlags = MSG_NOSIGNAL;
int pollSockets(pollfd* fds, std::size_t n, int ms) { return ::poll(fds, static_cast<nfds_t>(n), ms); }
void closeSocket(socket_t s) { ::close(s); }
void shutdownSending(socket_t s) { ::shutdown(s, SHUT_WR); }
void shutdownBoth(socket_t s) { ::shutdown(s, SHUT_RDWR); }
bool wouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }
bool addressInUse() { return errno == EADDRINUSE; }
bool setNonBlocking(socket_t s) {
  const int flags = ::fcntl(s, F_GETFL, 0);
  return flags >= 0 && ::fcntl(s, F_SETFL, flags | O_NONBLOCK) == 0;
}
socket_t newSocket(int type, int protocol) { return ::socket(AF_INET, type | SOCK_CLOEXEC, protocol); }
// SO_REUSEADDR lets a restart bind while old connections linger in
// TIME_WAIT; unlike SO_REUSEPORT it never lets two sockets listen on the
// port.
bool ownThePort(socket_t s) {
  int on = 1;
  return setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0;
}
#endif

ssize_t receiveSome(socket_t s, char* buffer, std::size_t size) {
  return ::recv(s, buffer, static_cast<int>(std::min<std::size_t>(size, 1 << 20)), 0);
}
ssize_t sendSome(socket_t s, const char* data, std::size_t size) {
  return ::send(s, data, static_cast<int>(std::min<std::size_t>(size, 1 << 20)), kSendFlags);
}

int millisecondsUntil(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60000));
}

// Waits until `s` can be read (POLLIN) or written (POLLOUT), until `deadline`.
bool waitFor(socket_t s, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{};
    p.fd = s;
    p.events = events;
    const int ms = millisecondsUntil(deadline);
    const int n = pollSockets(&p, 1, ms);
    if (n > 0) return true;
    if (n == 0 || !wouldBlock() || ms == 0) return false;
  }
}

// Sends all of `data` before `deadline`.
bool sendAll(socket_t s, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    const ssize_t n = sendSome(s, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && wouldBlock()) {
      if (!waitFor(s, POLLOUT, deadline)) return false;
    } else {
      return false;
    }
  }
  return true;
}

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= ' ' || u >= 0x7f || std::strchr("()<>@,;:\\\"/[]?={}", c) != nullptr) return false;
  }
  return true;
}

// "10 s", or "1500 ms".
std::string spoken(std::chrono::milliseconds t) {
  return t.count() % 1000 == 0 ? std::to_string(t.count() / 1000) + " s" : std::to_string(t.count()) + " ms";
}

// One client connection while the gate holds it.
struct Connection {
  socket_t socket = INVALID_SOCKET;
  std::string buffer;  // bytes received and not yet served
  bool closing = false;  // answered; draining what the client still sends
  std::size_t drained = 0;
  Clock::time_point since;  // the wait for the head (or the closing) began
  int served = 0;
};

// A request handed to a worker: its head (Expect taken out) and whatever
// followed it in the same reads.
struct Job {
  Connection connection;
  bool expectContinue = false;
};

// The connection as the HTTP library reads and writes it: first the bytes
// the gate read, then the socket, all before the request's deadline. The
// first read past the gate's bytes sends "100 Continue" when the client
// waits for it: the library reads a body only once the request has passed
// its checks.
class GateStream final : public httplib::Stream {
 public:
  GateStream(Connection& c, bool expectContinue, Clock::time_point deadline)
      : c_(c), expectContinue_(expectContinue), deadline_(deadline) {}

  bool is_readable() const override { return at_ < c_.buffer.size() || waitFor(c_.socket, POLLIN, deadline_); }
  bool is_writable() const override { return waitFor(c_.socket, POLLOUT, deadline_); }

  ssize_t read(char* ptr, size_t size) override {
    if (at_ < c_.buffer.size()) {
      const std::size_t n = std::min(size, c_.buffer.size() - at_);
      std::memcpy(ptr, c_.buffer.data() + at_, n);
      at_ += n;
      return static_cast<ssize_t>(n);
    }
    if (expectContinue_) {
      expectContinue_ = false;
      if (!sendAll(c_.socket, "HTTP/1.1 100 Continue\r\n\r\n", deadline_)) return -1;
    }
    for (;;) {
      const ssize_t n = receiveSome(c_.socket, ptr, size);
      if (n >= 0) return n;
      if (!wouldBlock() || !waitFor(c_.socket, POLLIN, deadline_)) return -1;
    }
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (status_ == 0) noteStatus(std::string_view(ptr, size));
    return sendAll(c_.socket, std::string_view(ptr, size), deadline_) ? static_cast<ssize_t>(size) : -1;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address(true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address(false, ip, port); }
  socket_t socket() const override { return c_.socket; }

  // The answer's status (0 while none was written).
  int status() const { return status_; }
  // Takes the bytes read ahead of the next request out of the buffer.
  void keepUnread() { c_.buffer.erase(0, at_); }

 private:
  void noteStatus(std::string_view first) {
    // "HTTP/1.1 200 OK": the library writes its status line in one piece.
    if (first.size() >= 12 && first.substr(0, 5) == "HTTP/") {
      status_ = std::atoi(std::string(first.substr(9, 3)).c_str());
    }
  }

  void address(bool peer, std::string& ip, int& port) const {
    sockaddr_in a{};
    SockLen length = sizeof a;
    const int r = peer ? getpeername(c_.socket, reinterpret_cast<sockaddr*>(&a), &length)
                       : getsockname(c_.socket, reinterpret_cast<sockaddr*>(&a), &length);
    char text[INET_ADDRSTRLEN] = "";
    if (r == 0) inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    ip = text;
    port = r == 0 ? ntohs(a.sin_port) : 0;
  }

  Connection& c_;
  std::size_t at_ = 0;
  bool expectContinue_;
  Clock::time_point deadline_;
  int status_ = 0;
};

}  // namespace

std::vector<std::string_view> RequestHead::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : headers) {
    if (sameName(n, name)) out.push_back(v);
  }
  return out;
}

bool parseRequestHead(std::string_view head, RequestHead& out) {
  out = RequestHead{};
  std::size_t end = head.find("\r\n");
  if (end == std::string_view::npos) return false;
  const std::string_view line = head.substr(0, end);
  const std::size_t a = line.find(' ');
  const std::size_t b = a == std::string_view::npos ? a : line.find(' ', a + 1);
  if (b == std::string_view::npos || line.find(' ', b + 1) != std::string_view::npos) return false;
  out.method = line.substr(0, a);
  out.target = line.substr(a + 1, b - a - 1);
  out.version = line.substr(b + 1);
  if (!isToken(out.method) || out.target.empty() || out.target[0] != '/' ||
      (out.version != "HTTP/1.1" && out.version != "HTTP/1.0")) {
    return false;
  }
  for (std::size_t at = end + 2; at < head.size(); at = end + 2) {
    end = head.find("\r\n", at);
    if (end == std::string_view::npos) return false;
    const std::string_view field = head.substr(at, end - at);
    const std::size_t colon = field.find(':');
    // No folded lines, no space before the colon (a smuggling trick).
    if (colon == std::string_view::npos || !isToken(field.substr(0, colon))) return false;
    out.headers.emplace_back(field.substr(0, colon), trimmed(field.substr(colon + 1)));
  }
  return true;
}

struct HttpGate::Impl {
  Impl(GateLimits l, Check c, Serve s, Render r)
      : limits(l), check(std::move(c)), serve(std::move(s)), render(std::move(r)) {}

  ~Impl() {
    if (listener != INVALID_SOCKET) closeSocket(listener);
    if (wake != INVALID_SOCKET) closeSocket(wake);
  }

  bool openWake() {
    wake = newSocket(SOCK_DGRAM, IPPROTO_UDP);
    if (wake == INVALID_SOCKET) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    SockLen length = sizeof a;
    if (::bind(wake, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(wake, reinterpret_cast<sockaddr*>(&a), &length) != 0 ||
        ::connect(wake, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || !setNonBlocking(wake)) {
      return false;
    }
    return true;
  }

  // Wakes the accepting thread's wait (a datagram to itself).
  void wakeUp() {
    if (wake != INVALID_SOCKET) sendSome(wake, "w", 1);
  }

  void respond(Connection& c, const Refusal& refusal) {
    const std::string answer = render(refusal);
    // A refusal is small: the socket's buffer takes it at once, or the
    // client does not read and loses it.
    (void)sendSome(c.socket, answer.data(), answer.size());
    shutdownSending(c.socket);
    c.closing = true;
    c.since = Clock::now();
  }

  // Reads what came in on a waiting connection; false: close it.
  bool readHead(Connection& c) {
    char chunk[4096];
    if (c.closing) {
      // Drain (a little) so that the client reads the answer, not a reset.
      const ssize_t n = receiveSome(c.socket, chunk, sizeof chunk);
      if (n < 0 && wouldBlock()) return true;
      if (n <= 0) return false;
      c.drained += static_cast<std::size_t>(n);
      return c.drained < (4u << 20);
    }
    // judge() hands on or refuses a buffer past the head's cap: it never
    // holds more than the cap and one read.
    const ssize_t n = receiveSome(c.socket, chunk, sizeof chunk);
    if (n < 0 && wouldBlock()) return true;
    if (n <= 0) return false;
    c.buffer.append(chunk, static_cast<std::size_t>(n));
    judge(c);
    return true;
  }

  // A waiting connection's buffer: a whole head goes to a worker, a head
  // over a limit is refused, and a part of one waits for more.
  void judge(Connection& c) {
    // Blank lines between requests are allowed.
    while (c.buffer.rfind("\r\n", 0) == 0) c.buffer.erase(0, 2);
    const std::size_t end = c.buffer.find("\r\n\r\n");
    const std::size_t headBytes = end == std::string::npos ? c.buffer.size() : end + 4;
    const std::string_view head(c.buffer.data(), std::min(headBytes, c.buffer.size()));
    const std::size_t lineEnd = head.find("\r\n");
    if ((lineEnd == std::string_view::npos ? head.size() : lineEnd) > limits.maxRequestLineBytes) {
      return respond(c, {414, "refused: the request line is longer than " +
                                  std::to_string(limits.maxRequestLineBytes / 1024) + " KiB"});
    }
    // Lines past the request line, the closing blank line not counted.
    const auto lines = static_cast<std::size_t>(std::count(head.begin(), head.end(), '\n'));
    if (lines - (end == std::string::npos ? 0 : 1) > limits.maxHeaderLines + 1 ||
        headBytes > limits.maxHeadBytes) {
      return respond(c, {431, "refused: the request's headers are over " + std::to_string(limits.maxHeaderLines) +
                                  " lines or " + std::to_string(limits.maxHeadBytes / 1024) + " KiB"});
    }
    if (end == std::string::npos) return;

    RequestHead parsed;
    if (!parseRequestHead(std::string_view(c.buffer.data(), end + 2), parsed)) {
      return respond(c, {400, "refused: the request's head is not HTTP/1.1"});
    }
    if (std::optional<Refusal> refusal = check(parsed)) return respond(c, *refusal);

    Job job;
    for (const std::string_view v : parsed.values("Expect")) {
      if (sameName(v, "100-continue")) job.expectContinue = parsed.version == "HTTP/1.1";
    }
    if (parsed.has("Expect")) {
      // The library would answer 100 before the request is judged: it sees
      // the head without Expect, and the stream answers it when the body is
      // first read.
      std::string head2 = parsed.method + " " + parsed.target + " " + parsed.version + "\r\n";
      for (const auto& [name, value] : parsed.headers) {
        if (!sameName(name, "Expect")) head2 += name + ": " + value + "\r\n";
      }
      c.buffer.replace(0, end + 2, head2);
    }
    job.connection = std::move(c);
    c.socket = INVALID_SOCKET;  // handed over
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (jobs.size() < limits.maxQueued) {
        jobs.push_back(std::move(job));
        ready.notify_one();
        return;
      }
    }
    c = std::move(job.connection);
    respond(c, {503, "refused: the server is busy; try again"});
  }

  // Serves one request, then gives the connection back to wait for its next
  // head, or closes it.
  void work(Job job) {
    Connection& c = job.connection;
    GateStream stream(c, job.expectContinue, Clock::now() + limits.bodyDeadline);
    ++c.served;
    bool closed = false;
    const bool closeAfter = c.served >= limits.maxRequestsPerConnection || stopping;
    {
      std::lock_guard<std::mutex> lock(mutex);
      busy.push_back(c.socket);
    }
    bool ok = false;
    try {
      ok = serve(stream, closeAfter, closed);
    } catch (...) {
      ok = false;  // (out of memory) the connection ends, the server goes on
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      busy.erase(std::find(busy.begin(), busy.end(), c.socket));
    }
    // After an error the rest of the request is unknown: never read on.
    if (!ok || closed || closeAfter || stream.status() >= 400 || stream.status() == 0) {
      shutdownSending(c.socket);
      closeSocket(c.socket);
      return;
    }
    stream.keepUnread();
    c.since = Clock::now();
    {
      std::lock_guard<std::mutex> lock(mutex);
      returned.push_back(std::move(c));
    }
    wakeUp();
  }

  void workerLoop() {
    for (;;) {
      Job job;
      {
        std::unique_lock<std::mutex> lock(mutex);
        ready.wait(lock, [this] { return stopping || !jobs.empty(); });
        if (stopping) return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      work(std::move(job));
    }
  }

  // Makes room for one more connection: the one closing longest, else the
  // one that has waited longest for its head.
  void makeRoom() {
    if (waiting.size() < limits.maxConnections) return;
    const auto victim = std::min_element(waiting.begin(), waiting.end(), [](const Connection& a, const Connection& b) {
      return a.closing != b.closing ? a.closing : a.since < b.since;
    });
    closeSocket(victim->socket);
    waiting.erase(victim);
  }

  void acceptAll() {
    for (int i = 0; i < 64; ++i) {
      const socket_t s = ::accept(listener, nullptr, nullptr);
      if (s == INVALID_SOCKET) {
        // Out of descriptors (or a connection gone before its accept): the
        // listener stays readable, so wait a little rather than spin.
        if (!wouldBlock()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return;
      }
      if (!setNonBlocking(s)) {
        closeSocket(s);
        continue;
      }
      makeRoom();
      Connection c;
      c.socket = s;
      c.since = Clock::now();
      // A head that came with the connection is judged now, before a flood
      // of newer connections can push this one out.
      if (!readHead(c)) {
        closeSocket(c.socket);
        continue;
      }
      if (c.socket != INVALID_SOCKET) waiting.push_back(std::move(c));
    }
  }

  // Closes what is past its deadline: a head not whole in time is answered
  // 408 (a kept-alive connection that sent nothing is closed quietly); a
  // closing connection ends.
  void expire() {
    const auto now = Clock::now();
    for (std::size_t i = 0; i < waiting.size();) {
      Connection& c = waiting[i];
      const bool late = now - c.since >= (c.closing ? std::chrono::milliseconds(2000) : limits.headDeadline);
      if (late && !c.closing && !(c.buffer.empty() && c.served > 0)) {
        respond(c, {408, "refused: the request's head did not come within " + spoken(limits.headDeadline)});
        ++i;
        continue;
      }
      if (late) {
        closeSocket(c.socket);
        waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(i));
        continue;
      }
      ++i;
    }
  }

  bool loop() {
    std::vector<pollfd> fds;
    bool ok = true;
    while (!stopping) {
      std::deque<Connection> back;
      {
        std::lock_guard<std::mutex> lock(mutex);
        back.swap(returned);
      }
      for (Connection& c : back) {
        makeRoom();
        waiting.push_back(std::move(c));
        judge(waiting.back());  // a pipelined request may be there already
        if (waiting.back().socket == INVALID_SOCKET) waiting.pop_back();
      }
      fds.assign(2 + waiting.size(), pollfd{});
      fds[0].fd = listener;
      fds[0].events = POLLIN;
      fds[1].fd = wake;
      fds[1].events = POLLIN;
      for (std::size_t i = 0; i < waiting.size(); ++i) {
        fds[2 + i].fd = waiting[i].socket;
        fds[2 + i].events = POLLIN;
      }
      const int n = pollSockets(fds.data(), fds.size(), 250);
      if (n < 0 && !wouldBlock()) {
        ok = false;
        break;
      }
      if (n > 0) {
        if (fds[1].revents != 0) {
          char sink[64];
          while (receiveSome(wake, sink, sizeof sink) > 0) {
          }
        }
        // The waiting ones first (the list changes once accepting).
        std::vector<Connection> keep;
        keep.reserve(waiting.size());
        for (std::size_t i = 0; i < waiting.size(); ++i) {
          Connection& c = waiting[i];
          if (fds[2 + i].revents != 0 && !readHead(c)) {
            closeSocket(c.socket);
            continue;
          }
          if (c.socket != INVALID_SOCKET) keep.push_back(std::move(c));
        }
        waiting = std::move(keep);
        if ((fds[0].revents & (POLLERR | POLLNVAL)) != 0) {
          ok = false;
          break;
        }
        if (fds[0].revents != 0) acceptAll();
      }
      expire();
    }
    for (Connection& c : waiting) closeSocket(c.socket);
    waiting.clear();
    return ok;
  }

  GateLimits limits;
  Check check;
  Serve serve;
  Render render;
  socket_t listener = INVALID_SOCKET;
  socket_t wake = INVALID_SOCKET;
  std::atomic<bool> stopping{false};
  std::atomic<bool> isRunning{false};
  std::vector<Connection> waiting;  // the accepting thread's own

  std::mutex mutex;  // guards jobs, returned and busy
  std::condition_variable ready;
  std::deque<Job> jobs;
  std::deque<Connection> returned;
  std::vector<socket_t> busy;  // the workers' connections
};

HttpGate::HttpGate(GateLimits limits, Check check, Serve serve, Render render)
    : impl_(std::make_unique<Impl>(limits, std::move(check), std::move(serve), std::move(render))) {}

HttpGate::~HttpGate() { stop(); }

int HttpGate::bind(int port, std::string& problem) {
  Impl& g = *impl_;
  if (g.listener != INVALID_SOCKET) {
    problem = "already listening";
    return -1;
  }
  const std::string where = "127.0.0.1:" + std::to_string(port);
  const socket_t s = newSocket(SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) {
    problem = "cannot open a socket";
    return -1;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  SockLen length = sizeof a;
  if (!ownThePort(s) || ::bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    problem = addressInUse() ? where + " is in use by another program (another cvx ui?)" : "cannot listen on " + where;
    closeSocket(s);
    return -1;
  }
  if (::listen(s, SOMAXCONN) != 0 || !setNonBlocking(s) ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
    problem = addressInUse() ? where + " is in use by another program (another cvx ui?)" : "cannot listen on " + where;
    closeSocket(s);
    return -1;
  }
  if (!g.openWake()) {
    problem = "cannot open the server's wake-up socket";
    closeSocket(s);
    return -1;
  }
  g.listener = s;
  return ntohs(a.sin_port);
}

bool HttpGate::run() {
  Impl& g = *impl_;
  if (g.listener == INVALID_SOCKET || g.stopping) return g.stopping && g.listener != INVALID_SOCKET;
  std::vector<std::thread> workers;
  for (int i = 0; i < std::max(1, g.limits.workers); ++i) workers.emplace_back([&g] { g.workerLoop(); });
  g.isRunning = true;
  const bool ok = g.loop();
  {
    // A request being served ends at once: its reads and writes fail.
    std::lock_guard<std::mutex> lock(g.mutex);
    g.stopping = true;
    g.ready.notify_all();
    for (const socket_t s : g.busy) shutdownBoth(s);
  }
  for (std::thread& t : workers) t.join();
  // What the workers gave back, and heads no worker took.
  for (Connection& c : g.returned) closeSocket(c.socket);
  for (Job& j : g.jobs) closeSocket(j.connection.socket);
  g.returned.clear();
  g.jobs.clear();
  g.isRunning = false;
  return ok;
}

void HttpGate::stop() {
  Impl& g = *impl_;
  {
    std::lock_guard<std::mutex> lock(g.mutex);
    g.stopping = true;
    g.ready.notify_all();
  }
  g.wakeUp();
}

bool HttpGate::running() const { return impl_->isRunning; }

}  // namespace velcvx::tools::ui
