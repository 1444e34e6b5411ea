#include "internal/pkg/queue/queue.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

namespace quillon::queue {

// Shared with the job threads, so it outlives the Queue object until the
// last job thread lets go of it.
struct Queue::State {
  mutable std::mutex mu;
  std::condition_variable cond;       // the dispatcher's wake-up
  std::condition_variable jobs_done;  // the destructor waits on it
  int max_active = 0;
  // One entry per running job, keyed by its run number: two runs of one
  // identifier (a task resumed while its stopped run still winds down) each
  // count, and each leaves only its own entry when it returns.
  struct Run {
    std::string id;
    base::CancelFunc cancel;
    bool cancelled = false;
  };
  std::map<uint64_t, Run> active;
  uint64_t next_run = 0;
  std::deque<Task> pending;
  bool closed = false;
  int job_threads = 0;  // started and not yet returned
};

Queue::Queue(int max_active) : state_(std::make_shared<State>()) {
  state_->max_active = max_active;
  dispatcher_ = std::thread([this] { Dispatch(); });
}

Queue::~Queue() {
  Close();
  dispatcher_.join();
  std::unique_lock lock(state_->mu);
  for (auto& [_, run] : state_->active) run.cancel();
  state_->jobs_done.wait(lock, [&] { return state_->job_threads == 0; });
}

base::Status Queue::Submit(std::string id, TaskFunc run) {
  std::lock_guard lock(state_->mu);
  if (state_->closed) return base::Fail("queue is closed");
  state_->pending.push_back(Task{std::move(id), std::move(run)});
  state_->cond.notify_one();
  return base::Ok();
}

CancelResult Queue::Cancel(const std::string& id) {
  std::lock_guard lock(state_->mu);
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
  std::lock_guard lock(state_->mu);
  state_->max_active = n;
  state_->cond.notify_all();
}

void Queue::Close() {
  std::lock_guard lock(state_->mu);
  state_->closed = true;
  state_->cond.notify_all();
}

int Queue::Len() const {
  std::lock_guard lock(state_->mu);
  return static_cast<int>(state_->pending.size());
}

int Queue::ActiveCount() const {
  std::lock_guard lock(state_->mu);
  return static_cast<int>(state_->active.size());
}

int Queue::MaxActive() const {
  std::lock_guard lock(state_->mu);
  return state_->max_active;
}

void Queue::Dispatch() {
  State& s = *state_;
  for (;;) {
    std::unique_lock lock(s.mu);
    s.cond.wait(lock,
                [&] { return s.closed || (!s.pending.empty() && static_cast<int>(s.active.size()) < s.max_active); });
    if (s.closed) return;
    Task task = std::move(s.pending.front());
    s.pending.pop_front();
    // Derived from the background context, never from a caller's: only
    // Cancel ends it.
    auto [ctx, cancel] = base::WithCancel(base::Background());
    uint64_t run = s.next_run++;
    s.active.emplace(run, State::Run{task.ID, std::move(cancel)});
    ++s.job_threads;
    lock.unlock();
    std::thread(RunJob, state_, std::move(task), std::move(ctx), run).detach();
  }
}

void Queue::RunJob(std::shared_ptr<State> state, Task task, base::ContextPtr ctx, uint64_t run) {
  // The job reports its own outcome (see TaskFunc).
  (void)task.Run(ctx);
  // Release the job's captures before the queue can see it as finished.
  task.Run = nullptr;
  ctx.reset();
  std::lock_guard lock(state->mu);
  state->active.erase(run);
  --state->job_threads;
  state->cond.notify_one();
  state->jobs_done.notify_all();
}

}  // namespace quillon::queue
