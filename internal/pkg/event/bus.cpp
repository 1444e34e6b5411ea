#include "internal/pkg/event/bus.h"

#include <mutex>

namespace quillon::event {

void Bus::Subscribe(const std::string& topic, Handler handler) {
  std::unique_lock lock(mu_);
  subscribers_[topic].push_back(std::move(handler));
}

void Bus::Publish(const std::string& topic, const std::any& payload) const {
  std::vector<Handler> handlers;
  {
    std::shared_lock lock(mu_);
    auto it = subscribers_.find(topic);
    if (it == subscribers_.end()) return;
    handlers = it->second;
  }
  for (const auto& handler : handlers) handler(payload);
}

}  // namespace quillon::event
