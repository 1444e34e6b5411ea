#include "internal/api/sse/hub.h"

namespace quillon::sse {

bool ClientQueue::Offer(Event event) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || events_.size() >= kCapacity) return false;
    events_.push_back(std::move(event));
  }
  cv_.notify_one();
  return true;
}

std::optional<Event> ClientQueue::Next(const base::ContextPtr& ctx) {
  // The context's end must wake this waiter, so it notifies the queue.
  uint64_t handle = ctx->OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::optional<Event> out;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !events_.empty() || ctx->IsDone(); });
    if (!closed_ && !ctx->IsDone() && !events_.empty()) {
      out = std::move(events_.front());
      events_.pop_front();
    }
  }
  ctx->RemoveOnDone(handle);
  return out;
}

void ClientQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    events_.clear();
  }
  cv_.notify_all();
}

bool ClientQueue::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

Client Hub::Subscribe() {
  auto client = std::make_shared<ClientQueue>();
  std::unique_lock lock(mu_);
  clients_.insert(client);
  return client;
}

void Hub::Unsubscribe(const Client& client) {
  std::unique_lock lock(mu_);
  if (clients_.erase(client) > 0) client->Close();
}

void Hub::Broadcast(const std::string& name, const nlohmann::json& data) {
  std::shared_lock lock(mu_);
  for (const auto& client : clients_) client->Offer(Event{name, data});
}

size_t Hub::ClientCount() const {
  std::shared_lock lock(mu_);
  return clients_.size();
}

std::string Hub::Encode(const Event& event) {
  std::string data;
  try {
    data = event.Data.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const std::exception&) {
    data.clear();  // a payload that cannot be written gives an empty data line
  }
  return "event: " + event.Name + "\ndata: " + data + "\n\n";
}

}  // namespace quillon::sse
