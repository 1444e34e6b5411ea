// State shared by the service's lifecycle and its request handling.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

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
};

// Connections taken over from the proxies (tunnels and intercepted
// sessions) and the threads serving them. Stopping a proxy leaves them
// running; the service's end shuts every one down and waits for its
// threads.
struct Service::Sessions {
  std::mutex mu;
  std::condition_variable idle;
  std::map<uint64_t, httpx::Conn*> conns;
  uint64_t next_id = 0;
  size_t threads = 0;
  bool closing = false;

  // Runs fn on a thread of its own; false (fn not run) once closing or
  // when the system refuses a thread.
  bool Start(std::function<void()> fn);
  // A connection that unregisters itself when it goes away; null once
  // closing (conn is then closed).
  std::unique_ptr<httpx::Conn> Track(std::unique_ptr<httpx::Conn> conn);
  void Untrack(uint64_t id);
  void ShutdownAll();
};

}  // namespace quillon::capture
