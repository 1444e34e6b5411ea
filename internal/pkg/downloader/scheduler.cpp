/*
 * Keeps a map of task states in step with a work queue whose jobs run on their own. Enqueue and a
 * Stop of a waiting task write the map directly; a running job reports through the bus, and the
 * subscriptions turn its events into map changes. mu_ covers the map and the stop marks, q_mu_ the
 * queue pointer, and no block here takes one while it holds the other. Shutdown takes the queue
 * away, after which each method that needs it finds a null pointer.
 */
#include "internal/pkg/downloader/scheduler.h"

#include <mutex>

#include "common/base/strings.h"
#include "internal/logger/logger.h"
#include "internal/model/download_task.h"
#include "internal/pkg/downloader/errors.h"

namespace quillon::downloader {

Scheduler::Scheduler(Downloader* downloader, int max_runner, logger::TaskManager logs)
    : engine_(downloader, &bus_), logs_(std::move(logs)), q_(std::make_unique<queue::Queue>(max_runner)) {
  SubscribeToBus();
}

Scheduler::~Scheduler() { Shutdown(); }

// fn runs with mu_ held exclusively, so it must not call a method that locks mu_. An id without an
// entry is ignored. A progress event leaves the status at "downloading" and so keeps the stop
// mark.
template <class F>
void Scheduler::UpdateEntry(const model::TaskID& id, F fn) {
  base::WriterLock lock(mu_);
  if (auto it = tasks_.find(id); it != tasks_.end()) {
    fn(it->second);
    // Only a job's end moves a task out of "downloading".
    if (it->second.Status != model::TaskStatusDownloading) stopping_.erase(id);
  }
}

void Scheduler::SubscribeToBus() {
  using model::TaskInfo;
  // fn is a plain function pointer, so the lambdas passed in cannot capture. The handler copies it
  // because it outlives this call.
  auto on_id = [this](event::Topic<model::TaskID> topic, void (*fn)(TaskInfo&)) {
    subs_.push_back(bus_.Subscribe(topic, [this, fn](const model::TaskID& id) { UpdateEntry(id, fn); }));
  };
  on_id(model::kTopicTaskStart, [](TaskInfo& t) { t.Status = model::TaskStatusDownloading; });
  on_id(model::kTopicTaskStopped, [](TaskInfo& t) { t.Status = model::TaskStatusStopped; });
  subs_.push_back(bus_.Subscribe(model::kTopicTaskProgress, [this](const model::ProgressEvent& e) {
    UpdateEntry(e.ID, [&e](TaskInfo& t) {
      t.Percent = e.Percent;
      t.Speed = e.Speed;
      t.IsLive = e.IsLive;
    });
  }));
  subs_.push_back(bus_.Subscribe(model::kTopicTaskReady, [this](const model::ProgressEvent& e) {
    UpdateEntry(e.ID, [&e](TaskInfo& t) { t.IsLive = e.IsLive; });
  }));
  subs_.push_back(bus_.Subscribe(model::kTopicTaskSuccess, [this](const model::TaskSuccessPayload& p) {
    UpdateEntry(p.ID, [](TaskInfo& t) {
      t.Status = model::TaskStatusSuccess;
      // The last progress report may have stopped short, say at 42.5.
      t.Percent = 100;
    });
  }));
  subs_.push_back(bus_.Subscribe(model::kTopicTaskFailed, [this](const model::TaskFailedPayload& p) {
    UpdateEntry(p.ID, [&p](TaskInfo& t) {
      t.Status = model::TaskStatusFailed;
      if (p.Err) t.Error = p.Err->Message();
    });
  }));
}

void Scheduler::Shutdown() {
  std::unique_ptr<queue::Queue> q;
  {
    // Only the move happens under the lock. Waiting for the jobs with it held would block Stop and
    // IsFull until the last one ended. A second call moves out null and has nothing to wait for.
    base::WriterLock lock(q_mu_);
    q = std::move(q_);
  }
  // Destroying the queue cancels the running jobs and waits for them; their
  // last events are published on the way, to subscribers still alive.
  q.reset();
}

std::string Scheduler::Enqueue(const model::DownloadParams& params) {
  {
    // The entry must exist before the job is submitted: a job that started at once would otherwise
    // publish its start to a map without it. A repeated id gets a fresh entry, so an old error or
    // percentage is gone.
    base::WriterLock lock(mu_);
    model::TaskInfo info;
    info.ID = params.ID;
    info.Type = params.Type;
    info.URL = params.URL;
    info.Name = params.Name;
    info.IsLive = params.IsLive;
    info.Status = model::TaskStatusWaiting;
    tasks_.insert_or_assign(params.ID, std::move(info));
    stopping_.erase(params.ID);
  }
  logger::Info("Task enqueued", {logger::String("id", params.ID)});
  base::Status st = base::Fail("queue is closed");
  {
    base::ReaderLock lock(q_mu_);
    if (q_) {
      // params is copied into the job, which can run after Enqueue has returned. The job reports
      // Ok even for a failed download, as the outcome travels on the bus.
      st = q_->Submit(params.ID, [this, params](const base::ContextPtr& ctx) {
        engine_.Execute(ctx, params);
        return base::Ok();
      });
    }
  }
  if (!st) {
    logger::Error("Failed to submit task to queue", {logger::Err(st.error())});
    return std::string(model::TaskStatusFailed);
  }
  return std::string(model::TaskStatusWaiting);
}

base::Result<std::map<std::string, std::string>> Scheduler::StartTask(const model::DownloadParams& params) {
  return std::map<std::string, std::string>{{"status", Enqueue(params)}};
}

base::Status Scheduler::Stop(const model::TaskID& id) {
  queue::CancelResult r;
  {
    base::ReaderLock lock(q_mu_);
    if (q_) r = q_->Cancel(id);
  }
  if (r.found && r.running) {
    {
      // The job may have ended since Cancel answered. A mark set then would stay, with no later
      // event to clear it. "waiting" counts too, because the start event may still be on its way.
      base::WriterLock lock(mu_);
      auto it = tasks_.find(id);
      // A job whose last event is out already has nothing left to stop.
      if (it != tasks_.end() &&
          (it->second.Status == model::TaskStatusDownloading || it->second.Status == model::TaskStatusWaiting)) {
        stopping_.insert(id);
      }
    }
    logger::Info("Stopping active task", {logger::String("id", id)});
    return base::Ok();
  }
  if (r.found) {
    // A withdrawn task has no job to announce its end, so Stop publishes the event itself, after
    // the entry already says "stopped".
    UpdateEntry(id, [](model::TaskInfo& t) { t.Status = model::TaskStatusStopped; });
    logger::Info("Task removed from queue", {logger::String("id", id)});
    bus_.Publish(model::kTopicTaskStopped, model::TaskID(id));
    return base::Ok();
  }
  logger::Warn("Attempted to stop non-existent or already stopped task", {logger::String("id", id)});
  return base::Fail(ErrTaskNotFound());
}

std::optional<model::TaskInfo> Scheduler::GetTask(const model::TaskID& id) const {
  base::ReaderLock lock(mu_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return std::nullopt;
  return it->second;
}

bool Scheduler::IsStopping(const model::TaskID& id) const {
  base::ReaderLock lock(mu_);
  return stopping_.count(id) > 0;
}

std::vector<model::TaskInfo> Scheduler::GetAllTasks() const {
  base::ReaderLock lock(mu_);
  std::vector<model::TaskInfo> out;
  out.reserve(tasks_.size());
  // Copies in key order, not in the order of enqueueing.
  for (const auto& [_, t] : tasks_) out.push_back(t);
  return out;
}

base::Result<std::vector<std::string>> Scheduler::GetTaskLogs(const std::string& id) const {
  if (!logs_) return base::Fail("log manager not initialized");
  auto content = logs_.Read(id);
  if (!content) {
    if (base::Is(content.error(), base::ErrNotExist())) {
      logger::Warn("Log file not found for task, returning empty logs", {logger::String("id", id)});
      return std::vector<std::string>{};
    }
    return base::Fail(content.error());
  }
  // A log ending in a line break yields a last empty string: "one\ntwo\n" becomes "one", "two",
  // "".
  return base::Split(*content, "\n");
}

bool Scheduler::IsFull() const {
  base::ReaderLock lock(q_mu_);
  // Without a queue the answer is full. A count above the limit, such as 5 active against 2, is
  // full as well.
  return !q_ || q_->ActiveCount() >= q_->MaxActive();
}

void Scheduler::SetMaxRunner(int n) {
  // Shared access is enough, since the pointer itself stays put; it also keeps Shutdown from
  // taking the queue during the call.
  base::ReaderLock lock(q_mu_);
  if (q_) q_->Resize(n);
}

}  // namespace quillon::downloader
