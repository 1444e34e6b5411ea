// Automation jobs for scripts, the command-line client and MCP agents:
// download jobs are views of download tasks and their live progress in the
// scheduler; processing jobs belong to the media processor.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/context.h"
#include "common/base/error.h"
#include "common/base/thread_annotations.h"
#include "internal/model/media_job.h"
#include "internal/service/media_processor.h"
#include "internal/service/task_service.h"

namespace quillon::service {

// The five operations the automation routes and the MCP tools use.
class MediaAutomation {
 public:
  virtual ~MediaAutomation() = default;
  virtual base::Result<std::vector<model::MediaCapability>> Capabilities(const base::ContextPtr& ctx) = 0;
  virtual base::Result<model::MediaJob> StartDownload(const model::DownloadVideoInput& in) = 0;
  virtual base::Result<model::MediaJob> StartProcess(const base::ContextPtr& ctx,
                                                     const model::ProcessMediaInput& in) = 0;
  virtual base::Result<model::MediaJob> GetJob(const std::string& job_id) = 0;
  virtual base::Result<model::MediaJob> CancelJob(const std::string& job_id) = 0;
};

// A job identifier split into its kind and the kind's own identifier.
struct ParsedJobID {
  std::string kind;  // "download" or "process"
  std::string id;
};
// Surrounding white space removed, cut at the first ":"; the kind must be
// exactly "download" or "process" and the rest not blank.
base::Result<ParsedJobID> ParseJobID(std::string_view job_id);

// The validation rules of a download start; each returns the normalised
// value or the rule's message.
base::Result<std::string> normalizeDownloadURL(std::string_view raw);
base::Result<std::string> normalizeDownloadName(std::string_view raw);
base::Result<std::string> normalizeDownloadFolder(std::string_view raw);
// "Name: value" lines in name order joined by line feeds (the task's header
// text); at most 32 headers.
base::Result<std::string> serializeAutomationHeaders(const std::map<std::string, std::string>& headers);

// The job status of a stored task status.
std::string_view JobStatusOfTask(std::string_view task_status);

class MediaAutomationService final : public MediaAutomation {
 public:
  // Either may be null; the operations that need it then fail.
  MediaAutomationService(DownloadTaskService* task_service, MediaProcessor* processor)
      : task_service_(task_service), media_processor_(processor) {}

  base::Result<std::vector<model::MediaCapability>> Capabilities(const base::ContextPtr& ctx) override;
  base::Result<model::MediaJob> StartDownload(const model::DownloadVideoInput& in) override;
  base::Result<model::MediaJob> StartProcess(const base::ContextPtr& ctx, const model::ProcessMediaInput& in) override;
  base::Result<model::MediaJob> GetJob(const std::string& job_id) override;
  base::Result<model::MediaJob> CancelJob(const std::string& job_id) override;

 private:
  base::Result<model::DownloadTask> FindTask(const std::string& task_id);
  base::Result<model::MediaJob> DownloadJobView(const std::string& task_id);
  base::Result<model::MediaJob> ViewOf(const model::DownloadTask& task);
  base::Result<model::MediaJob> CancelDownload(const std::string& task_id);

  DownloadTaskService* task_service_;
  MediaProcessor* media_processor_;
  // Makes the duplicate check, the add and the start of one download start
  // a single step: two simultaneous starts of one URL would otherwise both
  // miss each other's task (two tasks), or both start the one task.
  base::Mutex start_mu_;
};

}  // namespace quillon::service
