#include "internal/pkg/event/bus.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace quillon::event::detail {

// One handler. running counts the calls in progress; closed stops new ones.
struct Slot {
  Slot(std::type_index t, std::function<void(const void*)> f) : type(t), fn(std::move(f)) {}
  const std::type_index type;
  const std::function<void(const void*)> fn;
  std::mutex mu;
  std::condition_variable idle;
  int running = 0;
  bool closed = false;
};

struct Subscribers {
  std::shared_mutex mu;
  std::map<std::string, std::vector<std::shared_ptr<Slot>>, std::less<>> topics;
};

namespace {

// The slots whose handlers this thread is inside right now, innermost
// last: a handler that ends its own subscription must not wait for itself.
thread_local std::vector<const Slot*> calling;

int OwnCalls(const Slot* slot) { return static_cast<int>(std::count(calling.begin(), calling.end(), slot)); }

}  // namespace
}  // namespace quillon::event::detail

namespace quillon::event {

using detail::Slot;

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    Reset();
    bus_ = std::move(other.bus_);
    slot_ = std::move(other.slot_);
  }
  return *this;
}

void Subscription::Reset() {
  if (!slot_) return;
  if (auto subs = bus_.lock()) {
    std::unique_lock lock(subs->mu);
    for (auto it = subs->topics.begin(); it != subs->topics.end(); ++it) {
      auto& slots = it->second;
      auto pos = std::find(slots.begin(), slots.end(), slot_);
      if (pos == slots.end()) continue;
      slots.erase(pos);
      if (slots.empty()) subs->topics.erase(it);
      break;
    }
  }
  {
    std::unique_lock lock(slot_->mu);
    slot_->closed = true;
    int own = detail::OwnCalls(slot_.get());
    slot_->idle.wait(lock, [&] { return slot_->running <= own; });
  }
  slot_.reset();
  bus_.reset();
}

Bus::Bus() : subscribers_(std::make_shared<detail::Subscribers>()) {}

Bus::~Bus() = default;

Subscription Bus::SubscribeErased(std::string_view topic, std::type_index type, Erased fn) {
  auto slot = std::make_shared<Slot>(type, std::move(fn));
  {
    std::unique_lock lock(subscribers_->mu);
    auto it = subscribers_->topics.find(topic);
    if (it == subscribers_->topics.end())
      it = subscribers_->topics.emplace(std::string(topic), std::vector<std::shared_ptr<Slot>>{}).first;
    it->second.push_back(slot);
  }
  return Subscription(subscribers_, std::move(slot));
}

void Bus::PublishErased(std::string_view topic, std::type_index type, const void* payload) const {
  std::vector<std::shared_ptr<Slot>> slots;
  {
    std::shared_lock lock(subscribers_->mu);
    auto it = subscribers_->topics.find(topic);
    if (it == subscribers_->topics.end()) return;
    slots = it->second;
  }
  for (const auto& slot : slots) {
    // Topic names are declared once with their type; a handler of another
    // payload type on the same name is never handed this payload.
    if (slot->type != type) continue;
    {
      std::lock_guard lock(slot->mu);
      if (slot->closed) continue;
      ++slot->running;
    }
    detail::calling.push_back(slot.get());
    struct Leave {
      Slot* s;
      ~Leave() {
        detail::calling.pop_back();
        std::lock_guard lock(s->mu);
        --s->running;
        s->idle.notify_all();
      }
    } leave{slot.get()};
    slot->fn(payload);
  }
}

}  // namespace quillon::event
