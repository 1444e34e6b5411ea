// Reads /api/v1/events of a running engine in the background and keeps
// every event it sees.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/base/context.h"
#include "common/base/json.h"

namespace quillon::e2e {

struct SSEEvent {
  std::string name;
  base::Json data;  // null when the data line is not JSON
};

class EventStream {
 public:
  // Connects to <base_url>/api/v1/events; Connected() tells when the
  // stream has answered.
  explicit EventStream(const std::string& base_url);
  ~EventStream();
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  bool WaitConnected(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits until an event satisfies pred; the first such event, or none.
  std::optional<SSEEvent> WaitFor(const std::function<bool(const SSEEvent&)>& pred, std::chrono::milliseconds timeout);
  std::vector<SSEEvent> Events() const;

 private:
  void Feed(std::string_view bytes);

  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool connected_ = false;
  std::string pending_;
  std::vector<SSEEvent> events_;
  std::thread reader_;
};

}  // namespace quillon::e2e
