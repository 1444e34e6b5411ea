/*
 * Runs one task to its end and turns what happens on the way into bus events. A start event goes
 * out first, then the downloader's callbacks forward progress, messages and readiness as they
 * arrive, and the returned status picks the closing event: success, stopped or failed. The
 * callbacks also leave the output path and a live flag in locals of the call, shared under one
 * mutex, for the closing event to use.
 */
#include <mutex>

#include "internal/logger/logger.h"
#include "internal/pkg/downloader/scheduler.h"

namespace quillon::downloader {

void Engine::Execute(const base::ContextPtr& ctx, const model::DownloadParams& params) {
  logger::Info("Executing task", {logger::String("id", params.ID), logger::String("type", params.Type)});
  bus_->Publish(model::kTopicTaskStart, model::TaskID(params.ID));

  // Reported from the runner's reading thread, read here after the run.
  std::mutex path_mu;
  std::string path;
  bool live_seen = false;
  model::Callbacks cb;
  // The lambdas hold references to locals of this call, so they must not be invoked once Execute
  // has returned.
  cb.OnProgress = [this, &path_mu, &live_seen](const model::ProgressEvent& e) {
    if (e.IsLive) {
      std::lock_guard lock(path_mu);
      live_seen = true;
    }
    bus_->Publish(model::kTopicTaskProgress, e);
  };
  cb.OnMessage = [this](const model::MessageEvent& e) { bus_->Publish(model::kTopicTaskMessage, e); };
  cb.OnReady = [this, &path_mu, &live_seen](const model::ProgressEvent& e) {
    if (e.IsLive) {
      std::lock_guard lock(path_mu);
      live_seen = true;
    }
    bus_->Publish(model::kTopicTaskReady, e);
  };
  cb.OnDestination = [&path_mu, &path](const model::TaskID&, const std::string& p) {
    std::lock_guard lock(path_mu);
    // A later destination replaces an earlier one, so the closing event carries the last path
    // reported, or an empty one if none was.
    path = p;
  };

  base::Status st = downloader_->Download(ctx, params, cb);
  std::string file_path;
  bool live = false;
  {
    std::lock_guard lock(path_mu);
    file_path = path;
    live = live_seen;
  }
  if (st) {
    logger::Info("Task completed successfully",
                 {logger::String("id", params.ID), logger::String("filePath", file_path)});
    bus_->Publish(model::kTopicTaskSuccess, model::TaskSuccessPayload{params.ID, file_path, params.Name});
  } else if (base::Is(st.error(), base::ErrCanceled()) || base::Is(st.error(), base::ErrDeadlineExceeded())) {
    logger::Info("Task was stopped", {logger::String("id", params.ID)});
    // A stopped live recording has closed its file; any other stopped run
    // leaves only a partial, which is no output.
    if (live && !file_path.empty()) {
      bus_->Publish(model::kTopicTaskRecorded, model::TaskRecordedPayload{params.ID, file_path});
    }
    bus_->Publish(model::kTopicTaskStopped, model::TaskID(params.ID));
  } else {
    logger::Error("Task failed", {logger::String("id", params.ID), logger::Err(st.error())});
    bus_->Publish(model::kTopicTaskFailed, model::TaskFailedPayload{params.ID, st.error()});
  }
}

}  // namespace quillon::downloader
