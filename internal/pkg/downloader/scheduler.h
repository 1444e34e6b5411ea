// The scheduler: the engine's entry point for running downloads. It keeps
// the in-memory view of every task enqueued since start, queues tasks in the
// work queue, stops them, and owns the bus the task events travel on.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/base/context.h"
#include "common/base/error.h"
#include "common/base/thread_annotations.h"
#include "internal/logger/task_manager.h"
#include "internal/model/download.h"
#include "internal/model/task_event.h"
#include "internal/pkg/downloader/downloader.h"
#include "internal/pkg/event/bus.h"
#include "internal/pkg/queue/queue.h"

namespace quillon::downloader {

// Runs one queued task and announces its life on the bus.
class Engine {
 public:
  Engine(Downloader* downloader, event::Bus* bus) : downloader_(downloader), bus_(bus) {}
  void Execute(const base::ContextPtr& ctx, const model::DownloadParams& params);

 private:
  Downloader* downloader_;
  event::Bus* bus_;
};

class Scheduler {
 public:
  // NewScheduler. logs may be the missing store.
  Scheduler(Downloader* downloader, int max_runner, logger::TaskManager logs);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // "waiting", or "failed" when the queue refused the task.
  std::string Enqueue(const model::DownloadParams& params);
  // Enqueue answered as {"status": ...}; the error is always absent.
  base::Result<std::map<std::string, std::string>> StartTask(const model::DownloadParams& params);
  base::Status Stop(const model::TaskID& id);
  base::Status StopTask(const std::string& id) { return Stop(id); }

  std::optional<model::TaskInfo> GetTask(const model::TaskID& id) const;
  // A stop of the task's running job was asked for and the job has not
  // ended yet: its status still says "downloading".
  bool IsStopping(const model::TaskID& id) const;
  std::vector<model::TaskInfo> GetAllTasks() const;
  base::Result<std::vector<std::string>> GetTaskLogs(const std::string& id) const;

  // Stops taking tasks, cancels the running ones and waits for their jobs
  // to end (their final events included). Later Enqueue calls answer
  // "failed". Harmless twice; the destructor calls it.
  void Shutdown();

  bool IsFull() const;
  void SetMaxRunner(int n);
  event::Bus& Bus() { return bus_; }

 private:
  void SubscribeToBus();
  // Applies fn to the task's entry when there is one.
  template <class F>
  void UpdateEntry(const model::TaskID& id, F fn);

  event::Bus bus_;
  Engine engine_;
  logger::TaskManager logs_;
  mutable base::SharedMutex mu_;
  std::map<model::TaskID, model::TaskInfo> tasks_ GUARDED_BY(mu_);
  std::set<model::TaskID> stopping_ GUARDED_BY(mu_);
  // The scheduler's own subscriptions end before the bus does.
  std::vector<event::Subscription> subs_;
  // Last: destroyed first, so no job outlives the bus and the engine. Null
  // after Shutdown; q_mu_ guards the pointer, not the queue.
  mutable base::SharedMutex q_mu_;
  std::unique_ptr<queue::Queue> q_ GUARDED_BY(q_mu_);
};

}  // namespace quillon::downloader
