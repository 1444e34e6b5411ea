// The download task routes below /api/v1/tasks.
#pragma once

#include "common/httpx/request.h"
#include "common/httpx/response.h"
#include "internal/api/handler/family.h"
#include "internal/api/sse/hub.h"
#include "internal/config/config.h"
#include "internal/repository/download_task_repository.h"
#include "internal/service/task_service.h"

namespace quillon::handler {

// Serves the download task requests, with one public handler for each kind and private helpers for
// steps that can fail part way. The handlers share no state of their own beyond five pointers,
// which the constructor stores as given. The class declares no destructor and frees none of them,
// so each object passed in must outlive the handler and the routes registered on it.
class TaskHandler final : public Family {
 public:
  TaskHandler(service::DownloaderServer* scheduler, repository::DownloadTaskRepository* repo,
              service::DownloadTaskService* service, config::AppConfig* cfg, sse::Hub* hub)
      : scheduler_(scheduler), repo_(repo), service_(service), cfg_(cfg), hub_(hub) {}
  // Registers the family's routes on the /api/v1 group.
  void Register(httpx::RouterGroup& group) override;

  void GetDownloadTasks(httpx::Request& req, httpx::ResponseWriter& w);
  void StartDownload(httpx::Request& req, httpx::ResponseWriter& w);
  void ResumeDownload(httpx::Request& req, httpx::ResponseWriter& w);
  void StopDownload(httpx::Request& req, httpx::ResponseWriter& w);
  void CreateTask(httpx::Request& req, httpx::ResponseWriter& w);
  void BatchCreateTasks(httpx::Request& req, httpx::ResponseWriter& w);
  void EditTask(httpx::Request& req, httpx::ResponseWriter& w);
  void GetDownloadLog(httpx::Request& req, httpx::ResponseWriter& w);
  void GetDownloadProgress(httpx::Request& req, httpx::ResponseWriter& w);
  void DeleteTask(httpx::Request& req, httpx::ResponseWriter& w);
  void BatchDeleteTasks(httpx::Request& req, httpx::ResponseWriter& w);
  void BatchStartTasks(httpx::Request& req, httpx::ResponseWriter& w);
  void FetchTitle(httpx::Request& req, httpx::ResponseWriter& w);
  void GetFolders(httpx::Request& req, httpx::ResponseWriter& w);

 private:
  // Gets neither request nor writer, so its outcome reaches the client only if the caller turns
  // the returned Status into an answer.
  base::Status StartOne(const std::string& id);
  // {"id", "name", "status", "filePath"} of the tasks that already
  // downloaded one of urls, so the user learns of a second copy.
  base::OrderedJson finishedBefore(const std::vector<std::string>& urls);
  // Takes a list, so one id and a batch can go the same way, and writes the answer itself. A batch
  // can succeed in part: failed tasks are named while the others are already gone.
  void DeleteWithFiles(httpx::Request& req, httpx::ResponseWriter& w, const std::vector<std::string>& ids);

  service::DownloaderServer* scheduler_;
  repository::DownloadTaskRepository* repo_;
  service::DownloadTaskService* service_;
  config::AppConfig* cfg_;
  sse::Hub* hub_;
};

}  // namespace quillon::handler
