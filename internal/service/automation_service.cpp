/*
 * Presents download tasks and media processing runs as jobs that can be started, read and
 * cancelled by one text identifier. GetJob and CancelJob split that identifier with ParseJobID and
 * go on either to the media processor or to the stored download task. StartDownload normalises its
 * input before anything is stored, then adds and starts the task under a lock. The download
 * operations answer through ViewOf, which joins the stored task with the scheduler's live state
 * and, for a finished download, finds or registers its asset. Failures, including a missing
 * collaborator, come back as error results.
 */
#include "internal/service/automation_service.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "common/base/path.h"
#include "common/base/random.h"
#include "common/base/strings.h"
#include "common/netx/url.h"
#include "internal/config/config.h"
#include "internal/model/download_name.h"

namespace quillon::service {
namespace {

namespace fs = std::filesystem;

// Compared with ">" against the number of map entries, so exactly 32 headers pass and 33 are
// refused.
constexpr size_t kMaxDownloadHeaders = 32;

bool HasLineBreakOrNul(std::string_view s) {
  // The length 3 is needed: a string_view made from the literal alone would end at the NUL and
  // search for just the two line break characters.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool IsRegularFile(const std::string& path) {
  if (path.empty()) return false;
  std::error_code ec;
  // The error_code overload does not throw, so a path that cannot be examined reads as false, like
  // a missing file or a folder.
  return fs::is_regular_file(path, ec);
}

}  // namespace

base::Result<ParsedJobID> ParseJobID(std::string_view job_id) {
  std::string_view s = base::TrimSpace(job_id);
  size_t colon = s.find(':');
  if (colon != std::string_view::npos) {
    std::string_view kind = s.substr(0, colon);
    std::string_view id = s.substr(colon + 1);
    // The identifier is trimmed just for the blank test and returned as it stands, so "process: x"
    // yields " x". The kind is compared exactly, so "Download:abc" is refused.
    if ((kind == model::kMediaJobKindDownload || kind == model::kMediaJobKindProcess) && !base::TrimSpace(id).empty()) {
      return ParsedJobID{std::string(kind), std::string(id)};
    }
  }
  return base::Fail("jobId must use the download:<id> or process:<id> format");
}

base::Result<std::string> normalizeDownloadURL(std::string_view raw) {
  auto u = netx::URL::ParseRequestURI(base::TrimSpace(raw));
  // A bare path such as "/video.mp4" has no host and is refused here, before its scheme is looked
  // at.
  if (!u || u->host.empty()) return base::Fail("a valid absolute download URL is required");
  std::string scheme = base::ToLower(u->scheme);
  if (scheme != "http" && scheme != "https") return base::Fail("download URL must use http or https");
  // A user name is enough to refuse the URL; it need not have a password.
  if (u->user) return base::Fail("download URL must not contain user information");
  return u->String();
}

base::Result<std::string> normalizeDownloadName(std::string_view raw) { return model::NormalizeDownloadName(raw); }

base::Result<std::string> normalizeDownloadFolder(std::string_view raw) {
  std::string_view folder = base::TrimSpace(raw);
  // Blank and "." mean the download directory itself and give an empty string. "a/.." is not
  // caught here and comes out of CleanPath as ".".
  if (folder.empty() || folder == ".") return std::string();
  if (folder.starts_with('/') || HasLineBreakOrNul(folder))
    return base::Fail("download folder must be a relative path");
  // Cleaning has to come before the climb test: "a/../../x" does not begin with "..", but its
  // cleaned form "../x" does. The slash in that test lets a folder named "..x" pass.
  std::string cleaned = base::CleanPath(folder);
  if (cleaned == ".." || cleaned.starts_with("../")) {
    return base::Fail("download folder escapes the configured download directory");
  }
  return cleaned;
}

base::Result<std::string> serializeAutomationHeaders(const std::map<std::string, std::string>& headers) {
  if (headers.size() > kMaxDownloadHeaders) return base::Fail("too many download headers");
  std::vector<std::string> lines;
  // The order is that of the raw names, before trimming, so a leading space affects where a header
  // lands.
  for (const auto& [raw_name, raw_value] : headers) {  // std::map: byte order
    std::string_view name = base::TrimSpace(raw_name);
    std::string_view value = base::TrimSpace(raw_value);
    // The result is one text with a header per line. A line break inside a value would add a
    // header of its own, and a colon inside a name would move the point where the line splits.
    if (name.empty() || value.empty() || HasLineBreakOrNul(name) || HasLineBreakOrNul(value) ||
        name.find(':') != std::string_view::npos) {
      return base::Fail("download headers contain an invalid name or value");
    }
    // Header names ignore case, so "range" is refused like "Range". The message keeps the caller's
    // spelling.
    for (std::string_view refused : {"Host", "Range", "If-Range", "Content-Length"}) {
      if (base::EqualFold(name, refused)) return base::Fail("download header " + std::string(name) + " is not allowed");
    }
    lines.push_back(std::string(name) + ": " + std::string(value));
  }
  return base::Join(lines, "\n");
}

std::string_view JobStatusOfTask(std::string_view s) {
  if (s == model::TaskStatusReady || s == model::TaskStatusWaiting) return model::kMediaJobQueued;
  if (s == model::TaskStatusDownloading) return model::kMediaJobRunning;
  if (s == model::TaskStatusStopped) return model::kMediaJobCancelled;
  if (s == model::TaskStatusSuccess) return model::kMediaJobSucceeded;
  if (s == model::TaskStatusFailed) return model::kMediaJobFailed;
  // Reached by a stored status outside the list above, such as "paused"; it is reported as a job,
  // not as an error.
  return model::kMediaJobUnknown;
}

base::Result<std::vector<model::MediaCapability>> MediaAutomationService::Capabilities(const base::ContextPtr& ctx) {
  if (!media_processor_) return base::Fail("media automation service is not configured");
  return media_processor_->Capabilities(ctx);
}

base::Result<model::MediaJob> MediaAutomationService::StartProcess(const base::ContextPtr& ctx,
                                                                   const model::ProcessMediaInput& in) {
  if (!media_processor_) return base::Fail("media processing automation is not configured");
  return media_processor_->Start(ctx, in);
}

base::Result<model::MediaJob> MediaAutomationService::GetJob(const std::string& job_id) {
  auto parsed = ParseJobID(job_id);
  if (!parsed) return base::Fail(parsed.error());
  if (parsed->kind == model::kMediaJobKindProcess) {
    if (!media_processor_) return base::Fail("media processing automation is not configured");
    return media_processor_->Get(parsed->id);
  }
  // ParseJobID lets two kinds through, so whatever is not a process is a download.
  return DownloadJobView(parsed->id);
}

base::Result<model::MediaJob> MediaAutomationService::CancelJob(const std::string& job_id) {
  auto parsed = ParseJobID(job_id);
  if (!parsed) return base::Fail(parsed.error());
  if (parsed->kind == model::kMediaJobKindProcess) {
    if (!media_processor_) return base::Fail("media processing automation is not configured");
    return media_processor_->Cancel(parsed->id);
  }
  return CancelDownload(parsed->id);
}

base::Result<model::DownloadTask> MediaAutomationService::FindTask(const std::string& task_id) {
  // DownloadJobView and CancelDownload rely on this null check, since they and ViewOf use
  // task_service_ without testing it again.
  if (!task_service_) return base::Fail("download automation is not configured");
  auto task = task_service_->GetDownloadTask(task_id);
  if (!task) {
    // A missing record alone gets the job wording. Other repository errors pass through, so a
    // database failure is not mistaken for an unknown job.
    if (!base::Is(task.error(), repository::ErrRecordNotFound())) return base::Fail(task.error());
    return base::Fail("download job not found");
  }
  return task;
}

base::Result<model::MediaJob> MediaAutomationService::DownloadJobView(const std::string& task_id) {
  auto task = FindTask(task_id);
  if (!task) return base::Fail(task.error());
  return ViewOf(*task);
}

// Requires a non-null task_service_, which callers ensure by going through FindTask. Reading a job
// can also write: the first view of a finished download may register its asset.
base::Result<model::MediaJob> MediaAutomationService::ViewOf(const model::DownloadTask& task) {
  model::MediaJob job;
  job.JobID = std::string(model::kMediaJobKindDownload) + ":" + task.ID;
  job.Kind = model::kMediaJobKindDownload;
  job.Status = JobStatusOfTask(task.Status);
  // The scheduler supplies progress, speed and error, while the status stays the stored one.
  if (auto live = task_service_->runtimeTask(task.ID)) {
    job.Progress = live->Percent;
    job.Speed = live->Speed;
    job.Error = live->Error;
  }
  // The engine keeps a run's state only while it runs; the stored reason
  // outlives it.
  if (job.Error.empty() && job.Status == model::kMediaJobFailed) job.Error = task.Error;
  if (!model::IsFinalMediaJobStatus(job.Status)) job.NextPollMS = model::kMediaJobPollMS;
  if (job.Status != model::kMediaJobSucceeded) return job;

  // The job is downgraded in the answer while the stored task keeps its success status. This is a
  // normal result with a failed job in it, not an error result.
  if (!IsRegularFile(task.FilePath)) {
    job.Status = model::kMediaJobFailed;
    job.Error = "output_missing";
    return job;
  }
  AssetService* assets = task_service_->assetService();
  if (!assets) return base::Fail("download asset service is not configured");
  auto found = assets->FindByPath(task.FilePath);
  // Goes on to registration just when the path has no asset yet; another lookup error ends the
  // call.
  if (!found && !base::Is(found.error(), repository::ErrRecordNotFound())) return base::Fail(found.error());
  model::Asset asset;
  if (found) {
    asset = std::move(*found);
  } else {
    // Runs after the lookup, so a second view finds the asset by its path and returns the same
    // identifier.
    auto registered = assets->RegisterDownloadAsset(task.FilePath);
    if (!registered) return base::Fail(registered.error());
    asset = std::move(*registered);
  }
  job.Outputs.push_back(model::MediaJobOutput{asset.ID, asset.DisplayName, asset.Path, asset.MimeType, asset.Size});
  return job;
}

base::Result<model::MediaJob> MediaAutomationService::CancelDownload(const std::string& task_id) {
  auto task = FindTask(task_id);
  if (!task) return base::Fail(task.error());
  // Cancelling a task that has already ended is not an error: the stop is skipped and the job is
  // returned as it is.
  if (task->Status != model::TaskStatusSuccess && task->Status != model::TaskStatusFailed &&
      task->Status != model::TaskStatusStopped) {
    if (auto st = task_service_->StopDownload(task->ID); !st) return base::Fail(st.error());
    // Read again: a task withdrawn from the queue is already "stopped".
    task = FindTask(task_id);
    if (!task) return base::Fail(task.error());
  }
  return ViewOf(*task);
}

base::Result<model::MediaJob> MediaAutomationService::StartDownload(const model::DownloadVideoInput& in) {
  // The configuration is tested here because the start below reads the local directory and the
  // segment setting from it.
  if (!task_service_ || !task_service_->config()) return base::Fail("download automation is not configured");
  auto url = normalizeDownloadURL(in.URL);
  if (!url) return base::Fail(url.error());
  auto name = normalizeDownloadName(in.Name);
  if (!name) return base::Fail(name.error());
  auto folder = normalizeDownloadFolder(in.Folder);
  if (!folder) return base::Fail(folder.error());
  auto headers = serializeAutomationHeaders(in.Headers);
  if (!headers) return base::Fail(headers.error());

  model::DownloadTask task;
  task.ID = base::NewUUID();
  // Without a name the task service names it as it names any task: after
  // the file or page the URL shows.
  task.Name = *name;
  task.URL = *url;
  task.Folder = *folder;
  task.Headers = *headers;
  task.Status = model::TaskStatusReady;

  {
    // The block closes before the final view, so the file check and asset registration there run
    // without the lock.
    base::MutexLock lock(start_mu_);
    // On a duplicate, task.ID afterwards names the task already stored, not the new UUID; the
    // lookup, the start and the final view depend on that.
    auto duplicated = task_service_->AddDownloadTask(task);
    if (!duplicated) return base::Fail(duplicated.error());
    bool start = true;
    if (*duplicated) {
      auto current = FindTask(task.ID);
      if (!current) return base::Fail(current.error());
      const std::string& s = current->Status;
      // A duplicate that is waiting, downloading or already successful is left alone, and the
      // caller simply gets its job. Ready, stopped and failed tasks are started again.
      start = s == model::TaskStatusReady || s == model::TaskStatusStopped || s == model::TaskStatusFailed;
    }
    if (start) {
      config::AppConfig* cfg = task_service_->config();
      if (auto st = task_service_->StartDownload(task.ID, cfg->GetLocalDir(), cfg->GetDeleteSegments()); !st) {
        return base::Fail(st.error());
      }
    }
  }
  // Reads the task again because the start may have changed its stored status.
  return DownloadJobView(task.ID);
}

}  // namespace quillon::service
