// The HTTP server's task-event subscribers: database updates, task log
// lines and live stream events.
#include "internal/api/server/server.h"
#include "internal/api/sse/hub.h"
#include "internal/logger/logger.h"
#include "internal/model/task_event.h"
#include "internal/pkg/downloader/parser/clean.h"
#include "internal/pkg/event/bus.h"
#include "internal/repository/download_task_repository.h"

namespace quillon::server {
namespace {

logger::Field Id(const std::string& id) { return logger::String("id", id); }

}  // namespace

void Server::UpdateLiveFlag(const model::ProgressEvent& e) {
  if (!task_repo_) return;
  auto task = task_repo_->FindByID(e.ID);
  if (!task || task->IsLive == e.IsLive) return;
  // A task deleted since the look-up has no flag left to keep.
  if (auto st = task_repo_->UpdateIsLive(e.ID, e.IsLive);
      !st && !base::Is(st.error(), repository::ErrRecordNotFound())) {
    logger::Warn("Failed to update is_live", {Id(e.ID), logger::Err(st.error())});
  }
}

void Server::SetStatus(const std::string& id, std::string_view status, std::string_view failure,
                       std::optional<std::string_view> error) {
  if (!task_repo_) return;
  auto st = error ? task_repo_->UpdateStatusAndError(id, status, *error) : task_repo_->UpdateStatus(id, status);
  if (!st) logger::Error(failure, {Id(id), logger::Err(st.error())});
}

void Server::AppendLog(const std::string& id, std::string_view line, std::string_view failure) {
  if (auto st = task_logs_.Append(id, line); !st) logger::Warn(failure, {Id(id), logger::Err(st.error())});
}

void Server::setupEventSubscribers() {
  if (!bus_) return;
  auto on = [this](auto topic, auto fn) { subs_.push_back(bus_->Subscribe(topic, std::move(fn))); };
  on(model::kTopicTaskProgress, [this](const model::ProgressEvent& e) { UpdateLiveFlag(e); });
  on(model::kTopicTaskReady, [this](const model::ProgressEvent& e) {
    UpdateLiveFlag(e);
    hub_->Broadcast("download-ready", {{"id", e.ID}, {"isLive", e.IsLive}});
  });
  on(model::kTopicTaskStart, [this](const model::TaskID& id) {
    // A new run has no failure yet: the reason of an earlier one goes.
    SetStatus(id, model::TaskStatusDownloading, "Failed to update task status to downloading in db", "");
    if (auto st = task_logs_.Reset(id); !st) {
      logger::Warn("Failed to reset task log", {Id(id), logger::Err(st.error())});
    } else {
      AppendLog(id, "Task started", "Failed to append start log");
    }
    hub_->Broadcast("download-start", {{"id", id}});
  });
  on(model::kTopicTaskSuccess, [this](const model::TaskSuccessPayload& p) {
    AppendLog(p.ID, "Task completed successfully", "Failed to append success log");
    hub_->Broadcast("download-success", {{"id", p.ID}});
  });
  on(model::kTopicTaskFailed, [this](const model::TaskFailedPayload& p) {
    std::string text = p.Err ? p.Err->Message() : "Unknown error";
    SetStatus(p.ID, model::TaskStatusFailed, "Failed to update task status in db", text);
    AppendLog(p.ID, "Task failed: " + text, "Failed to append failure log");
    hub_->Broadcast("download-failed", {{"error", text}, {"id", p.ID}});
  });
  on(model::kTopicTaskMessage, [this](const model::MessageEvent& e) {
    // Downloaders colour their console lines; the log is read as text.
    const std::string line = parser::StripANSI(e.Message);
    AppendLog(e.ID, line, "Failed to append task log message");
    logger::Infof("[task %s] %s", e.ID, line);
  });
  on(model::kTopicTaskStopped, [this](const model::TaskID& id) {
    SetStatus(id, model::TaskStatusStopped, "Failed to update task status to stopped in db");
    AppendLog(id, "Task stopped", "Failed to append stop log");
    hub_->Broadcast("download-stop", {{"id", id}});
  });
}

}  // namespace quillon::server
