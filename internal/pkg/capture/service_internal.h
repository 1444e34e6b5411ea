// State shared by the service's lifecycle and its request handling.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/base/thread_annotations.h"
#include "common/base/thread_group.h"
#include "common/httpx/conn.h"
#include "common/httpx/server.h"
#include "internal/pkg/capture/service.h"

namespace quillon::capture {

struct Service::proxyRuntime {
  std::unique_ptr<httpx::Server> server;
  std::thread serving;
  int port = 0;
  int64_t startedAt = 0;
  std::string lastError;
  std::optional<UpstreamError> lastUpstreamError;
};

// The outer proxy's waits for a request head and between requests; the
// HTTP server inside an intercepted connection uses the same.
inline constexpr std::chrono::milliseconds kProxyHeadTimeout = std::chrono::seconds(60);
inline constexpr std::chrono::milliseconds kProxyIdleTimeout = std::chrono::seconds(120);

// When a taken-over session last moved a byte (steady clock), shared by
// the connections of one session.
struct SessionActivity {
  std::atomic<int64_t> last_ns{Now()};
  void Touch() { last_ns.store(Now(), std::memory_order_relaxed); }
  static int64_t Now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
};
using SessionActivityPtr = std::shared_ptr<SessionActivity>;

// Connections taken over from the proxies (tunnels and intercepted
// sessions) and the threads serving them. Stopping a proxy leaves them
// running; the service's end shuts every one down and waits for its
// threads. Each session counts against its mode's connection cap; at the
// cap the session idle longest is shut down.
struct Service::Sessions {
  struct Entry {
    httpx::Conn* conn = nullptr;
    std::string mode;
    SessionActivityPtr activity;
    bool client = false;  // the client's side: one per session
  };
  // A session's thread copies bytes or serves an intercepted connection;
  // thousands of them must fit.
  static constexpr size_t kStack = 256 * 1024;

  base::Mutex mu;
  std::map<uint64_t, Entry> conns GUARDED_BY(mu);
  uint64_t next_id GUARDED_BY(mu) = 0;
  bool closing GUARDED_BY(mu) = false;
  base::ThreadGroup threads{kStack};

  // Runs fn on a thread of its own; false (fn not run) once closing or
  // when the system refuses a thread.
  bool Start(std::function<void()> fn) EXCLUDES(mu);
  // A connection that unregisters itself when it goes away and marks its
  // session active on every byte; null once closing (conn is then closed).
  std::unique_ptr<httpx::Conn> Track(std::unique_ptr<httpx::Conn> conn, const std::string& mode,
                                     SessionActivityPtr activity, bool client);
  void Untrack(uint64_t id);
  // Makes room for one more session of mode when the mode already has
  // `others` connections besides its sessions and the cap is reached:
  // shuts down the session idle longest.
  void MakeRoom(const std::string& mode, size_t others, size_t cap);
  size_t Count(const std::string& mode);
  void ShutdownAll();
};

}  // namespace quillon::capture
