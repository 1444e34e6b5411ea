// A cancellation context: cancel, deadline, derived contexts, waiting on done.
// A context is done when it is cancelled, its deadline passes, or its parent
// is done; Err then names why (ErrCanceled or ErrDeadlineExceeded).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "common/base/error.h"

namespace quillon::base {

class Context;
using ContextPtr = std::shared_ptr<Context>;
using CancelFunc = std::function<void()>;
using Clock = std::chrono::steady_clock;

class Context {
 public:
  virtual ~Context();

  bool IsDone() const;
  // The reason once done, nothing before.
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const { return deadline_; }

  // Blocks until done.
  void Wait() const;
  // Blocks until done or the duration passes; true when done.
  bool WaitFor(Clock::duration d) const;

  // Runs fn once when the context becomes done (at once, on this thread, when
  // it already is). fn runs on the thread that ends the context and must not
  // block. The returned handle removes it again with RemoveOnDone.
  uint64_t OnDone(std::function<void()> fn);
  void RemoveOnDone(uint64_t handle);

  // Internal: ends the context and its children with err (first call wins).
  void Finish(const Error& err);

 protected:
  Context() = default;

 private:
  friend ContextPtr Background();
  friend std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr&, Clock::time_point);
  friend std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr&);

  struct State;
  std::shared_ptr<State> state_;
  std::optional<Clock::time_point> deadline_;
};

// The root context: never done.
ContextPtr Background();
std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent);
std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent, Clock::time_point deadline);
std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent, Clock::duration timeout);

}  // namespace quillon::base
