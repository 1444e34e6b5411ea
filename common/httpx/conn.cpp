/*
 * Carries bytes over stream sockets with separate read and write deadlines, and opens outgoing TCP
 * connections. Socket calls are tried first; only when the kernel would block does WaitReady poll
 * until the deadline, after which the call is repeated. The Conn base versions of WriteV and
 * SendFile need nothing but Write, while SocketConn replaces them with sendmsg and sendfile.
 * DialTCP connects a descriptor and passes it to NewSocketConn, and the resulting object closes
 * it.
 */
#include "common/httpx/conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/httpx/sockaddr.h"
#include "common/netx/hostport.h"

namespace quillon::httpx {

// Every call returns the same object, so callers can recognise a time-out with base::Is instead of
// comparing text.
const base::Error& ErrTimeout() {
  static const base::Error e = base::Error::Sentinel("i/o timeout");
  return e;
}

const base::Error& ErrClosed() {
  static const base::Error e = base::Error::Sentinel("use of closed network connection");
  return e;
}

// Sends piece by piece and stops at the first failure, so earlier pieces may already be out when
// an error returns.
base::Status Conn::WriteV(std::initializer_list<std::string_view> pieces) {
  for (std::string_view p : pieces) {
    if (p.empty()) continue;
    if (auto st = Write(p); !st) return st;
  }
  return base::Ok();
}

// Reads with pread, which leaves the descriptor's own file position alone. A length of 0 writes
// nothing and succeeds.
base::Status CopyFileRange(int fd, int64_t offset, int64_t length,
                           const std::function<base::Status(std::string_view)>& write) {
  // The buffer is never larger than the range: 600 KiB goes out as up to 256, 256 and 88 KiB,
  // while a 10-byte range allocates 10 bytes.
  std::vector<char> buf(static_cast<size_t>(std::min<int64_t>(length, 256 * 1024)));
  while (length > 0) {
    ssize_t n = ::pread(fd, buf.data(), static_cast<size_t>(std::min<int64_t>(length, buf.size())), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::ErrnoError("read", errno));
    // The file ended before the promised length. Failing here also keeps the loop from spinning on
    // empty reads.
    if (n == 0) return base::Fail("unexpected end of file");
    if (auto st = write(std::string_view(buf.data(), static_cast<size_t>(n))); !st) return st;
    offset += n;
    length -= n;
  }
  return base::Ok();
}

base::Status Conn::SendFile(std::string_view head, int fd, int64_t offset, int64_t length) {
  if (!head.empty()) {
    if (auto st = Write(head); !st) return st;
  }
  return CopyFileRange(fd, offset, length, [this](std::string_view piece) { return Write(piece); });
}

namespace {

// sendfile has no MSG_NOSIGNAL: a peer that has gone raises SIGPIPE, whose
// default action ends a program that does not ignore it. The signal is
// blocked on this thread for the call, and one the call raised is taken
// back before the mask is restored. (A SIGPIPE sent to the whole process
// in that instant is taken too; it would have been ignored or fatal.)
ssize_t SendFileNoSignal(int out, int in, off_t* offset, size_t count) {
  sigset_t pipe_only, saved_mask, pending;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &saved_mask);
  sigpending(&pending);
  // A SIGPIPE that was pending before the call belongs to someone else and must stay pending.
  bool already_pending = sigismember(&pending, SIGPIPE);
  ssize_t sent = ::sendfile(out, in, offset, count);
  // The signal calls below can overwrite errno, which the caller needs to tell EAGAIN and EINTR
  // from real failures.
  int saved_errno = errno;
  // A call that moved some bytes before the pipe broke raises the signal
  // too, so whatever the result, a SIGPIPE new since the call is taken.
  if (!already_pending) {
    // With a zero time-out sigtimedwait only collects a signal already pending; with none there it
    // fails at once and the loop ends.
    timespec none{0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &none) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
  errno = saved_errno;
  return sent;
}

// Milliseconds left until d for poll(), -1 for none, 0 when passed.
int PollTimeout(const Deadline& d) {
  if (!d) return -1;
  // Rounds up so a wait doesn't end early: 0.3 ms left becomes 1, where rounding down would give 0
  // and report a time-out too soon.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*d - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(left);
}

// Waits until fd is ready for events or the deadline passes.
base::Status WaitReady(int fd, short events, const Deadline& d) {
  while (true) {
    pollfd p{fd, events, 0};
    // Worked out anew on each pass, so an interrupted poll waits only for the time that remains.
    int timeout = PollTimeout(d);
    int n = ::poll(&p, 1, timeout);
    // poll also returns here for an error or hang-up. That is not decoded, because the caller's
    // next socket call reports the cause.
    if (n > 0) return base::Ok();
    if (n == 0) return base::Fail(ErrTimeout());
    if (errno != EINTR) return base::Fail(base::ErrnoError("poll", errno));
  }
}

// Owns its descriptor from construction on; fd_ is -1 once closed, and reads and writes then fail
// with ErrClosed.
class SocketConn final : public Conn {
 public:
  explicit SocketConn(int fd) : fd_(fd) {
    // Deadlines are enforced only in poll, so a blocking descriptor would let recv or sendmsg wait
    // past them.
    int flags = ::fcntl(fd_, F_GETFL);
    if (flags >= 0 && !(flags & O_NONBLOCK)) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  }
  ~SocketConn() override { Close(); }

  // Returns 0 when the peer has ended its stream. The deadline matters only when no data is
  // waiting, so bytes already received are delivered even after it has passed.
  base::Result<size_t> Read(void* buf, size_t n) override {
    if (fd_ < 0) return base::Fail(ErrClosed());
    while (true) {
      ssize_t got = ::recv(fd_, buf, n, 0);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return base::Fail(base::ErrnoError("read", errno));
      if (auto st = WaitReady(fd_, POLLIN, read_deadline_); !st) return base::Fail(st.error());
    }
  }

  base::Status Write(std::string_view data) override { return WriteV({data}); }

  base::Status WriteV(std::initializer_list<std::string_view> pieces) override { return Send(pieces, 0); }

  base::Status SendFile(std::string_view head, int fd, int64_t offset, int64_t length) override {
    if (fd_ < 0) return base::Fail(ErrClosed());
    // MSG_MORE keeps the head out of a packet of its own: it leaves with
    // the file's first bytes, pushed out by the last piece sendfile hands
    // over.
    if (!head.empty()) {
      // MSG_MORE is left out when no file bytes follow, as the kernel would otherwise hold the
      // head back waiting for more.
      if (auto st = Send({head}, length > 0 ? MSG_MORE : 0); !st) return st;
    }
    off_t off = static_cast<off_t>(offset);
    while (length > 0) {
      // sendfile advances off itself, so only length is counted down here, and a retry after
      // EAGAIN resumes at the right byte.
      ssize_t sent = SendFileNoSignal(fd_, fd, &off, static_cast<size_t>(std::min<int64_t>(length, 1 << 30)));
      if (sent < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return base::Fail(base::ErrnoError("sendfile", errno));
        if (auto st = WaitReady(fd_, POLLOUT, write_deadline_); !st) return st;
        continue;
      }
      if (sent == 0) return base::Fail("unexpected end of file");
      length -= sent;
    }
    return base::Ok();
  }

  // May be called repeatedly; the destructor calls it again after an explicit close.
  void Close() override {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  // Ends only the sending side: the peer sees the end of the stream while this side can still
  // read.
  void CloseWrite() override {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
  }
  void Shutdown() override {
    // Reads fd_ once so the check and the call use the same number. The descriptor stays open, so
    // a thread waiting on it wakes up without the number being reused under it.
    int fd = fd_;
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
  void SetReadDeadline(Deadline d) override { read_deadline_ = d; }
  void SetWriteDeadline(Deadline d) override { write_deadline_ = d; }
  std::string RemoteAddr() const override { return PeerAddress(fd_); }
  std::string LocalAddr() const override { return LocalAddress(fd_); }
  int Fd() const override { return fd_; }

 private:
  // Writes every byte of the pieces with one sendmsg where the socket takes
  // them; flags are added to each call (MSG_MORE: more follows at once).
  base::Status Send(std::initializer_list<std::string_view> pieces, int flags) {
    if (fd_ < 0) return base::Fail(ErrClosed());
    iovec iov[8];
    size_t count = 0;
    for (std::string_view p : pieces) {
      if (p.empty()) continue;
      // A ninth non-empty piece does not fit. Nothing has been sent yet, so the base version can
      // start from the first piece; each then comes back here alone, which ends the recursion.
      if (count == std::size(iov)) return Conn::WriteV(pieces);
      iov[count++] = iovec{const_cast<char*>(p.data()), p.size()};
    }
    size_t first = 0;
    while (first < count) {
      msghdr msg{};
      msg.msg_iov = iov + first;
      msg.msg_iovlen = count - first;
      ssize_t sent = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | flags);
      if (sent < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return base::Fail(base::ErrnoError("write", errno));
        if (auto st = WaitReady(fd_, POLLOUT, write_deadline_); !st) return st;
        continue;
      }
      // A partial send is taken off the front of the list. With pieces of 100 and 50 bytes and 120
      // sent, the first is dropped and the second moves on by 20, leaving 30.
      size_t left = static_cast<size_t>(sent);
      while (first < count && left >= iov[first].iov_len) left -= iov[first++].iov_len;
      if (first < count) {
        iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
        iov[first].iov_len -= left;
      }
    }
    return base::Ok();
  }

  std::atomic<int> fd_;
  Deadline read_deadline_;
  Deadline write_deadline_;
};

}  // namespace

std::unique_ptr<Conn> NewSocketConn(int fd) { return std::make_unique<SocketConn>(fd); }

base::Result<std::unique_ptr<Conn>> DialTCP(std::string_view address, std::chrono::milliseconds timeout) {
  auto hp = netx::SplitHostPort(address);
  if (!hp) return base::Fail(base::Wrap(hp.error(), "dial tcp"));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // An address such as ":8080" has no host and dials this machine.
  std::string host = hp->first.empty() ? "localhost" : hp->first;
  int rc = ::getaddrinfo(host.c_str(), hp->second.c_str(), &hints, &found);
  if (rc != 0) {
    return base::Fail("dial tcp " + std::string(address) + ": lookup " + host + ": " + ::gai_strerror(rc));
  }
  Deadline deadline;
  // One deadline is shared by all the addresses tried, not granted to each. It starts after the
  // name lookup, and a time-out of 0 or less means no limit.
  if (timeout.count() > 0) deadline = Clock::now() + timeout;
  base::Error last = base::Error::New("no address");
  // Addresses are tried in the resolver's order until one connects. Only the last failure is kept
  // for the returned error.
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = base::ErrnoError("socket", errno);
      continue;
    }
    int r = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (r < 0 && errno == EINPROGRESS) {
      auto st = WaitReady(fd, POLLOUT, deadline);
      if (!st) {
        ::close(fd);
        last = st.error();
        continue;
      }
      // Becoming writable says only that the attempt has finished. SO_ERROR holds its result,
      // which is copied into errno so the branch below handles immediate and delayed failures
      // alike.
      int err = 0;
      socklen_t len = sizeof(err);
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      r = err == 0 ? 0 : -1;
      errno = err;
    }
    if (r < 0) {
      last = base::ErrnoError("connect", errno);
      ::close(fd);
      continue;
    }
    // Turns off Nagle's algorithm, so small writes are not held back until earlier data is
    // acknowledged.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    ::freeaddrinfo(found);
    return NewSocketConn(fd);
  }
  ::freeaddrinfo(found);
  return base::Fail(base::Wrap(last, "dial tcp " + std::string(address)));
}

}  // namespace quillon::httpx
