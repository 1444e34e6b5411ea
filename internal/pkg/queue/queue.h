// A first-in-first-out work queue with a bounded number of running jobs.
// One dispatcher thread starts pending jobs, oldest first, while fewer than
// the limit run; each job runs on its own thread with a context that only
// Cancel ends.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/base/context.h"
#include "common/base/error.h"
#include "common/base/thread_group.h"

namespace quillon::queue {

// The queue ignores the returned status; reporting is the job's own business.
using TaskFunc = std::function<base::Status(const base::ContextPtr&)>;

struct Task {
  std::string ID;
  TaskFunc Run;
};

struct CancelResult {
  bool found = false;
  bool running = false;
};

class Queue {
 public:
  // Starts the dispatcher thread at once.
  explicit Queue(int max_active);
  // Closes the queue, cancels the jobs still running and waits for them to
  // return, so no job thread outlives the queue.
  ~Queue();
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Fails with "queue is closed" once Close was called.
  base::Status Submit(std::string id, TaskFunc run);
  // A running job: its context is cancelled, but it keeps counting against
  // the limit until its function returns. A pending job: withdrawn unrun.
  // Every job under the identifier is reached: the runs still going are
  // cancelled and the pending ones withdrawn. running: a run was cancelled
  // now, or only runs already cancelled and still winding down are left.
  CancelResult Cancel(const std::string& id);
  // Jobs already running are never cancelled by a smaller limit.
  void Resize(int n);
  // Pending jobs stay unstarted; running jobs finish normally.
  void Close();

  int Len() const;
  int ActiveCount() const;
  int MaxActive() const;

 private:
  struct State;
  void Dispatch();
  static void RunJob(std::shared_ptr<State> state, Task task, base::ContextPtr ctx, uint64_t run);

  std::shared_ptr<State> state_;
  // One thread per running job; the destructor waits for them all.
  base::ThreadGroup jobs_;
  std::thread dispatcher_;
};

}  // namespace quillon::queue
