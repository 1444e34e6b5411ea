/*
 * Accepts TCP connections, runs each accepted one on its own thread and winds them down when the
 * server stops. Listen must come before Serve, which counts a connection in threads on admission.
 * When the connection ends, its thread lowers the count and leaves its id in finished, to be
 * joined by the accept loop or the destructor. The mutex mu guards these lists and counts, and
 * changed wakes whoever waits for them. Shutdown and Close work from other threads by setting
 * closing and shutting down the listening socket, which ends the blocking accept.
 */
#include "common/httpx/server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include "common/base/thread_group.h"
#include "common/httpx/mode.h"
#include "common/httpx/server_impl.h"
#include "common/httpx/sockaddr.h"
#include "common/netx/hostport.h"

namespace quillon::httpx {

const base::Error& ErrServerClosed() {
  static const base::Error e = base::Error::Sentinel("http: Server closed");
  return e;
}

namespace detail {

void ServerImpl::Log(std::string_view line) const {
  if (options.error_log) {
    options.error_log(line);
    return;
  }
  std::string text(line);
  text.push_back('\n');
  (void)::write(2, text.data(), text.size());
}

// The notification also serves a full server: a newly tracked connection is one that MakeRoom may
// be able to close.
void ServerImpl::Track(Tracked* t) {
  std::lock_guard lock(mu);
  tracked.push_back(t);
  changed.notify_all();
}

void ServerImpl::Untrack(Tracked* t) {
  std::lock_guard lock(mu);
  tracked.remove(t);
  changed.notify_all();
}

// The ids come from finished, where a thread puts itself as its last step, so these waits are
// short.
void JoinAll(std::vector<pthread_t> threads) {
  for (pthread_t t : threads) pthread_join(t, nullptr);
}

}  // namespace detail

namespace {

// The bound socket for "host:port"; an empty host listens on every
// interface (IPv6 and IPv4 where the system allows).
base::Result<int> OpenListener(std::string_view address) {
  auto hp = netx::SplitHostPort(address);
  if (!hp) return base::Fail(base::Wrap(hp.error(), "listen tcp"));
  std::string prefix = "listen tcp " + std::string(address);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const char* host = hp->first.empty() ? nullptr : hp->first.c_str();
  // Port "0" lets the system choose a free port; Listen reads the real one back for Addr.
  const char* port = hp->second.empty() ? "0" : hp->second.c_str();
  if (int rc = ::getaddrinfo(host, port, &hints, &found); rc != 0) {
    return base::Fail(prefix + ": lookup " + hp->first + ": " + ::gai_strerror(rc));
  }
  // Prefer IPv6 for the wildcard (it takes IPv4 too), the first answer
  // otherwise.
  addrinfo* pick = found;
  if (!host) {
    for (addrinfo* ai = found; ai; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET6) pick = ai;
    }
  }
  base::Error last = base::Error::New("no address");
  // The second try covers a preferred IPv6 entry that cannot be opened, for example where IPv6 is
  // switched off. If both entries are the same, it is simply tried twice.
  for (addrinfo* ai : {pick, found}) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = base::ErrnoError("socket", errno);
      continue;
    }
    int one = 1, zero = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    // The system default may limit an IPv6 socket to IPv6, so the wildcard asks for IPv4 as well.
    if (ai->ai_family == AF_INET6 && !host) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof(zero));
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      // The error is kept before close, which may overwrite errno.
      last = base::ErrnoError("bind", errno);
      ::close(fd);
      continue;
    }
    if (::listen(fd, SOMAXCONN) != 0) {
      last = base::ErrnoError("listen", errno);
      ::close(fd);
      continue;
    }
    ::freeaddrinfo(found);
    return fd;
  }
  ::freeaddrinfo(found);
  return base::Fail(base::Wrap(last, prefix));
}

void PrintRoutes(const Router& router) {
  for (const auto& [method, path] : router.Routes()) {
    std::printf("[HTTP-debug] %-7s %s\n", method.c_str(), path.c_str());
  }
  std::fflush(stdout);
}

}  // namespace

struct Server::Impl : detail::ServerImpl {};

// The state is shared because each connection thread holds a reference of its own.
Server::Server(std::shared_ptr<const Router> router, ServerOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->router = std::move(router);
  impl_->options = std::move(options);
}

// Blocks until every connection has ended, so a handler that never returns also holds up the
// destructor.
Server::~Server() {
  Close();
  std::unique_lock lock(impl_->mu);
  // Both conditions are needed: threads covers connections admitted by Serve, while those handed
  // to ServeConn appear only in tracked.
  impl_->changed.wait(lock, [&] { return impl_->threads == 0 && impl_->tracked.empty(); });
  std::vector<pthread_t> finished = std::move(impl_->finished);
  impl_->finished.clear();
  lock.unlock();
  detail::JoinAll(std::move(finished));
  // The descriptor is closed last. Close only shuts the socket down, so its number cannot be
  // reused while connections wind down.
  if (int fd = impl_->listen_fd.exchange(-1); fd >= 0) ::close(fd);
}

base::Status Server::Listen(std::string_view address) {
  auto fd = OpenListener(address);
  if (!fd) return base::Fail(fd.error());
  if (int old = impl_->listen_fd.exchange(*fd); old >= 0) ::close(old);
  impl_->addr = LocalAddress(*fd);
  return base::Ok();
}

std::string Server::Addr() const { return impl_->addr; }

// Lifts the soft limit to the hard one, which needs no special rights, and returns the limit now
// in force.
base::Result<uint64_t> RaiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return base::Fail(base::ErrnoError("getrlimit", errno));
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return base::Fail(base::ErrnoError("setrlimit", errno));
    lim = raised;
  }
  return static_cast<uint64_t>(lim.rlim_cur);
}

namespace {

// At the connection limit: closes the longest-waiting connection that sits
// between requests and makes room. Connections closed that way still count
// until their threads end, so each of them leaves room for one newcomer
// meanwhile. A connection counts from its admission, not from the moment its
// thread first runs: a burst of connects would otherwise all be admitted
// before any of them was seen. Called with srv.mu held.
bool MakeRoom(detail::ServerImpl& srv, size_t cap) {
  size_t closing = 0;
  for (detail::Tracked* t : srv.tracked) {
    int idle = detail::kIdle;
    // The exchange succeeds only while the connection is still idle, so one that has just begun a
    // request is not cut. On failure it stores the actual phase in idle, which the check below
    // reads.
    if (t->phase.compare_exchange_strong(idle, detail::kClosing)) {
      t->conn->Shutdown();
      return true;
    }
    if (idle == detail::kClosing) ++closing;
  }
  // With a cap of 100, 101 threads and two closing connections, 101 < 102 admits one more; the
  // next newcomer sees 102 < 102 and is refused.
  return srv.threads < cap + closing;
}

}  // namespace

base::Status Server::Serve() {
  int lfd = impl_->listen_fd.load();
  if (lfd < 0 || impl_->closing.load()) return base::Fail(ErrServerClosed());
  if (GetRouterMode() == RouterMode::kDebug) PrintRoutes(*impl_->router);
  std::chrono::milliseconds backoff{0};
  while (true) {
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      // Looked at before the error itself, because shutting down the listening socket makes accept
      // fail, and that is an orderly end.
      if (impl_->closing.load()) return base::Fail(ErrServerClosed());
      if (err == EINTR || err == ECONNABORTED) continue;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // The waiting connection stays in the queue, so retrying at once would spin. The pause
        // grows 5, 10, 20 and so on up to 1000 ms, and a successful accept resets it.
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                       : std::min(backoff * 2, std::chrono::milliseconds(1000));
        impl_->Log("http: accept error: " + base::ErrnoError("accept", err).Message() + "; retrying");
        std::this_thread::sleep_for(backoff);
        continue;
      }
      return base::Fail(base::Wrap(base::ErrnoError("accept", err), "accept tcp " + impl_->addr));
    }
    backoff = std::chrono::milliseconds(0);
    {
      // Admission and the count it checks change under one lock.
      std::unique_lock lock(impl_->mu);
      size_t cap = impl_->options.max_connections;
      if (cap > 0 && impl_->threads >= cap) {
        bool room = MakeRoom(*impl_, cap);
        // Connections admitted a moment ago whose threads have not taken
        // them up yet cannot be chosen to make room; wait a little for them
        // (or for finishing ones to end) before refusing the newcomer.
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
        // Waiting helps only while fewer connections are tracked than counted. The wait releases
        // mu so that threads can register, and the fixed end time limits all rounds together to
        // 250 ms.
        while (!room && impl_->tracked.size() < impl_->threads && !impl_->closing.load() &&
               impl_->changed.wait_until(lock, until) == std::cv_status::no_timeout) {
          room = MakeRoom(*impl_, cap);
        }
        if (!room) {
          ::close(fd);
          continue;
        }
      }
      ++impl_->threads;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    auto conn = NewSocketConn(fd);
    std::shared_ptr<detail::ServerImpl> srv = impl_;
    // A captured unique_ptr would make the lambda impossible to copy, so ownership passes through
    // a raw pointer: the thread wraps it again, or the failure branch below deletes it.
    auto* raw = conn.release();
    auto started = base::StartThread(impl_->options.thread_stack_bytes, [srv, raw] {
      detail::ServeConnection(srv, std::unique_ptr<Conn>(raw));
      std::lock_guard lock(srv->mu);
      --srv->threads;
      srv->finished.push_back(pthread_self());
      srv->changed.notify_all();
    });
    std::vector<pthread_t> done;
    {
      std::lock_guard lock(impl_->mu);
      // Threads that ended since the last accept are taken out under the lock but joined outside
      // it, so other connections need not wait for the joins.
      done.swap(impl_->finished);
    }
    detail::JoinAll(std::move(done));
    // Without a thread nobody else lowers the count, so the admission is undone here.
    if (!started) {
      delete raw;
      std::lock_guard lock(impl_->mu);
      --impl_->threads;
      impl_->changed.notify_all();
      impl_->Log("http: cannot start a connection thread; connection dropped");
    }
  }
}

base::Status Server::ListenAndServe(std::string_view address) {
  if (auto st = Listen(address); !st) return st;
  return Serve();
}

// Serves on the caller's thread and returns when the connection is done; it neither counts in
// threads nor checks max_connections.
void Server::ServeConn(std::unique_ptr<Conn> conn) {
  if (impl_->closing.load()) {
    conn->Close();
    return;
  }
  detail::ServeConnection(impl_, std::move(conn));
}

// Idle connections are closed at once, while busy ones may finish until ctx is done; then Close
// cuts the rest and an error is returned.
base::Status Server::Shutdown(const base::ContextPtr& ctx) {
  impl_->closing.store(true);
  if (int fd = impl_->listen_fd.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
  std::unique_lock lock(impl_->mu);
  while (true) {
    // Repeated each round, since a connection that was busy before may have become idle meanwhile.
    for (detail::Tracked* t : impl_->tracked) {
      int idle = detail::kIdle;
      if (t->phase.compare_exchange_strong(idle, detail::kClosing)) t->conn->Shutdown();
    }
    if (impl_->tracked.empty()) return base::Ok();
    if (ctx->IsDone()) break;
    // The end of ctx does not signal changed, so the wait is kept to 20 ms to notice it.
    impl_->changed.wait_for(lock, std::chrono::milliseconds(20));
  }
  // Close locks mu itself, so it must be released first.
  lock.unlock();
  Close();
  return base::Fail(ctx->Err().value_or(base::ErrDeadlineExceeded()));
}

// Cuts busy connections too and does not wait for their threads; the destructor does that.
void Server::Close() {
  impl_->closing.store(true);
  if (int fd = impl_->listen_fd.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
  std::vector<std::function<void()>> cancels;
  {
    std::lock_guard lock(impl_->mu);
    for (detail::Tracked* t : impl_->tracked) {
      t->phase.store(detail::kClosing);
      t->conn->Shutdown();
      if (t->cancel_request) cancels.push_back(t->cancel_request);
    }
  }
  // The callbacks run after mu is released, so they may take time or lock it themselves.
  for (auto& c : cancels) c();
}

size_t Server::ConnectionCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->tracked.size();
}

}  // namespace quillon::httpx
