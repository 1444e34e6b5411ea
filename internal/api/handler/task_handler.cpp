/*
 * Serves the /tasks routes. A handler binds its JSON body if it takes one, checks the input, calls
 * the service, scheduler or repository, and answers in the envelope. A helper that returns false
 * has already written the answer, so the caller must return at once or the request would be
 * answered twice. Creating and editing store the task first and start it afterwards, so a failed
 * start does not undo the stored change.
 */
#include "internal/api/handler/task_handler.h"

#include <re2/re2.h>

#include "common/base/random.h"
#include "common/base/strings.h"
#include "common/httpx/bind.h"
#include "internal/api/handler/response.h"
#include "internal/logger/logger.h"
#include "internal/pkg/downloader/errors.h"
#include "internal/pkg/apperror/apperror.h"
#include "internal/service/automation_service.h"

namespace quillon::handler {
namespace {

constexpr size_t kMaxBatchURLs = 10000;

struct IDRequest {
  std::string ID;
};
// The pointer is never read; its type only selects the overload. The schema is a function static,
// built on the first call and shared by later ones. The other BindSchemaOf functions work the same
// way.
const httpx::BindSchema<IDRequest>& BindSchemaOf(const IDRequest*) {
  static const auto schema = httpx::BindSchema<IDRequest>("IDRequest").Field("id", &IDRequest::ID);
  return schema;
}

// An empty list is not an error: BatchStartTasks answers it as a success without calling the
// service.
struct IDsRequest {
  std::vector<std::string> IDs;
};
const httpx::BindSchema<IDsRequest>& BindSchemaOf(const IDsRequest*) {
  static const auto schema = httpx::BindSchema<IDsRequest>("IDsRequest").Field("ids", &IDsRequest::IDs);
  return schema;
}

// The delete routes' bodies, with whether the tasks' files go too (absent:
// only the tasks).
struct DeleteRequest {
  std::string ID;
  bool DeleteFiles = false;
};
const httpx::BindSchema<DeleteRequest>& BindSchemaOf(const DeleteRequest*) {
  static const auto schema = httpx::BindSchema<DeleteRequest>("DeleteRequest")
                                 .Field("id", &DeleteRequest::ID)
                                 .Field("deleteFiles", &DeleteRequest::DeleteFiles);
  return schema;
}

struct BatchDeleteRequest {
  std::vector<std::string> IDs;
  bool DeleteFiles = false;
};
const httpx::BindSchema<BatchDeleteRequest>& BindSchemaOf(const BatchDeleteRequest*) {
  static const auto schema = httpx::BindSchema<BatchDeleteRequest>("BatchDeleteRequest")
                                 .Field("ids", &BatchDeleteRequest::IDs)
                                 .Field("deleteFiles", &BatchDeleteRequest::DeleteFiles);
  return schema;
}

// A page or size below 1, the zero defaults included, is replaced in GetDownloadTasks.
struct ListRequest {
  int Page = 0;
  int PageSize = 0;
  std::string Filter;
  std::string Search;
};
const httpx::BindSchema<ListRequest>& BindSchemaOf(const ListRequest*) {
  static const auto schema = httpx::BindSchema<ListRequest>("ListRequest")
                                 .Field("page", &ListRequest::Page)
                                 .Field("pageSize", &ListRequest::PageSize)
                                 .Field("filter", &ListRequest::Filter)
                                 .Field("search", &ListRequest::Search);
  return schema;
}

// Shared by create, batch create and edit, which read different parts: create uses URL, batch
// create splits URLs into lines, and edit needs ID. In an edit an empty string means "keep the
// stored value".
struct TaskRequest {
  std::string ID;
  std::string Name;
  std::string URL;
  std::string URLs;
  std::string Folder;
  std::string Headers;
  std::string Format;
  bool DownloadNow = false;
};
const httpx::BindSchema<TaskRequest>& BindSchemaOf(const TaskRequest*) {
  static const auto schema = httpx::BindSchema<TaskRequest>("TaskRequest")
                                 .Field("id", &TaskRequest::ID)
                                 .Field("name", &TaskRequest::Name)
                                 .Field("url", &TaskRequest::URL)
                                 .Field("urls", &TaskRequest::URLs)
                                 .Field("folder", &TaskRequest::Folder)
                                 .Field("headers", &TaskRequest::Headers)
                                 .Field("format", &TaskRequest::Format)
                                 .Field("downloadNow", &TaskRequest::DownloadNow);
  return schema;
}

struct FetchTitleRequest {
  std::string URL;
};
const httpx::BindSchema<FetchTitleRequest>& BindSchemaOf(const FetchTitleRequest*) {
  // Here the binding itself demands the field. The other schemas leave an empty value to the
  // handler, which can then answer with a code of its own, such as kURLRequired.
  static const auto schema =
      httpx::BindSchema<FetchTitleRequest>("FetchTitleRequest").Field("url", &FetchTitleRequest::URL, httpx::kRequired);
  return schema;
}

// Binds an id body and rejects an empty id (10008). The start routes log
// nothing for a bind failure.
bool BindID(httpx::Request& req, httpx::ResponseWriter& w, std::string& id, bool log_bind = true) {
  IDRequest body;
  if (auto st = httpx::BindJSON(req, body); !st) {
    // The client gets the same answer either way; passing the error on is what makes AppError
    // write a log entry.
    if (log_bind) AppError(req, w, apperror::kInvalidParams, st.error());
    else AppError(req, w, apperror::kInvalidParams);
    return false;
  }
  if (body.ID.empty()) {
    AppError(req, w, apperror::kInvalidTaskID);
    return false;
  }
  // id is written on success only, so a caller must not use it after false.
  id = body.ID;
  return true;
}

// Answers the status: success, or a failure with code.
void Answer(httpx::Request& req, httpx::ResponseWriter& w, const base::Status& st, int code) {
  if (!st) {
    AppError(req, w, code, st.error());
    return;
  }
  OK(w);
}

// The id is made here, before anything is stored, so the handlers can start the task by it later.
// Format is not set: CreateTask adds it, and batch tasks go without one.
model::DownloadTask NewTask(const std::string& name, const std::string& url, const std::string& folder,
                            const std::string& headers) {
  model::DownloadTask task;
  task.ID = base::NewUUID();
  task.Name = name;
  task.URL = url;
  task.Folder = folder;
  task.Headers = headers;
  task.Status = model::TaskStatusReady;
  return task;
}

// A format chosen for a video page reaches yt-dlp's --format as one
// argument: a format id or selector ("hls-405", "137+140", "bv*[height<=720]+ba"),
// nothing else.
bool CheckFormat(const httpx::Request& req, httpx::ResponseWriter& w, const std::string& format) {
  // Compiled once, on the first call. The length range starts at 0, so an empty format passes and
  // means none was chosen.
  static const RE2 kFormat(R"(^[A-Za-z0-9_.,+/*:\-\[\]<>=!?^$ ()]{0,200}$)");
  // The pattern allows "-" anywhere, as "hls-405" needs, so a leading one is refused separately:
  // "-x" matches the pattern, but yt-dlp could read it as an option.
  if (RE2::FullMatch(format, kFormat) && !format.starts_with("-")) return true;
  AppErrorMessage(req, w, apperror::kBadRequest, "format must be a yt-dlp format id or selector");
  return false;
}

// The automation API's rules for what a task may hold: an absolute http or
// https URL without user information, a folder that stays inside the
// download folder. Checked where a task enters, so a bad row is never
// stored only to fail when it starts. An empty value is not checked here.
bool CheckTaskInput(httpx::Request& req, httpx::ResponseWriter& w, const std::vector<std::string>& urls,
                    const std::string& folder, bool batch = false) {
  // Stops at the first URL refused. An empty string is not skipped here, so callers keep it out:
  // CreateTask rejects it, BatchCreateTasks drops blank lines, and EditTask passes an empty list.
  // The normalized result serves as a check only; the task keeps the text as it was sent.
  for (const auto& url : urls) {
    if (auto ok = service::normalizeDownloadURL(url); !ok) {
      std::string message = ok.error().Message();
      // A batch names the line that was refused.
      if (batch) message += ": " + url;
      AppErrorMessage(req, w, apperror::kBadRequest, message);
      return false;
    }
  }
  if (!folder.empty()) {
    if (auto ok = service::normalizeDownloadFolder(folder); !ok) {
      AppErrorMessage(req, w, apperror::kBadRequest, ok.error().Message());
      return false;
    }
  }
  return true;
}

}  // namespace

// Reads the folder and the segment setting from cfg_ at each call. The status goes back to the
// caller, because a failed start is an error for the start route but only a side matter after
// create or edit.
base::Status TaskHandler::StartOne(const std::string& id) {
  return service_->StartDownload(id, cfg_->GetLocalDir(), cfg_->GetDeleteSegments());
}

void TaskHandler::GetDownloadTasks(httpx::Request& req, httpx::ResponseWriter& w) {
  ListRequest body;
  if (!BindBody(req, w, body)) return;
  model::DownloadTaskPagination p;
  // Values below 1 get defaults: page 0 or -3 becomes 1, and page size 0 becomes 10.
  p.Page = body.Page < 1 ? 1 : body.Page;
  p.PageSize = body.PageSize < 1 ? 10 : body.PageSize;
  p.Search = std::string(base::TrimSpace(body.Search));
  // "done" selects the successful tasks and "list" the five other statuses named below. Any other
  // filter, an empty one included, leaves Statuses empty.
  if (body.Filter == "done") {
    p.Statuses = {std::string(model::TaskStatusSuccess)};
  } else if (body.Filter == "list") {
    p.Statuses = {std::string(model::TaskStatusReady), std::string(model::TaskStatusWaiting),
                  std::string(model::TaskStatusDownloading), std::string(model::TaskStatusStopped),
                  std::string(model::TaskStatusFailed)};
  }
  auto result = service_->GetDownloadTasks(p);
  if (!result) {
    AppError(req, w, apperror::kGetTasksFailed, result.error());
    return;
  }
  // Reports the values really used, so a request with page 0 is told page 1.
  result->Page = p.Page;
  result->PageSize = p.PageSize;
  OK(w, service::ToJson(*result));
}

void TaskHandler::StartDownload(httpx::Request& req, httpx::ResponseWriter& w) {
  std::string id;
  if (!BindID(req, w, id, false)) return;
  base::Status st = StartOne(id);
  // A disabled plugin is something the user can change, so its message goes into data as "reason".
  // The code is the same as for other failed starts, which carry no data.
  if (!st && base::Is(st.error(), downloader::ErrPluginDisabled())) {
    AppErrorData(req, w, apperror::kStartTaskFailed, base::OrderedJson{{"reason", st.error().Message()}}, st.error());
    return;
  }
  Answer(req, w, st, apperror::kStartTaskFailed);
}

// Resuming is starting again: same body, same checks and same failure codes.
void TaskHandler::ResumeDownload(httpx::Request& req, httpx::ResponseWriter& w) { StartDownload(req, w); }

void TaskHandler::StopDownload(httpx::Request& req, httpx::ResponseWriter& w) {
  std::string id;
  // Stopping goes straight to the scheduler, while starting goes through the service.
  if (BindID(req, w, id)) Answer(req, w, scheduler_->StopTask(id), apperror::kStopTaskFailed);
}

// Returns an array in every case. An empty one means either no match or a failed lookup, and
// callers treat both alike.
base::OrderedJson TaskHandler::finishedBefore(const std::vector<std::string>& urls) {
  base::OrderedJson list = base::OrderedJson::array();
  auto found = repo_->FindFinishedByURLs(urls);
  if (!found) {
    // Only a hint for the user: creating goes on without it.
    logger::Warn("Failed to look up earlier downloads", {logger::Err(found.error())});
    return list;
  }
  for (const auto& t : *found) {
    list.push_back(base::OrderedJson{{"id", t.ID}, {"name", t.Name}, {"status", t.Status}, {"filePath", t.FilePath}});
  }
  return list;
}

void TaskHandler::CreateTask(httpx::Request& req, httpx::ResponseWriter& w) {
  TaskRequest body;
  if (!BindBody(req, w, body)) return;
  // Tested before CheckTaskInput, so that a missing URL gets its own code instead of a message
  // about a malformed one.
  if (body.URL.empty()) {
    AppError(req, w, apperror::kURLRequired);
    return;
  }
  if (!CheckTaskInput(req, w, {body.URL}, body.Folder)) return;
  if (!CheckFormat(req, w, body.Format)) return;
  // Looked up before the task is added and started, so the list describes only what was there
  // before this request.
  auto existing = finishedBefore({body.URL});
  model::DownloadTask task = NewTask(body.Name, body.URL, body.Folder, body.Headers);
  task.Format = body.Format;
  auto duplicated = service_->AddDownloadTask(task);
  // This tests whether adding worked at all. Whether the task was a duplicate is the value inside,
  // read as *duplicated further down.
  if (!duplicated) {
    AppError(req, w, apperror::kAddTaskFailed, duplicated.error());
    return;
  }
  if (body.DownloadNow) {
    // Adding has succeeded by now, so a failed start is only a warning in the log and the answer
    // stays a success.
    if (auto st = StartOne(task.ID); !st) {
      logger::Warn("Failed to start download after create", {logger::String("id", task.ID), logger::Err(st.error())});
    }
  }
  // Announced for a new task only; a duplicate adds nothing to count.
  if (!*duplicated) hub_->Broadcast("download-item-notifier", nlohmann::json{{"count", 1}});
  base::OrderedJson answer{{"duplicated", *duplicated}, {"id", task.ID}};
  // The key is left out when there is nothing to show, so clients must not expect an empty list.
  if (!existing.empty()) answer["existing"] = std::move(existing);
  OK(w, std::move(answer));
}

void TaskHandler::BatchCreateTasks(httpx::Request& req, httpx::ResponseWriter& w) {
  TaskRequest body;
  if (!BindBody(req, w, body)) return;
  std::vector<model::DownloadTask> tasks;
  // One URL per line, with surrounding blanks removed and blank lines dropped: two URLs with an
  // empty line between them make two tasks. All of them share the folder and headers of the body.
  for (const auto& line : base::Split(body.URLs, "\n")) {
    std::string url(base::TrimSpace(line));
    if (url.empty()) continue;
    // One batch is one write transaction that every other write waits for.
    if (tasks.size() == kMaxBatchURLs) {
      AppErrorMessage(req, w, apperror::kBadRequest, "at most 10000 URLs per batch");
      return;
    }
    tasks.push_back(NewTask("", url, body.Folder, body.Headers));
  }
  // The same list serves the input check and the lookup of earlier downloads.
  std::vector<std::string> urls;
  for (const auto& task : tasks) urls.push_back(task.URL);
  // A batch is taken whole or not at all.
  if (!CheckTaskInput(req, w, urls, body.Folder, true)) return;
  auto existing = finishedBefore(urls);
  service::DownloadTaskService::AddManyResult out;
  // A body with only blank lines stores nothing and still succeeds, with out as it was
  // constructed. Its folder has been checked all the same.
  if (!tasks.empty()) {
    if (auto st = service_->AddDownloadTasks(tasks, out); !st) {
      AppError(req, w, apperror::kAddTaskFailed, st.error());
      return;
    }
    if (body.DownloadNow) {
      // The answer is about creating: a task that fails to start stays as
      // created and can be started again.
      for (const auto& task : tasks) (void)StartOne(task.ID);
    }
    // One message carries the number of new tasks, instead of one message for each.
    if (out.created > 0) hub_->Broadcast("download-item-notifier", nlohmann::json{{"count", out.created}});
  }
  base::OrderedJson answer{{"created", out.created}, {"duplicated", out.duplicated}};
  if (!existing.empty()) answer["existing"] = std::move(existing);
  OK(w, std::move(answer));
}

void TaskHandler::EditTask(httpx::Request& req, httpx::ResponseWriter& w) {
  TaskRequest body;
  if (!BindBody(req, w, body)) return;
  if (body.ID.empty()) {
    AppError(req, w, apperror::kInvalidTaskID);
    return;
  }
  // The stored row is the base of the edit: fields that the body cannot name, or leaves empty,
  // keep their values when the row is written back.
  auto found = repo_->FindByID(body.ID);
  if (!found) {
    // An unknown id is an ordinary answer and is not logged. Any other lookup error is logged and
    // reported as an internal error.
    if (base::Is(found.error(), repository::ErrRecordNotFound())) {
      AppError(req, w, apperror::kTaskNotFound);
    } else {
      AppError(req, w, apperror::kInternalServerError, found.error());
    }
    return;
  }
  // An empty URL becomes an empty list, because CheckTaskInput would test an empty string like any
  // other URL.
  if (!CheckTaskInput(req, w, body.URL.empty() ? std::vector<std::string>{} : std::vector<std::string>{body.URL},
                      body.Folder))
    return;
  // Moves the row out, so found must not be read after this.
  model::DownloadTask task = std::move(*found);
  // Only non-empty values overwrite. With a stored name "a", sending "" keeps "a", so this route
  // cannot clear a field.
  if (!body.Name.empty()) task.Name = body.Name;
  if (!body.URL.empty()) task.URL = body.URL;
  if (!body.Folder.empty()) task.Folder = body.Folder;
  if (!body.Headers.empty()) task.Headers = body.Headers;
  // Only the local copy has changed so far, so a refused format leaves the stored task untouched.
  if (!CheckFormat(req, w, body.Format)) return;
  if (!body.Format.empty()) task.Format = body.Format;
  if (auto st = service_->EditDownloadTask(task); !st) {
    AppError(req, w, apperror::kUpdateTaskFailed, st.error());
    return;
  }
  if (body.DownloadNow) {
    // The edit is already saved; a failed start is logged and does not turn the answer into a
    // failure.
    if (auto st = StartOne(task.ID); !st) {
      logger::Warn("Failed to start download after edit", {logger::String("id", task.ID), logger::Err(st.error())});
    }
  }
  OK(w);
}

void TaskHandler::GetDownloadLog(httpx::Request& req, httpx::ResponseWriter& w) {
  std::string id;
  if (!BindID(req, w, id)) return;
  auto lines = service_->GetDownloadLog(id);
  if (!lines) {
    // Tells an unknown task from a log that could not be read. Both cases are logged, since the
    // error is passed on either way.
    bool missing = base::Is(lines.error(), downloader::ErrTaskNotFound());
    AppError(req, w, missing ? apperror::kTaskNotFound : apperror::kGetTaskLogFailed, lines.error());
    return;
  }
  // The lines go out as one string; a log without lines gives an empty string, not null.
  OK(w, base::Join(*lines, "\n"));
}

void TaskHandler::GetDownloadProgress(httpx::Request&, httpx::ResponseWriter& w) {
  base::OrderedJson list = base::OrderedJson::array();
  // Progress comes from the scheduler, not from the stored tasks, and no body is read. List and
  // total are built from this one result, so they agree.
  auto tasks = scheduler_->GetAllTasks();
  for (const auto& t : tasks) {
    list.push_back(base::OrderedJson{{"id", t.ID},
                                     {"isLive", t.IsLive},
                                     {"name", t.Name},
                                     {"percent", t.Percent},
                                     {"speed", t.Speed},
                                     {"status", t.Status},
                                     {"type", t.Type},
                                     {"url", t.URL}});
  }
  OK(w, base::OrderedJson{{"list", std::move(list)}, {"total", tasks.size()}});
}

// {"removed": [paths], "failed": [{"id", "error"}]}: a success when every
// task went, else 10031 with the same data, since the others did go.
void TaskHandler::DeleteWithFiles(httpx::Request& req, httpx::ResponseWriter& w, const std::vector<std::string>& ids) {
  // The outcome is kept per task, so some may be gone while others stay; out.failed pairs each
  // remaining id with the reason.
  auto out = service_->DeleteDownloadTasksWithFiles(ids);
  base::OrderedJson removed = base::OrderedJson::array();
  for (const auto& path : out.removed) removed.push_back(path);
  base::OrderedJson failed = base::OrderedJson::array();
  for (const auto& [id, why] : out.failed) failed.push_back(base::OrderedJson{{"id", id}, {"error", why}});
  base::OrderedJson data{{"removed", std::move(removed)}, {"failed", std::move(failed)}};
  // Decides by out.failed, which still holds its entries; the JSON array failed was moved into
  // data above.
  if (out.failed.empty()) {
    OK(w, std::move(data));
    return;
  }
  // Logged by hand because there is no base::Error to give to AppErrorData. It is one entry
  // however many tasks were kept; the single reasons are in the answer.
  logger::Error("api error", {logger::Int("code", apperror::kDeleteTaskFailed),
                              logger::String("error", "some tasks kept: their files could not all be removed")});
  WriteResponse(w, 200,
                Response{std::to_string(apperror::kDeleteTaskFailed),
                         apperror::GetMessage(apperror::kDeleteTaskFailed, RequestLanguage(req)), std::move(data)});
}

void TaskHandler::DeleteTask(httpx::Request& req, httpx::ResponseWriter& w) {
  DeleteRequest body;
  if (!BindBody(req, w, body)) return;
  if (body.ID.empty()) {
    AppError(req, w, apperror::kInvalidTaskID);
    return;
  }
  if (body.DeleteFiles) {
    // A list of one id, so the answer has the same removed and failed lists as a batch. Without
    // deleteFiles a success carries null data.
    DeleteWithFiles(req, w, {body.ID});
    return;
  }
  Answer(req, w, service_->DeleteDownloadTask(body.ID), apperror::kDeleteTaskFailed);
}

void TaskHandler::BatchDeleteTasks(httpx::Request& req, httpx::ResponseWriter& w) {
  BatchDeleteRequest body;
  if (!BindBody(req, w, body)) return;
  // An empty list is passed on here too; only the branch without files skips the service for it.
  if (body.DeleteFiles) {
    DeleteWithFiles(req, w, body.IDs);
    return;
  }
  // Nothing to delete counts as success, and the service is not called.
  Answer(req, w, body.IDs.empty() ? base::Ok() : service_->BatchDeleteDownloadTasks(body.IDs),
         apperror::kDeleteTaskFailed);
}

void TaskHandler::BatchStartTasks(httpx::Request& req, httpx::ResponseWriter& w) {
  IDsRequest body;
  if (!BindBody(req, w, body)) return;
  // One status stands for the whole list, so a failure does not say which task caused it. The
  // settings are the ones StartOne reads.
  Answer(req, w,
         body.IDs.empty() ? base::Ok()
                          : service_->BatchStartDownload(body.IDs, cfg_->GetLocalDir(), cfg_->GetDeleteSegments()),
         apperror::kStartTaskFailed);
}

void TaskHandler::FetchTitle(httpx::Request& req, httpx::ResponseWriter& w) {
  FetchTitleRequest body;
  if (!BindBody(req, w, body)) return;
  auto title = service_->FetchTitle(body.URL);
  if (!title) {
    // The client sees the catalogue message only; the cause is in the log.
    AppError(req, w, apperror::kInternalServerError, title.error());
    return;
  }
  OK(w, base::OrderedJson{{"title", *title}});
}

void TaskHandler::GetFolders(httpx::Request& req, httpx::ResponseWriter& w) {
  auto folders = service_->GetTaskFolders();
  if (!folders) {
    AppError(req, w, apperror::kGetTaskFoldersFailed, folders.error());
    return;
  }
  // Created as an array, so that no folders gives [] and not null.
  base::OrderedJson list = base::OrderedJson::array();
  for (const auto& f : *folders) list.push_back(f);
  OK(w, std::move(list));
}

void TaskHandler::Register(httpx::RouterGroup& group) {
  // Paths are relative to the group. Every route is a POST, even those that only read, such as the
  // list and the progress.
  group.POST("/tasks/list", Route(this, &TaskHandler::GetDownloadTasks));
  group.POST("/tasks/start", Route(this, &TaskHandler::StartDownload));
  group.POST("/tasks/stop", Route(this, &TaskHandler::StopDownload));
  group.POST("/tasks/resume", Route(this, &TaskHandler::ResumeDownload));
  group.POST("/tasks/create", Route(this, &TaskHandler::CreateTask));
  group.POST("/tasks/batchCreate", Route(this, &TaskHandler::BatchCreateTasks));
  group.POST("/tasks/batchDelete", Route(this, &TaskHandler::BatchDeleteTasks));
  group.POST("/tasks/batchStart", Route(this, &TaskHandler::BatchStartTasks));
  group.POST("/tasks/edit", Route(this, &TaskHandler::EditTask));
  group.POST("/tasks/logs", Route(this, &TaskHandler::GetDownloadLog));
  group.POST("/tasks/progress", Route(this, &TaskHandler::GetDownloadProgress));
  group.POST("/tasks/delete", Route(this, &TaskHandler::DeleteTask));
  group.POST("/tasks/folders", Route(this, &TaskHandler::GetFolders));
  group.POST("/tasks/fetchTitle", Route(this, &TaskHandler::FetchTitle));
}

}  // namespace quillon::handler
