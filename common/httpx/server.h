// The HTTP/1.1 server: one thread per connection, keep-alive, time-outs,
// size limits, graceful shutdown. Requests are dispatched through a Router.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/base/context.h"
#include "common/base/error.h"
#include "common/httpx/conn.h"
#include "common/httpx/router.h"

namespace quillon::httpx {

// "http: Server closed": Serve after Shutdown or Close.
const base::Error& ErrServerClosed();

struct ServerOptions {
  // Zero means no limit. read_header_timeout and idle_timeout fall back to
  // read_timeout when zero.
  std::chrono::milliseconds read_timeout{0};         // whole request, head and body
  std::chrono::milliseconds read_header_timeout{0};  // the request head
  std::chrono::milliseconds write_timeout{0};        // from the end of the head to the end of the answer
  std::chrono::milliseconds idle_timeout{0};         // waiting for the next request on a kept-alive connection
  size_t max_header_bytes = 64 * 1024;               // 431 above
  uint64_t max_body_bytes = 10 * 1024 * 1024;        // 413 above; routes may set their own
  size_t thread_stack_bytes = 256 * 1024;            // per connection thread
  // Connections served at once (0: no limit). At the limit a connection
  // that waits for its next request is closed to make room; when none
  // waits, the new connection is closed at once. Idle clients thus cannot
  // keep others out, nor use up the process's descriptors and threads.
  size_t max_connections = 4096;
  // The server's own failures (a handler that threw past every middleware,
  // an accept error); default: a line on standard error.
  std::function<void(std::string_view)> error_log;
};

// Raises the soft limit of open descriptors to the hard limit, so that a
// listener's connections do not starve the files and sockets the rest of
// the process needs. Returns the new soft limit.
base::Result<uint64_t> RaiseOpenFileLimit();

class Server {
 public:
  explicit Server(std::shared_ptr<const Router> router, ServerOptions options = {});
  // Closes and waits for the connection threads to end.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listening socket on "host:port" (empty host: every
  // interface; port 0: any free port).
  base::Status Listen(std::string_view address);
  // The bound address after Listen, e.g. "127.0.0.1:41234".
  std::string Addr() const;
  // Accepts until Shutdown or Close (then ErrServerClosed) or until the
  // listener fails.
  base::Status Serve();
  base::Status ListenAndServe(std::string_view address);

  // Serves one connection on the calling thread until it ends.
  void ServeConn(std::unique_ptr<Conn> conn);

  // Stops accepting, closes idle connections and waits for the active ones
  // to finish their request; when ctx ends first, closes everything and
  // returns ctx's error.
  base::Status Shutdown(const base::ContextPtr& ctx);
  // Stops accepting and cuts every connection at once.
  void Close();

  // Connections currently served (tests and diagnostics).
  size_t ConnectionCount() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace quillon::httpx
