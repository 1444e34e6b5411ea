// The live event hub: fans named events out to every connected stream
// client. Each client has a queue of 10 events; a full queue drops the event
// for that client only, so a slow client never delays the publisher.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>

#include "common/base/context.h"
#include "common/base/thread_annotations.h"

namespace quillon::httpx {
class Request;
class ResponseWriter;
}  // namespace quillon::httpx

namespace quillon::sse {

struct Event {
  std::string Name;
  nlohmann::json Data;
};

// One broadcast event with its wire form, encoded once and shared by every
// client it is offered to.
struct Frame : Event {
  std::string Wire;
};
using FramePtr = std::shared_ptr<const Frame>;

class ClientQueue {
 public:
  static constexpr size_t kCapacity = 10;

  // Offers an event without waiting; false when it was dropped.
  bool Offer(FramePtr frame) EXCLUDES(mu_);
  // Waits for the next event; null once ctx is done or the queue closed.
  FramePtr Next(const base::ContextPtr& ctx) EXCLUDES(mu_);
  void Close() EXCLUDES(mu_);
  bool Closed() const EXCLUDES(mu_);

 private:
  mutable base::Mutex mu_;
  base::CondVar cv_;
  std::deque<FramePtr> events_ GUARDED_BY(mu_);
  // Whether Next is waiting: an offer to a client that is busy writing
  // needs no wake-up.
  bool waiting_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
};

using Client = std::shared_ptr<ClientQueue>;

class Hub {
 public:
  Client Subscribe();
  // Removes and closes the client; an unknown client does nothing.
  void Unsubscribe(const Client& client);
  // Encodes the event once and offers the same frame to every client.
  void Broadcast(const std::string& name, const nlohmann::json& data) EXCLUDES(mu_);
  size_t ClientCount() const;

  // Serves one client's stream: ": connected", then every event offered to
  // it, until the request ends (the client went away) or a write fails.
  void ServeHTTP(httpx::Request& req, httpx::ResponseWriter& w);

  // The wire form of one event: "event: <name>\ndata: <compact json>\n\n".
  static std::string Encode(const Event& event);
  static constexpr const char* kConnected = ": connected\n\n";

 private:
  mutable base::SharedMutex mu_;
  std::set<Client> clients_ GUARDED_BY(mu_);
};

}  // namespace quillon::sse
