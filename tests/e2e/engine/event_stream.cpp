/*
 * A background thread keeps one streaming request open and turns its bytes into events, while
 * tests wait on their own thread. The response head sets connected_, body pieces go through Feed
 * into events_, and both wake waiters through changed_. mu_ guards all state the two sides share.
 */
#include "tests/e2e/engine/event_stream.h"

#include "common/base/strings.h"
#include "common/httpx/client.h"

namespace quillon::e2e {

EventStream::EventStream(const std::string& base_url) {
  // Set before the thread starts, since the thread reads ctx_.
  std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
  reader_ = std::thread([this, url = base_url + "/api/v1/events"] {
    httpx::ClientOptions o;
    o.use_environment_proxy = false;
    httpx::Client client(o);
    httpx::ClientRequest req;
    req.url = url;
    req.ctx = ctx_;
    (void)client.Stream(
        req,
        [this](const httpx::ClientResponse& head) {
          std::lock_guard lock(mu_);
          connected_ = head.status == 200;
          changed_.notify_all();
          return base::Ok();
        },
        [this](std::string_view piece) {
          Feed(piece);
          return base::Ok();
        });
  });
}

EventStream::~EventStream() {
  // Cancelling comes first: join would otherwise wait for as long as the server holds the stream
  // open.
  cancel_();
  reader_.join();
}

void EventStream::Feed(std::string_view bytes) {
  std::lock_guard lock(mu_);
  pending_.append(bytes);
  // Pieces can break anywhere: "event: a\nda" leaves everything pending, and "ta: 1\n\n" then
  // completes one event.
  for (size_t end; (end = pending_.find("\n\n")) != std::string::npos;) {
    std::string block = pending_.substr(0, end);
    pending_.erase(0, end + 2);
    SSEEvent ev;
    std::string data;
    for (const std::string& line : base::Split(block, "\n")) {
      if (line.starts_with("event:")) ev.name = std::string(base::TrimSpace(line.substr(6)));
      if (line.starts_with("data:")) data += std::string(base::TrimSpace(line.substr(5)));
    }
    if (ev.name.empty() && data.empty()) continue;  // a comment or keep-alive
    auto parsed = base::ParseJson(data);
    ev.data = parsed ? *parsed : base::Json();
    events_.push_back(std::move(ev));
  }
  changed_.notify_all();
}

bool EventStream::WaitConnected(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // A status other than 200 leaves the flag false, so the wait runs to its timeout.
  return changed_.wait_for(lock, timeout, [&] { return connected_; });
}

std::optional<SSEEvent> EventStream::WaitFor(const std::function<bool(const SSEEvent&)>& pred,
                                             std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  std::optional<SSEEvent> found;
  // Each check scans from the oldest event, so one that arrived before the call still counts. pred
  // runs with mu_ held and must not call Events().
  changed_.wait_for(lock, timeout, [&] {
    for (const auto& e : events_) {
      if (pred(e)) {
        found = e;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::vector<SSEEvent> EventStream::Events() const {
  std::lock_guard lock(mu_);
  return events_;
}

}  // namespace quillon::e2e
