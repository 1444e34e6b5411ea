// The life of the stored download tasks: creation with duplicate detection
// and page-title names, starts through the scheduler, stored status kept in
// step with the task events, the output file found and registered as an
// asset, the list with files, and the start-up reset of cut-off tasks.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/base/context.h"
#include "common/base/error.h"
#include "common/base/thread_annotations.h"
#include "internal/logger/task_manager.h"
#include "internal/model/download.h"
#include "internal/model/download_task.h"
#include "internal/model/task_event.h"
#include "internal/pkg/event/bus.h"
#include "internal/repository/download_task_repository.h"
#include "internal/service/asset_service.h"
#include "internal/service/output_locator.h"
#include "internal/service/page_title.h"
#include "internal/service/plugin_service.h"
#include "internal/service/task_views.h"

namespace quillon::config {
class AppConfig;
}

namespace quillon::service {

// What the service needs of the scheduler.
class DownloaderServer {
 public:
  virtual ~DownloaderServer() = default;
  virtual event::Bus& Bus() = 0;
  virtual base::Result<std::vector<std::string>> GetTaskLogs(const std::string& id) const = 0;
  virtual base::Result<std::map<std::string, std::string>> StartTask(const model::DownloadParams& params) = 0;
  virtual base::Status StopTask(const std::string& id) = 0;
  virtual std::optional<model::TaskInfo> GetTask(const std::string& id) const = 0;
  virtual std::vector<model::TaskInfo> GetAllTasks() const = 0;
  // Whether a stop of the task's running job is under way.
  virtual bool IsStopping(const std::string&) const { return false; }
};

// DownloaderServer over any scheduler with those members.
template <class S>
class DownloaderServerOf final : public DownloaderServer {
 public:
  explicit DownloaderServerOf(S* s) : s_(s) {}
  event::Bus& Bus() override { return s_->Bus(); }
  base::Result<std::vector<std::string>> GetTaskLogs(const std::string& id) const override {
    return s_->GetTaskLogs(id);
  }
  base::Result<std::map<std::string, std::string>> StartTask(const model::DownloadParams& p) override {
    return s_->StartTask(p);
  }
  base::Status StopTask(const std::string& id) override { return s_->StopTask(id); }
  std::optional<model::TaskInfo> GetTask(const std::string& id) const override { return s_->GetTask(id); }
  std::vector<model::TaskInfo> GetAllTasks() const override { return s_->GetAllTasks(); }
  bool IsStopping(const std::string& id) const override { return s_->IsStopping(id); }

 private:
  S* s_;
};

// Header text ("Name: value" lines) to the downloader's header list; blank,
// malformed, "range" and "if-range" lines are left out.
std::vector<std::string> ParseHeaders(const std::string& text);

class DownloadTaskService {
 public:
  DownloadTaskService(repository::DownloadTaskRepository* repo, DownloaderServer* downloader,
                      PluginService* plugin_service, config::AppConfig* cfg);
  // Cancels the running title fillers and waits for them.
  ~DownloadTaskService();
  DownloadTaskService(const DownloadTaskService&) = delete;
  DownloadTaskService& operator=(const DownloadTaskService&) = delete;
  void SetAssetService(AssetService* asset_service) { asset_service_ = asset_service; }
  // Where ResetInterruptedTasks notes why a task failed; without it the
  // reset only changes the status.
  void SetTaskLogs(logger::TaskManager logs) { task_logs_ = std::move(logs); }

  // duplicated: an active task with the URL exists; task takes its id and
  // name.
  base::Result<bool> AddDownloadTask(model::DownloadTask& task);
  struct AddManyResult {
    int duplicated = 0;
    int created = 0;
  };
  base::Status AddDownloadTasks(std::vector<model::DownloadTask>& tasks, AddManyResult& out);

  base::Status StartDownload(const std::string& task_id, const std::string& local_dir = "",
                             bool delete_segments = false);
  base::Status BatchStartDownload(const std::vector<std::string>& ids, const std::string& local_dir = "",
                                  bool delete_segments = false);
  base::Status StopDownload(const std::string& id) { return downloader_->StopTask(id); }
  // Fails with model::ErrDownloadName for a name that is no plain file name.
  base::Status EditDownloadTask(const model::DownloadTask& task);
  base::Status DeleteDownloadTask(const std::string& id) { return repo_->Delete(id); }
  base::Status BatchDeleteDownloadTasks(const std::vector<std::string>& ids) { return repo_->DeleteMany(ids); }
  // What deleting tasks with their files did. A task named in failed is
  // kept, with whatever of its files could not be removed.
  struct DeletedFiles {
    std::vector<std::string> removed;
    std::vector<std::pair<std::string, std::string>> failed;  // task id, why
  };
  // Deletes each task together with its output file and the leftovers of
  // its download (aria2 control files, partial files and fragments). A
  // running task is stopped first. Only regular files inside the task's
  // download folder are removed: a symbolic link is never followed, a
  // directory never removed. A missing file is no failure; one task's
  // failure does not stop the others. Unknown ids are ignored.
  DeletedFiles DeleteDownloadTasksWithFiles(const std::vector<std::string>& ids);
  base::Result<DownloadTaskResult> GetDownloadTasks(const model::DownloadTaskPagination& p);
  base::Result<std::vector<std::string>> GetDownloadLog(const std::string& id);
  base::Result<std::vector<std::string>> GetTaskFolders() { return repo_->FindDistinctFolders(); }
  base::Result<std::string> FetchTitle(const std::string& url);
  base::Status ResetInterruptedTasks();
  std::optional<model::TaskInfo> runtimeTask(const std::string& task_id) const { return downloader_->GetTask(task_id); }
  // The live (not archived) task with that id; repository::ErrRecordNotFound
  // when unknown.
  base::Result<model::DownloadTask> GetDownloadTask(const std::string& id) { return repo_->FindByID(id); }
  AssetService* assetService() const { return asset_service_; }
  config::AppConfig* config() const { return cfg_; }

  // The output file of a task, or empty; pattern receives the glob used.
  // folders, when given, answers the output pattern instead of a glob of
  // the whole folder per task.
  // Only files changed at or after since count (none older than the run
  // or the task: the user's files of the same name are not its output).
  std::string ResolveOutputPath(const model::DownloadTask& task, bool infer_from_logs, std::string* pattern = nullptr,
                                FolderIndex* folders = nullptr, const model::Timestamp& since = {});

  void onTaskSuccess(const model::TaskSuccessPayload& p);
  void onTaskFailed(const std::string& id);
  void onTaskStart(const std::string& id);
  void onTaskStop(const std::string& id);
  void onTaskRecorded(const model::TaskRecordedPayload& p);

 private:
  std::string UniqueName(std::string name, const std::string& own_id);
  // Takes the id and name of an active task with the same URL, if any.
  bool AdoptActive(model::DownloadTask& task);
  // The trimmed name, "untitled-…" when empty, made unique; true when it
  // was empty.
  bool AssignName(model::DownloadTask& task);
  void StartTitleFiller(const std::string& id, const std::string& url);
  // The title for an unnamed task: a video page's from yt-dlp's extractor,
  // any other page's from its HTML; empty when there is none.
  std::string FillerTitle(const std::string& url);
  // Waits, within the extractor's bound, until no title filler is naming
  // the task: a page download started at once takes the name it finds.
  void WaitForTitle(const std::string& id);
  // A filler thread's loop, and one task's naming.
  void fillTitles();
  void fillTitle(const std::string& id, const std::string& url);
  void RegisterAsset(const std::string& id, const std::string& path);
  std::string OutputDir(const model::DownloadTask& task) const;
  // Where the next run writes and under which name: its partial's folder
  // when one is left elsewhere, else the task's folder, and a free name
  // when a file of the user's has the task's. Stores what changed.
  base::Status PrepareRun(model::DownloadTask& task, std::string& run_dir);
  // Takes the partial download of a stopped task along to the edited name
  // and folder; edited.RunDir follows it.
  base::Status MovePartial(const model::DownloadTask& stored, model::DownloadTask& edited);
  // Stops the task's run, if any, and waits for it to end.
  base::Status StopAndWait(const std::string& id);
  // Waits, within a bound, until the scheduler has the task neither
  // waiting nor downloading.
  base::Status WaitUntilEnded(const std::string& id);
  base::Status DeleteWithFiles(const std::string& id, std::vector<std::string>& removed);

  repository::DownloadTaskRepository* repo_;
  DownloaderServer* downloader_;
  PluginService* plugin_service_;
  AssetService* asset_service_ = nullptr;
  std::optional<logger::TaskManager> task_logs_;
  config::AppConfig* cfg_;
  // Held from the look-up of an active task with the URL and of the name to
  // the write, so creates (and title fills) that arrive together see each
  // other.
  base::Mutex create_mu_;
  // Title fillers: a few threads that take the queued tasks in the order
  // they were added, and what ends them. A batch of thousands of untitled
  // tasks waits here instead of starting a thread each.
  static constexpr size_t kTitleFillers = 8;
  base::ContextPtr fillers_ctx_;
  base::CancelFunc cancel_fillers_;
  base::Mutex fillers_mu_;
  base::CondVar fillers_wake_;
  std::deque<std::pair<std::string, std::string>> titles_to_fill_ GUARDED_BY(fillers_mu_);  // id, URL
  std::vector<std::thread> fillers_ GUARDED_BY(fillers_mu_);
  size_t idle_fillers_ GUARDED_BY(fillers_mu_) = 0;
  bool fillers_closed_ GUARDED_BY(fillers_mu_) = false;
  // The tasks queued for a title or being named, and the signal that one
  // was done.
  std::set<std::string> naming_ GUARDED_BY(fillers_mu_);
  base::CondVar titles_done_;
  // When each task's latest run was handed to the scheduler.
  base::Mutex runs_mu_;
  std::map<std::string, model::Timestamp> run_started_ GUARDED_BY(runs_mu_);
  // Download folders as the task list last read them.
  FolderListings listings_;
  // The output searches of the list already logged.
  OutputSearchLog search_log_;
  // Ended first thing in the destructor: no event reaches a service being
  // torn down.
  std::vector<event::Subscription> subs_;
};

}  // namespace quillon::service
