// The in-process topic bus for download task events. A topic names its
// payload type, so publisher and subscribers agree on it at compile time.
// Handlers run synchronously on the publisher's thread, in subscription
// order. Each subscription is owned by the handle Subscribe returns; when
// the handle goes, the handler is never called again.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "common/base/topic.h"

namespace quillon::event {

using base::Topic;

namespace detail {
struct Slot;
struct Subscribers;
}  // namespace detail

// Ends its subscription when destroyed or reset. Unsubscribing waits for
// calls of the handler that are running on other threads, so once Reset
// returns, whatever the handler captured may be destroyed. A handler may
// end its own subscription while it runs (that call then completes). The
// handle may outlive the bus.
class [[nodiscard]] Subscription {
 public:
  Subscription() = default;
  Subscription(Subscription&& other) noexcept = default;
  Subscription& operator=(Subscription&& other) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { Reset(); }

  void Reset();
  bool Active() const { return slot_ != nullptr; }

 private:
  friend class Bus;
  Subscription(std::weak_ptr<detail::Subscribers> bus, std::shared_ptr<detail::Slot> slot)
      : bus_(std::move(bus)), slot_(std::move(slot)) {}
  std::weak_ptr<detail::Subscribers> bus_;
  std::shared_ptr<detail::Slot> slot_;
};

class Bus {
 public:
  Bus();
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // Calls fn(const P&) for every payload published on topic until the
  // returned handle ends the subscription.
  template <class P, class F>
  [[nodiscard]] Subscription Subscribe(Topic<P> topic, F fn) {
    return SubscribeErased(topic.name, typeid(P),
                     [fn = std::move(fn)](const void* payload) { fn(*static_cast<const P*>(payload)); });
  }

  // Calls every handler of topic; a topic without handlers does nothing.
  // The handler list is copied under the read lock and called after it is
  // released, so handlers may publish, subscribe or unsubscribe themselves.
  template <class P>
  void Publish(Topic<P> topic, const P& payload) const {
    PublishErased(topic.name, typeid(P), &payload);
  }

 private:
  using Erased = std::function<void(const void*)>;
  Subscription SubscribeErased(std::string_view topic, std::type_index type, Erased fn);
  void PublishErased(std::string_view topic, std::type_index type, const void* payload) const;

  std::shared_ptr<detail::Subscribers> subscribers_;
};

}  // namespace quillon::event
