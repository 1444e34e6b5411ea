/*
 * Runs functions on pthreads and counts the detached ones in running_, which mu_ guards together
 * with closed_. Start() counts a worker before its thread exists, the worker ends with Done(), and
 * Wait() sleeps until the count is zero. Destruction closes first, so no later Start() can raise
 * the count.
 */
#include "common/base/thread_group.h"

#include <limits.h>

#include <algorithm>
#include <memory>
#include <utility>

namespace quillon::base {

std::optional<pthread_t> StartThread(size_t stack_bytes, std::function<void()> fn) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  stack_bytes *= 4;  // sanitizers need far larger frames
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  stack_bytes *= 4;
#endif
#endif
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (stack_bytes > 0) pthread_attr_setstacksize(&attr, std::max<size_t>(stack_bytes, PTHREAD_STACK_MIN));
  // On the heap because the new thread may outlast this call; the thread deletes it, or this
  // function does if creation fails.
  auto* arg = new std::function<void()>(std::move(fn));
  pthread_t tid;
  int rc = pthread_create(
      &tid, &attr,
      [](void* p) -> void* {
        std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(p));
        (*f)();
        return nullptr;
      },
      arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete arg;
    return std::nullopt;
  }
  return tid;
}

ThreadGroup::~ThreadGroup() {
  Close();
  Wait();
}

bool ThreadGroup::Start(std::function<void()> fn) {
  {
    MutexLock lock(mu_);
    if (closed_) return false;
    ++running_;
  }
  auto started = StartThread(stack_bytes_, [this, fn = std::move(fn)]() mutable {
    {
      // Moving into a local destroys the captures at the end of this block, before Done() can let
      // Wait() return.
      auto work = std::move(fn);
      work();
    }
    Done();
  });
  if (!started) {
    Done();
    return false;
  }
  pthread_detach(*started);
  return true;
}

void ThreadGroup::Done() {
  MutexLock lock(mu_);
  --running_;
  // Notified under the lock, so a waiter cannot return and destroy the group before this call on
  // idle_ is over.
  idle_.NotifyAll();
}

void ThreadGroup::Close() {
  MutexLock lock(mu_);
  closed_ = true;
}

void ThreadGroup::Wait() {
  MutexLock lock(mu_);
  idle_.Wait(lock, [&]() REQUIRES(mu_) { return running_ == 0; });
}

int ThreadGroup::Running() const {
  MutexLock lock(mu_);
  return running_;
}

}  // namespace quillon::base
