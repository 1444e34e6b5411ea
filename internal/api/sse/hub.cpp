/*
 * Carries events from a publisher to its subscribers: Broadcast encodes an event once and offers
 * the shared frame to each client's queue, from which that client's reader takes it with Next. The
 * hub's lock guards the set of clients, each queue's lock its own events; Broadcast takes them in
 * that order. Closing a queue or ending the context releases a waiting reader.
 */
#include "internal/api/sse/hub.h"

namespace quillon::sse {

bool ClientQueue::Offer(FramePtr frame) {
  bool wake = false;
  {
    base::MutexLock lock(mu_);
    if (closed_ || events_.size() >= kCapacity) return false;
    events_.push_back(std::move(frame));
    wake = waiting_;
  }
  if (wake) cv_.NotifyOne();
  return true;
}

FramePtr ClientQueue::Next(const base::ContextPtr& ctx) {
  // The context's end must wake this waiter, so it notifies the queue.
  uint64_t handle = ctx->OnDone([this] {
    // Under the lock, the notification cannot fall between the waiter's test of its condition and
    // its sleep, where it would be lost.
    base::MutexLock lock(mu_);
    cv_.NotifyAll();
  });
  FramePtr out;
  {
    base::MutexLock lock(mu_);
    waiting_ = true;
    cv_.Wait(lock, [&]() REQUIRES(mu_) { return closed_ || !events_.empty() || ctx->IsDone(); });
    waiting_ = false;
    // A close or an ended context wins over queued events, which are then not delivered.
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
    base::MutexLock lock(mu_);
    closed_ = true;
    events_.clear();
  }
  cv_.NotifyAll();
}

bool ClientQueue::Closed() const {
  base::MutexLock lock(mu_);
  return closed_;
}

Client Hub::Subscribe() {
  auto client = std::make_shared<ClientQueue>();
  base::WriterLock lock(mu_);
  clients_.insert(client);
  return client;
}

void Hub::Unsubscribe(const Client& client) {
  bool known = false;
  {
    base::WriterLock lock(mu_);
    known = clients_.erase(client) > 0;
  }
  // Only the call that removed the client closes it, after the hub's lock is released.
  if (known) client->Close();
}

void Hub::Broadcast(const std::string& name, const nlohmann::json& data) {
  auto frame = std::make_shared<Frame>();
  frame->Name = name;
  frame->Data = data;
  frame->Wire = Encode(*frame);
  FramePtr shared = std::move(frame);
  base::ReaderLock lock(mu_);
  for (const auto& client : clients_) client->Offer(shared);
}

size_t Hub::ClientCount() const {
  base::ReaderLock lock(mu_);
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
