// Threads with a chosen stack size, and a counted group of detached ones
// whose owner waits for them all before it goes.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <optional>

#include "common/base/thread_annotations.h"

namespace quillon::base {

// Starts fn on a joinable thread with stack_bytes of stack (0: the system's
// default; sanitizer builds get four times as much). Empty when the system
// refused the thread.
std::optional<pthread_t> StartThread(size_t stack_bytes, std::function<void()> fn);

// Detached workers counted from start to return. Whatever a worker's
// function holds is released before the count drops, so Wait() returning
// means nothing of theirs is left running.
class ThreadGroup {
 public:
  explicit ThreadGroup(size_t stack_bytes = 0) : stack_bytes_(stack_bytes) {}
  // Closes the group and waits for its threads.
  ~ThreadGroup();
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  // Runs fn on a thread of its own; false when the group is closed or the
  // system refused the thread (fn is then dropped unrun).
  bool Start(std::function<void()> fn) EXCLUDES(mu_);
  // Refuses new threads from now on.
  void Close() EXCLUDES(mu_);
  // Waits until every started thread has returned.
  void Wait() EXCLUDES(mu_);
  int Running() const EXCLUDES(mu_);

 private:
  void Done() EXCLUDES(mu_);

  const size_t stack_bytes_;
  mutable Mutex mu_;
  CondVar idle_;
  int running_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace quillon::base
