// The live event hub: fans named events out to every connected stream
// client. Each client has a queue of 10 events; a full queue drops the event
// for that client only, so a slow client never delays the publisher.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>

#include "common/base/context.h"

namespace quillon::httpx {
class Request;
class ResponseWriter;
}  // namespace quillon::httpx

namespace quillon::sse {

struct Event {
  std::string Name;
  nlohmann::json Data;
};

class ClientQueue {
 public:
  static constexpr size_t kCapacity = 10;

  // Offers an event without waiting; false when it was dropped.
  bool Offer(Event event);
  // Waits for the next event; nothing once ctx is done or the queue closed.
  std::optional<Event> Next(const base::ContextPtr& ctx);
  void Close();
  bool Closed() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> events_;
  bool closed_ = false;
};

using Client = std::shared_ptr<ClientQueue>;

class Hub {
 public:
  Client Subscribe();
  // Removes and closes the client; an unknown client does nothing.
  void Unsubscribe(const Client& client);
  void Broadcast(const std::string& name, const nlohmann::json& data);
  size_t ClientCount() const;

  // Serves one client's stream: ": connected", then every event offered to
  // it, until the request ends (the client went away) or a write fails.
  void ServeHTTP(httpx::Request& req, httpx::ResponseWriter& w);

  // The wire form of one event: "event: <name>\ndata: <compact json>\n\n".
  static std::string Encode(const Event& event);
  static constexpr const char* kConnected = ": connected\n\n";

 private:
  mutable std::shared_mutex mu_;
  std::set<Client> clients_;
};

}  // namespace quillon::sse
