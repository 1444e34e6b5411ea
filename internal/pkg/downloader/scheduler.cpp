#include "internal/pkg/downloader/scheduler.h"

#include <any>
#include <mutex>

#include "common/base/strings.h"
#include "internal/logger/logger.h"
#include "internal/pkg/downloader/errors.h"

namespace quillon::downloader {

Scheduler::Scheduler(Downloader* downloader, int max_runner, logger::TaskManager logs)
    : engine_(downloader, &bus_), logs_(std::move(logs)), q_(std::make_unique<queue::Queue>(max_runner)) {
  subscribe();
}

Scheduler::~Scheduler() { q_.reset(); }

template <class F>
void Scheduler::update(const model::TaskID& id, F fn) {
  std::unique_lock lock(mu_);
  if (auto it = tasks_.find(id); it != tasks_.end()) fn(it->second);
}

void Scheduler::subscribe() {
  using model::TaskInfo;
  auto on_id = [this](std::string_view topic, void (*fn)(TaskInfo&)) {
    bus_.Subscribe(std::string(topic), [this, fn](const std::any& payload) {
      if (const auto* id = std::any_cast<model::TaskID>(&payload)) update(*id, fn);
    });
  };
  on_id(model::kTopicTaskStart, [](TaskInfo& t) { t.Status = "downloading"; });
  on_id(model::kTopicTaskStopped, [](TaskInfo& t) { t.Status = "stopped"; });
  bus_.Subscribe(std::string(model::kTopicTaskProgress), [this](const std::any& payload) {
    const auto* e = std::any_cast<model::ProgressEvent>(&payload);
    if (!e) return;
    update(e->ID, [e](TaskInfo& t) {
      t.Percent = e->Percent;
      t.Speed = e->Speed;
      t.IsLive = e->IsLive;
    });
  });
  bus_.Subscribe(std::string(model::kTopicTaskReady), [this](const std::any& payload) {
    const auto* e = std::any_cast<model::ProgressEvent>(&payload);
    if (e) update(e->ID, [e](TaskInfo& t) { t.IsLive = e->IsLive; });
  });
  bus_.Subscribe(std::string(model::kTopicTaskSuccess), [this](const std::any& payload) {
    const auto* p = std::any_cast<model::TaskSuccessPayload>(&payload);
    if (!p) return;
    update(p->ID, [](TaskInfo& t) {
      t.Status = "success";
      t.Percent = 100;
    });
  });
  bus_.Subscribe(std::string(model::kTopicTaskFailed), [this](const std::any& payload) {
    const auto* p = std::any_cast<model::TaskFailedPayload>(&payload);
    if (!p) return;
    update(p->ID, [p](TaskInfo& t) {
      t.Status = "failed";
      if (p->Err) t.Error = p->Err->Message();
    });
  });
}

std::string Scheduler::Enqueue(const model::DownloadParams& params) {
  {
    std::unique_lock lock(mu_);
    model::TaskInfo info;
    info.ID = params.ID;
    info.Type = params.Type;
    info.URL = params.URL;
    info.Name = params.Name;
    info.IsLive = params.IsLive;
    info.Status = "waiting";
    tasks_.insert_or_assign(params.ID, std::move(info));
  }
  logger::Info("Task enqueued", {logger::String("id", params.ID)});
  auto st = q_->Submit(params.ID, [this, params](const base::ContextPtr& ctx) {
    engine_.Execute(ctx, params);
    return base::Ok();
  });
  if (!st) {
    logger::Error("Failed to submit task to queue", {logger::Err(st.error())});
    return "failed";
  }
  return "waiting";
}

base::Result<std::map<std::string, std::string>> Scheduler::StartTask(const model::DownloadParams& params) {
  return std::map<std::string, std::string>{{"status", Enqueue(params)}};
}

base::Status Scheduler::Stop(const model::TaskID& id) {
  queue::CancelResult r = q_->Cancel(id);
  if (r.found && r.running) {
    logger::Info("Stopping active task", {logger::String("id", id)});
    return base::Ok();
  }
  if (r.found) {
    update(id, [](model::TaskInfo& t) { t.Status = "stopped"; });
    logger::Info("Task removed from queue", {logger::String("id", id)});
    bus_.Publish(std::string(model::kTopicTaskStopped), model::TaskID(id));
    return base::Ok();
  }
  logger::Warn("Attempted to stop non-existent or already stopped task", {logger::String("id", id)});
  return base::Fail(ErrTaskNotFound());
}

std::optional<model::TaskInfo> Scheduler::GetTask(const model::TaskID& id) const {
  std::shared_lock lock(mu_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return std::nullopt;
  return it->second;
}

std::vector<model::TaskInfo> Scheduler::GetAllTasks() const {
  std::shared_lock lock(mu_);
  std::vector<model::TaskInfo> out;
  out.reserve(tasks_.size());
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
  return base::Split(*content, "\n");
}

bool Scheduler::IsFull() const { return q_->ActiveCount() >= q_->MaxActive(); }

void Scheduler::SetMaxRunner(int n) { q_->Resize(n); }

}  // namespace quillon::downloader
