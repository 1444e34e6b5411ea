// A byte-stream connection: what the server reads requests from, what a
// hijacking handler takes over, and what a tunnel copies between.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/base/error.h"

namespace quillon::httpx {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;  // none: wait forever

// "i/o timeout": a read or write passed its deadline.
const base::Error& ErrTimeout();
// "use of closed network connection".
const base::Error& ErrClosed();

class Conn {
 public:
  virtual ~Conn() = default;

  // Reads up to n bytes; 0 means the peer closed its side.
  virtual base::Result<size_t> Read(void* buf, size_t n) = 0;
  // Writes every byte or fails.
  virtual base::Status Write(std::string_view data) = 0;
  // Writes the pieces in order; a socket sends them in one system call.
  virtual base::Status WriteV(std::initializer_list<std::string_view> pieces);
  // Writes head, then length bytes of the open file fd from offset. A
  // socket sends the file's bytes straight from the file (sendfile) and
  // holds head back so that it leaves in the same packets as they do; the
  // default writes head and copies the file through a fixed buffer.
  virtual base::Status SendFile(std::string_view head, int fd, int64_t offset, int64_t length);
  // Ends both directions and releases the connection. Only the owning thread
  // calls it.
  virtual void Close() = 0;
  // Ends the sending direction only (the peer reads end of stream).
  virtual void CloseWrite() {}
  // Wakes every blocked Read and Write, which then fail; safe from any
  // thread while another uses the connection.
  virtual void Shutdown() = 0;

  virtual void SetReadDeadline(Deadline d) = 0;
  virtual void SetWriteDeadline(Deadline d) = 0;

  // "ip:port" of each end, empty when unknown.
  virtual std::string RemoteAddr() const { return {}; }
  virtual std::string LocalAddr() const { return {}; }
  // The socket descriptor (non-blocking), or -1 when there is none.
  virtual int Fd() const { return -1; }
};

// Reads length bytes of the open file fd from offset through a fixed buffer
// and hands them to write piece by piece.
base::Status CopyFileRange(int fd, int64_t offset, int64_t length,
                           const std::function<base::Status(std::string_view)>& write);

// Takes ownership of a connected socket.
std::unique_ptr<Conn> NewSocketConn(int fd);

// Opens a TCP connection to "host:port" within timeout (0: the system's).
base::Result<std::unique_ptr<Conn>> DialTCP(std::string_view address, std::chrono::milliseconds timeout);

}  // namespace quillon::httpx
