#include "internal/pkg/queue/queue.h"

#include <algorithm>
#include <deque>
#include <map>

#include "common/base/thread_annotations.h"

namespace quillon::queue {

// Shared with the job threads, so it outlives the Queue object until the
// last job thread lets go of it.
struct Queue::State {
  mutable base::Mutex mu;
  base::CondVar cond;  // the dispatcher's wake-up
  int max_active GUARDED_BY(mu) = 0;
  // One entry per running job, keyed by its run number: two runs of one
  // identifier (a task resumed while its stopped run still winds down) each
  // count, and each leaves only its own entry when it returns.
  struct Run {
    std::string id;
    base::CancelFunc cancel;
    bool cancelled = false;
  };
  std::map<uint64_t, Run> active GUARDED_BY(mu);
  uint64_t next_run GUARDED_BY(mu) = 0;
  std::deque<Task> pending GUARDED_BY(mu);
  bool closed GUARDED_BY(mu) = false;
};

Queue::Queue(int max_active) : state_(std::make_shared<State>()) {
  {
    base::MutexLock lock(state_->mu);
    state_->max_active = max_active;
  }
  dispatcher_ = std::thread([this] { Dispatch(); });
}

Queue::~Queue() {
  Close();
  dispatcher_.join();
  {
    base::MutexLock lock(state_->mu);
    for (auto& [_, run] : state_->active) run.cancel();
  }
  jobs_.Wait();
}

base::Status Queue::Submit(std::string id, TaskFunc run) {
  base::MutexLock lock(state_->mu);
  if (state_->closed) return base::Fail("queue is closed");
  state_->pending.push_back(Task{std::move(id), std::move(run)});
  state_->cond.NotifyOne();
  return base::Ok();
}

CancelResult Queue::Cancel(const std::string& id) {
  base::MutexLock lock(state_->mu);
  bool cancelled_now = false;
  bool winding_down = false;
  for (auto& [_, run] : state_->active) {
    if (run.id != id) continue;
    if (!run.cancelled) {
      run.cancel();
      run.cancelled = true;
      cancelled_now = true;
    } else {
      winding_down = true;
    }
  }
  // A run queued behind one that winds down is the same task: stopping the
  // task withdraws it too, or it would start after the stop.
  auto& pending = state_->pending;
  auto it = std::remove_if(pending.begin(), pending.end(), [&](const Task& t) { return t.ID == id; });
  bool withdrawn = it != pending.end();
  pending.erase(it, pending.end());
  if (cancelled_now) return {true, true};
  if (withdrawn) return {true, false};
  if (winding_down) return {true, true};
  return {false, false};
}

void Queue::Resize(int n) {
  base::MutexLock lock(state_->mu);
  state_->max_active = n;
  state_->cond.NotifyAll();
}

void Queue::Close() {
  base::MutexLock lock(state_->mu);
  state_->closed = true;
  state_->cond.NotifyAll();
}

int Queue::Len() const {
  base::MutexLock lock(state_->mu);
  return static_cast<int>(state_->pending.size());
}

int Queue::ActiveCount() const {
  base::MutexLock lock(state_->mu);
  return static_cast<int>(state_->active.size());
}

int Queue::MaxActive() const {
  base::MutexLock lock(state_->mu);
  return state_->max_active;
}

void Queue::Dispatch() {
  State& s = *state_;
  for (;;) {
    base::MutexLock lock(s.mu);
    s.cond.Wait(lock, [&]() REQUIRES(s.mu) {
      return s.closed || (!s.pending.empty() && static_cast<int>(s.active.size()) < s.max_active);
    });
    if (s.closed) return;
    Task task = std::move(s.pending.front());
    s.pending.pop_front();
    // Derived from the background context, never from a caller's: only
    // Cancel ends it.
    auto [ctx, cancel] = base::WithCancel(base::Background());
    uint64_t run = s.next_run++;
    s.active.emplace(run, State::Run{task.ID, std::move(cancel)});
    lock.Unlock();
    auto job = [state = state_, task, ctx, run]() mutable { RunJob(std::move(state), std::move(task), std::move(ctx), run); };
    // A thread the system refuses runs its job here rather than leaving the
    // task waiting for good.
    if (!jobs_.Start(job)) job();
  }
}

void Queue::RunJob(std::shared_ptr<State> state, Task task, base::ContextPtr ctx, uint64_t run) {
  // The job reports its own outcome (see TaskFunc).
  (void)task.Run(ctx);
  // Release the job's captures before the queue can see it as finished.
  task.Run = nullptr;
  ctx.reset();
  base::MutexLock lock(state->mu);
  state->active.erase(run);
  state->cond.NotifyOne();
}

}  // namespace quillon::queue
