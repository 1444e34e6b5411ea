#include "internal/api/handler/automation_handler.h"

#include "common/httpx/bind.h"
#include "internal/api/handler/response.h"
#include "internal/pkg/apperror/apperror.h"

namespace quillon::handler {
namespace {

struct DownloadRequest {
  std::string URL;
  std::string Name;
  std::string Folder;
  std::map<std::string, std::string> Headers;
};
const httpx::BindSchema<DownloadRequest>& BindSchemaOf(const DownloadRequest*) {
  static const auto schema = httpx::BindSchema<DownloadRequest>("DownloadVideoInput")
                                 .Field("url", &DownloadRequest::URL)
                                 .Field("name", &DownloadRequest::Name)
                                 .Field("folder", &DownloadRequest::Folder)
                                 .Field("headers", &DownloadRequest::Headers);
  return schema;
}

struct ProcessRequest {
  std::string Operation;
  std::string AssetID;
  base::OrderedJson Settings;
};
const httpx::BindSchema<ProcessRequest>& BindSchemaOf(const ProcessRequest*) {
  static const auto schema = httpx::BindSchema<ProcessRequest>("ProcessMediaInput")
                                 .Field("operation", &ProcessRequest::Operation)
                                 .Field("assetId", &ProcessRequest::AssetID)
                                 .Field("settings", &ProcessRequest::Settings);
  return schema;
}

struct JobRequest {
  std::string JobID;
};
const httpx::BindSchema<JobRequest>& BindSchemaOf(const JobRequest*) {
  static const auto schema = httpx::BindSchema<JobRequest>("JobRequest").Field("jobId", &JobRequest::JobID);
  return schema;
}

// Every failure of the service answers 10005 with the error's own text.
void AnswerJob(httpx::Request& req, httpx::ResponseWriter& w, const base::Result<model::MediaJob>& job) {
  if (!job) {
    AppErrorMessage(req, w, apperror::kInvalidParams, job.error().Message(), job.error());
    return;
  }
  OK(w, model::ToJson(*job));
}

}  // namespace

void AutomationHandler::Register(httpx::RouterGroup& group) {
  httpx::RouterGroup& g = group.Group("/automation");
  g.GET("/capabilities", Route(this, &AutomationHandler::Capabilities));
  g.POST("/downloads", Route(this, &AutomationHandler::StartDownload));
  g.POST("/processes", Route(this, &AutomationHandler::StartProcess));
  g.POST("/jobs/get", Route(this, &AutomationHandler::GetJob));
  g.POST("/jobs/cancel", Route(this, &AutomationHandler::CancelJob));
}

void AutomationHandler::Capabilities(httpx::Request& req, httpx::ResponseWriter& w) {
  auto caps = automation_->Capabilities(req.Context());
  if (!caps) {
    AppErrorMessage(req, w, apperror::kInvalidParams, caps.error().Message(), caps.error());
    return;
  }
  base::OrderedJson processing = base::OrderedJson::array();
  for (const auto& c : *caps) processing.push_back(model::ToJson(c));
  base::OrderedJson data = base::OrderedJson::object();
  data["downloadOperations"] = {"http", "https", "hls", "dash"};
  data["processing"] = std::move(processing);
  data["asyncJobs"] = true;
  OK(w, std::move(data));
}

void AutomationHandler::StartDownload(httpx::Request& req, httpx::ResponseWriter& w) {
  DownloadRequest body;
  if (!BindBody(req, w, body)) return;
  model::DownloadVideoInput in{std::move(body.URL), std::move(body.Name), std::move(body.Folder),
                               std::move(body.Headers)};
  AnswerJob(req, w, automation_->StartDownload(in));
}

void AutomationHandler::StartProcess(httpx::Request& req, httpx::ResponseWriter& w) {
  ProcessRequest body;
  if (!BindBody(req, w, body)) return;
  if (!body.Settings.is_null() && !body.Settings.is_object()) {
    AppError(req, w, apperror::kInvalidParams,
             base::Error::New("json: cannot unmarshal " + std::string(base::JsonKindName(body.Settings)) +
                              " into ProcessMediaInput.settings of type object"));
    return;
  }
  model::ProcessMediaInput in;
  in.Operation = std::move(body.Operation);
  in.AssetID = std::move(body.AssetID);
  if (body.Settings.is_object()) in.Settings = base::Json(body.Settings);
  AnswerJob(req, w, automation_->StartProcess(req.Context(), in));
}

void AutomationHandler::GetJob(httpx::Request& req, httpx::ResponseWriter& w) {
  JobRequest body;
  if (!BindBody(req, w, body)) return;
  AnswerJob(req, w, automation_->GetJob(body.JobID));
}

void AutomationHandler::CancelJob(httpx::Request& req, httpx::ResponseWriter& w) {
  JobRequest body;
  if (!BindBody(req, w, body)) return;
  AnswerJob(req, w, automation_->CancelJob(body.JobID));
}

}  // namespace quillon::handler
