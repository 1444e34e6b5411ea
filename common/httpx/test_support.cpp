/*
 * Helpers for testing HTTP over real loopback sockets: a server run on a background thread, a bare
 * listener, and a client that sends raw bytes and takes the answers apart. The client collects
 * received bytes in buf_: Fill appends to it and Read cuts one answer off the front, so further
 * answers on the same connection stay in order for later calls.
 */
#include "common/httpx/test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "common/base/strings.h"
#include "common/netx/hostport.h"

namespace quillon::httpx::testing {

TestServer::TestServer(std::shared_ptr<Router> router, ServerOptions options)
    : server_(std::make_unique<Server>(std::move(router), std::move(options))) {
  // Port 0 lets the kernel pick a free port. Listening before the thread starts means addr_ is set
  // and clients can connect as soon as the constructor returns.
  if (!server_->Listen("127.0.0.1:0")) throw std::runtime_error("listen failed");
  addr_ = server_->Addr();
  // Serve ends with ErrServerClosed when the test server is stopped.
  thread_ = std::thread([this] { (void)server_->Serve(); });
}

// Close makes Serve return, join waits for that, and only then may the server the thread was using
// be destroyed.
TestServer::~TestServer() {
  server_->Close();
  thread_.join();
  server_.reset();
}

LoopbackListener::LoopbackListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error(std::string("loopback listener: ") + std::strerror(errno));
  }
  // getsockname has overwritten a, so this is the port the kernel chose for the bind to port 0.
  port_ = ntohs(a.sin_port);
}

LoopbackListener::~LoopbackListener() {
  if (fd_ >= 0) ::close(fd_);
}

// addr needs a numeric IPv4 host, as inet_pton looks up no names.
RawClient::RawClient(const std::string& addr) {
  auto hp = netx::SplitHostPort(addr);
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(hp->second)));
  ::inet_pton(AF_INET, hp->first.c_str(), &sa.sin_addr);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) throw std::runtime_error("connect failed");
}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

// send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a departed peer into a
// false result instead of SIGPIPE.
bool RawClient::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void RawClient::CloseWrite() { ::shutdown(fd_, SHUT_WR); }

// False covers the deadline, an error and a closed peer alike.
bool RawClient::Fill(std::chrono::steady_clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char tmp[65536];
  ssize_t n = ::recv(fd_, tmp, sizeof(tmp), 0);
  if (n <= 0) return false;
  buf_.append(tmp, static_cast<size_t>(n));
  return true;
}

// timeout spans the whole answer. If it runs out early, ok is not set, though head and status may
// already be filled in.
RawResponse RawClient::Read(std::chrono::milliseconds timeout, bool no_body_expected) {
  auto until = std::chrono::steady_clock::now() + timeout;
  RawResponse r;
  size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill(until)) return r;
  }
  r.head = buf_.substr(0, end);
  buf_.erase(0, end + 4);
  auto lines = base::Split(r.head, "\r\n");
  // In "HTTP/1.1 200" the code occupies offsets 9 to 11, so 12 characters are needed.
  if (lines[0].size() >= 12) r.status = std::stoi(lines[0].substr(9, 3));
  for (size_t i = 1; i < lines.size(); ++i) {
    size_t colon = lines[i].find(':');
    if (colon == std::string::npos) continue;
    r.headers[base::ToLower(lines[i].substr(0, colon))] = std::string(base::TrimSpace(lines[i].substr(colon + 1)));
  }
  bool no_body = no_body_expected || r.status == 204 || r.status == 304 || r.status < 200;
  if (no_body) {
    r.ok = true;
  } else if (r.headers.count("content-length")) {
    size_t want = std::stoul(r.headers["content-length"]);
    while (buf_.size() < want) {
      if (!Fill(until)) return r;
    }
    r.body = buf_.substr(0, want);
    buf_.erase(0, want);
    r.ok = true;
  } else if (base::EqualFold(r.headers["transfer-encoding"], "chunked")) {
    while (true) {
      size_t eol;
      while ((eol = buf_.find("\r\n")) == std::string::npos) {
        if (!Fill(until)) return r;
      }
      size_t size = std::stoul(buf_.substr(0, eol), nullptr, 16);
      // For "5\r\nhello\r\n" eol is 1, so 1 + 2 + 5 + 2 = 10 bytes must be there before the chunk
      // is cut out.
      while (buf_.size() < eol + 2 + size + 2) {
        if (!Fill(until)) return r;
      }
      r.body.append(buf_, eol + 2, size);
      buf_.erase(0, eol + 2 + size + 2);
      if (size == 0) break;
    }
    r.ok = true;
  } else {
    // With neither length nor chunks, the body runs until Fill gives up, at the peer's close or
    // the deadline.
    while (Fill(until)) {
    }
    r.body = buf_;
    buf_.clear();
    r.ok = true;
  }
  return r;
}

// Received data is thrown away while waiting, so answers still wanted must be read first.
bool RawClient::WaitClosed(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd_, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    // The deadline may pass after the loop's check; a negative value would make poll wait forever,
    // so at least 1 ms is used.
    if (::poll(&p, 1, static_cast<int>(std::max<long>(1, left.count()))) <= 0) return false;
    char tmp[4096];
    ssize_t n = ::recv(fd_, tmp, sizeof(tmp), 0);
    if (n <= 0) return true;
  }
  return false;
}

// After a flush the answer counts as sent, so nothing is cleared.
bool Recorder::Reset() {
  if (flushes > 0) return false;
  status = 0;
  headers.Clear();
  body.clear();
  return true;
}

RawResponse Exchange(const std::string& addr, std::string_view request) {
  RawClient c(addr);
  c.Send(request);
  return c.Read();
}

}  // namespace quillon::httpx::testing
