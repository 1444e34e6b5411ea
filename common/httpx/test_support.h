// Test helpers: a server on 127.0.0.1 in its own thread and a raw socket
// client that speaks bytes.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "common/httpx/response.h"
#include "common/httpx/router.h"
#include "common/httpx/server.h"

namespace quillon::httpx::testing {

class TestServer {
 public:
  explicit TestServer(std::shared_ptr<Router> router, ServerOptions options = {});
  ~TestServer();
  const std::string& addr() const { return addr_; }
  std::string url(std::string_view path) const { return "http://" + addr_ + std::string(path); }
  Server& server() { return *server_; }

 private:
  std::unique_ptr<Server> server_;
  std::thread thread_;
  std::string addr_;
};

struct RawResponse {
  int status = 0;
  std::string head;                            // status line and header lines
  std::map<std::string, std::string> headers;  // lower-case names, last value
  std::string body;
  bool ok = false;  // a whole answer was read
};

class RawClient {
 public:
  explicit RawClient(const std::string& addr);
  ~RawClient();
  bool Send(std::string_view bytes);
  // Reads one answer (Content-Length, chunked or until close).
  RawResponse Read(std::chrono::milliseconds timeout = std::chrono::seconds(20), bool no_body = false);
  // True when the server closes the connection within timeout.
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void CloseWrite();
  int fd() const { return fd_; }

 private:
  bool Fill(std::chrono::steady_clock::time_point until);
  int fd_ = -1;
  std::string buf_;
};

// An in-memory response writer that records what a handler writes.
class Recorder final : public ResponseWriter {
 public:
  Headers& Header() override { return headers; }
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  base::Status Write(std::string_view data) override {
    if (status == 0) status = 200;
    body.append(data);
    return base::Ok();
  }
  base::Status Flush() override {
    if (status == 0) status = 200;
    ++flushes;
    return base::Ok();
  }
  int Status() const override { return status; }
  uint64_t BodyBytes() const override { return body.size(); }
  bool Committed() const override { return flushes > 0; }
  bool Reset() override;
  void CloseAfter() override { closed = true; }
  void SetWriteDeadline(Deadline) override {}
  base::Result<Hijacked> Hijack() override { return base::Fail("hijacking unsupported"); }

  int status = 0;
  Headers headers;
  std::string body;
  int flushes = 0;
  bool closed = false;
};

// A listening socket on 127.0.0.1 with a port of the system's choosing.
// It accepts nothing by itself: connections wait in its backlog, so a
// client expecting an answer waits until its own deadline (a server that
// never answers), unless the test accepts on fd(). Closed when destroyed.
class LoopbackListener {
 public:
  LoopbackListener();
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int fd() const { return fd_; }
  int port() const { return port_; }
  // http://127.0.0.1:<port><path>
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Sends one request on a fresh connection and reads the answer.
RawResponse Exchange(const std::string& addr, std::string_view request);

}  // namespace quillon::httpx::testing
