// Internal state shared by the listener and the connection threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>

#include "common/httpx/server.h"

namespace quillon::httpx::detail {

// Watches sockets of requests whose handlers asked for a context and
// reports when the peer hangs up.
class HangupWatcher {
 public:
  ~HangupWatcher();
  void Add(int fd, std::function<void()> on_hangup);
  void Remove(int fd);

 private:
  void Loop();
  std::mutex mu_;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  std::thread thread_;
  std::map<int, std::function<void()>> entries_;
};

enum ConnPhase : int { kIdle = 0, kActive = 1, kClosing = 2 };

struct Tracked {
  Conn* conn = nullptr;
  std::atomic<int> phase{kIdle};
  std::function<void()> cancel_request;  // guarded by Server::Impl::mu
};

struct ServerImpl {
  std::shared_ptr<const Router> router;
  ServerOptions options;
  std::atomic<int> listen_fd{-1};
  std::string addr;
  std::atomic<bool> closing{false};

  mutable std::mutex mu;
  std::condition_variable changed;
  std::list<Tracked*> tracked;
  size_t threads = 0;  // connection threads alive
  // Connection threads whose work is over but which are not yet joined.
  // Joining them lets their thread-exit handlers (thread-local state of
  // the libraries they used) finish before the server goes away.
  std::vector<pthread_t> finished;

  HangupWatcher watcher;

  void Log(std::string_view line) const;
  void Track(Tracked* t);
  void Untrack(Tracked* t);
};

// Serves one connection until it ends or is taken over.
void ServeConnection(const std::shared_ptr<ServerImpl>& srv, std::unique_ptr<Conn> conn);

// Joins the threads taken out of `finished`.
void JoinAll(std::vector<pthread_t> threads);

}  // namespace quillon::httpx::detail
