#include "common/base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace quillon::base {

struct Context::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::optional<Error> err;
  uint64_t next_handle = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
};

namespace {

// One process-wide thread fires every deadline, like a runtime timer heap.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* timer = new DeadlineTimer();  // lives for the process
    return *timer;
  }

  uint64_t Add(Clock::time_point when, std::weak_ptr<Context> ctx) {
    std::lock_guard lock(mu_);
    uint64_t id = next_id_++;
    entries_.emplace(Key{when, id}, std::move(ctx));
    if (!thread_started_) {
      thread_started_ = true;
      std::thread([this] { Loop(); }).detach();
    }
    cv_.notify_one();
    return id;
  }

  void Remove(Clock::time_point when, uint64_t id) {
    std::lock_guard lock(mu_);
    entries_.erase(Key{when, id});
  }

 private:
  using Key = std::pair<Clock::time_point, uint64_t>;

  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = entries_.begin();
      // Copied: the entry may be erased while this thread waits.
      const Clock::time_point when = first->first.first;
      if (Clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      std::weak_ptr<Context> weak = first->second;
      entries_.erase(first);
      lock.unlock();
      if (auto ctx = weak.lock()) ctx->Finish(ErrDeadlineExceeded());
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::weak_ptr<Context>> entries_;
  uint64_t next_id_ = 1;
  bool thread_started_ = false;
};

class BackgroundContext final : public Context {};

class CancelContext final : public Context {
 public:
  ~CancelContext() override {
    if (parent_) parent_->RemoveOnDone(parent_handle_);
    if (timer_id_) DeadlineTimer::Get().Remove(*Deadline(), timer_id_);
  }
  ContextPtr parent_;
  uint64_t parent_handle_ = 0;
  uint64_t timer_id_ = 0;
};

}  // namespace

Context::~Context() = default;

bool Context::IsDone() const {
  std::lock_guard lock(state_->mu);
  return state_->err.has_value();
}

std::optional<Error> Context::Err() const {
  std::lock_guard lock(state_->mu);
  return state_->err;
}

void Context::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->err.has_value(); });
}

bool Context::WaitFor(Clock::duration d) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, d, [&] { return state_->err.has_value(); });
}

uint64_t Context::OnDone(std::function<void()> fn) {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->err) {
      uint64_t handle = state_->next_handle++;
      state_->callbacks.emplace(handle, std::move(fn));
      return handle;
    }
  }
  fn();
  return 0;
}

void Context::RemoveOnDone(uint64_t handle) {
  if (handle == 0) return;
  std::lock_guard lock(state_->mu);
  state_->callbacks.erase(handle);
}

void Context::Finish(const Error& err) {
  std::map<uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard lock(state_->mu);
    if (state_->err) return;
    state_->err = err;
    callbacks.swap(state_->callbacks);
  }
  state_->cv.notify_all();
  for (auto& [handle, fn] : callbacks) fn();
}

ContextPtr Background() {
  static ContextPtr root = [] {
    auto ctx = std::make_shared<BackgroundContext>();
    ctx->state_ = std::make_shared<Context::State>();
    return ctx;
  }();
  return root;
}

std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent, Clock::time_point deadline) {
  auto ctx = std::make_shared<CancelContext>();
  ctx->state_ = std::make_shared<Context::State>();
  ContextPtr base_parent = parent ? parent : Background();
  auto parent_deadline = base_parent->Deadline();
  ctx->deadline_ = parent_deadline && *parent_deadline < deadline ? *parent_deadline : deadline;
  std::weak_ptr<Context> weak = ctx;
  ctx->parent_ = base_parent;
  ctx->parent_handle_ = base_parent->OnDone([weak, base_parent_ptr = base_parent.get()] {
    if (auto child = weak.lock()) {
      if (auto err = base_parent_ptr->Err()) child->Finish(*err);
    }
  });
  if (Clock::now() >= *ctx->deadline_) {
    ctx->Finish(ErrDeadlineExceeded());
  } else if (!ctx->IsDone()) {
    ctx->timer_id_ = DeadlineTimer::Get().Add(*ctx->deadline_, weak);
  }
  CancelFunc cancel = [weak] {
    if (auto c = weak.lock()) c->Finish(ErrCanceled());
  };
  return {ctx, cancel};
}

std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent) {
  auto ctx = std::make_shared<CancelContext>();
  ctx->state_ = std::make_shared<Context::State>();
  ContextPtr base_parent = parent ? parent : Background();
  ctx->deadline_ = base_parent->Deadline();
  std::weak_ptr<Context> weak = ctx;
  ctx->parent_ = base_parent;
  ctx->parent_handle_ = base_parent->OnDone([weak, base_parent_ptr = base_parent.get()] {
    if (auto child = weak.lock()) {
      if (auto err = base_parent_ptr->Err()) child->Finish(*err);
    }
  });
  CancelFunc cancel = [weak] {
    if (auto c = weak.lock()) c->Finish(ErrCanceled());
  };
  return {ctx, cancel};
}

std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

}  // namespace quillon::base
