#include "internal/service/task_service.h"

#include <glob.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include <re2/re2.h>

#include "common/base/format.h"
#include "common/base/strings.h"
#include "common/httpx/client.h"
#include "common/netx/mime.h"
#include "internal/config/config.h"
#include "internal/logger/logger.h"
#include "internal/pkg/idgen/idgen.h"

namespace quillon::service {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBrowserUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 "
    "Safari/537.36";
constexpr std::string_view kPlainUserAgent = "quillon/1.0";

bool IsRegularFile(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool PathExists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec)) && !ec;
}

std::string Extension(const std::string& path) { return fs::path(path).extension().string(); }

// Escapes glob metacharacters so that text is matched literally.
std::string GlobEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '*' || c == '?' || c == '[' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::vector<std::string> Glob(const std::string& pattern) {
  std::vector<std::string> out;
  glob_t g{};
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  return out;
}

std::string HostOf(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  if (auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  if (!url.empty() && url.front() == '[') return std::string(url.substr(0, url.find(']') + 1));
  return std::string(url.substr(0, url.find(':')));
}

std::string ExtractTitle(std::string_view body) {
  static const RE2 og(R"re((?i)<meta\s+property=["']og:title["']\s+content=["']([^"']*)["'])re");
  static const RE2 meta(R"re((?i)<meta\s+name=["']title["']\s+content=["']([^"']*)["'])re");
  static const RE2 title(R"re((?i)<title[^>]*>([^<]+)</title>)re");
  std::string_view text = base::TrimSpace(body);
  if (text.empty()) return "";
  for (const RE2* re : {&og, &meta, &title}) {
    std::string capture;
    if (RE2::PartialMatch(text, *re, &capture)) return std::string(base::TrimSpace(capture));
  }
  return "";
}

}  // namespace

base::OrderedJson ToJson(const DownloadTaskWithFile& item) {
  base::OrderedJson j = model::ToJson(item.Task);
  j["type"] = "";
  j["exist"] = item.Exists;
  if (!item.File.empty()) j["file"] = item.File;
  if (!item.AssetID.empty()) j["assetId"] = item.AssetID;
  return j;
}

base::OrderedJson ToJson(const DownloadTaskResult& r) {
  base::OrderedJson list = base::OrderedJson::array();
  for (const auto& item : r.List) list.push_back(ToJson(item));
  return base::OrderedJson{{"total", r.Total}, {"page", r.Page}, {"pageSize", r.PageSize}, {"list", std::move(list)}};
}

std::vector<std::string> ParseHeaders(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& raw : base::Split(text, "\n")) {
    std::string_view line = base::TrimSpace(raw);
    auto colon = line.find(':');
    if (line.empty() || colon == std::string_view::npos || colon == 0) continue;
    std::string_view name = base::TrimSpace(line.substr(0, colon));
    std::string_view value = base::TrimSpace(line.substr(colon + 1));
    if (name.empty() || value.empty()) continue;
    if (base::EqualFold(name, "range") || base::EqualFold(name, "if-range")) continue;
    out.push_back(std::string(name) + ": " + std::string(value));
  }
  return out;
}

std::string BestFile(const std::vector<std::string>& matches) {
  for (const auto& m : matches) {
    if (base::HasPrefixFold(netx::TypeByExtension(Extension(m)), "video/")) return m;
  }
  return matches.empty() ? "" : matches.front();
}

std::vector<std::string> InferOutputFromLogs(const std::vector<std::string>& lines, const std::string& dir) {
  static const RE2 exists(R"re(\]\s+-\s+(.+?\.(?:mp4|mkv|flv|webm|m4a|mp3|aac|ass|srt|vtt))已存在)re");
  static const RE2 video_title(R"re(视频标题:\s*(.+)$)re");
  static const RE2 page_entry(R"re(P(\d+):\s+\[[^\]]+\]\s+\[(.+?)\]\s+\[[^\]]+\])re");
  static const RE2 start_page(R"re(开始解析P(\d+):)re");

  std::vector<std::string> candidates;
  std::string title, start;
  std::map<std::string, std::string> pages;
  for (const auto& raw : lines) {
    std::string cleaned = raw;
    std::erase(cleaned, '\b');
    std::string_view line = base::TrimSpace(cleaned);
    if (line.empty()) continue;

    re2::StringPiece in(line.data(), line.size());
    std::string capture;
    while (RE2::FindAndConsume(&in, exists, &capture)) {
      std::string path(base::TrimSpace(capture));
      candidates.push_back(path.starts_with("/") ? fs::path(path).lexically_normal().string()
                                                 : (fs::path(dir) / path).string());
    }
    if (RE2::PartialMatch(line, video_title, &capture)) title = base::TrimSpace(capture);
    in = re2::StringPiece(line.data(), line.size());
    std::string page, page_title;
    while (RE2::FindAndConsume(&in, page_entry, &page, &page_title)) pages[page] = base::TrimSpace(page_title);
    if (RE2::PartialMatch(line, start_page, &capture)) start = capture;
  }

  if (!title.empty() && !start.empty()) {
    fs::path folder = fs::path(dir) / title;
    std::string prefix = "[P" + start + "]";
    if (auto it = pages.find(start); it != pages.end()) {
      candidates.push_back((folder / (prefix + it->second + ".mp4")).string());
    }
    static const std::vector<std::string> media = {".mp4", ".mkv", ".flv", ".webm", ".m4a", ".mp3", ".aac"};
    std::vector<std::string> found;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code fec;
      if (!it->is_regular_file(fec)) continue;
      std::string name = it->path().filename().string();
      std::string ext = base::ToLower(it->path().extension().string());
      if (name.starts_with(prefix) && std::ranges::find(media, ext) != media.end()) found.push_back(it->path().string());
    }
    std::ranges::sort(found);
    if (!found.empty()) candidates.push_back(BestFile(found));
  }
  return candidates;
}

base::Result<std::string> GetPageTitle(const std::string& url, const base::ContextPtr& ctx) {
  httpx::ClientOptions options;
  options.timeout = std::chrono::seconds(10);
  options.max_redirects = 5;
  options.redirect_policy = [](httpx::RedirectStep& step) {
    if (!base::EqualFold(HostOf(step.from), HostOf(step.to))) {
      step.headers = httpx::Headers{};
      step.headers.Set("User-Agent", kPlainUserAgent);
    }
    return base::Ok();
  };
  httpx::Client client(options);
  httpx::ClientRequest req;
  req.url = url;
  req.ctx = ctx;
  req.headers.Set("User-Agent", kBrowserUserAgent);
  // The title sits in the head of a page; a media file or a live stream
  // behind the URL must not be read whole into memory.
  constexpr uint64_t kMaxPageBytes = 2 << 20;
  auto resp = client.Do(req, kMaxPageBytes);
  if (!resp) return base::Fail(resp.error());
  return ExtractTitle(resp->body);
}

DownloadTaskService::DownloadTaskService(repository::DownloadTaskRepository* repo, DownloaderServer* downloader,
                                         PluginService* plugin_service, config::AppConfig* cfg)
    : repo_(repo), downloader_(downloader), plugin_service_(plugin_service), cfg_(cfg) {
  std::tie(fillers_ctx_, cancel_fillers_) = base::WithCancel(base::Background());
  event::Bus& bus = downloader_->Bus();
  subs_.push_back(bus.Subscribe(model::kTopicTaskSuccess, [this](const model::TaskSuccessPayload& e) { onTaskSuccess(e); }));
  subs_.push_back(bus.Subscribe(model::kTopicTaskFailed, [this](const model::TaskFailedPayload& e) { onTaskFailed(e.ID); }));
  subs_.push_back(bus.Subscribe(model::kTopicTaskStart, [this](const model::TaskID& id) { onTaskStart(id); }));
  subs_.push_back(bus.Subscribe(model::kTopicTaskStopped, [this](const model::TaskID& id) { onTaskStop(id); }));
}

std::string DownloadTaskService::uniqueName(std::string name, const std::string& own_id) {
  auto existing = repo_->FindByName(name);
  if (existing && *existing && (*existing)->ID != own_id) name += "-" + idgen::Generate();
  return name;
}

bool DownloadTaskService::adoptActive(model::DownloadTask& task) {
  auto active = repo_->FindActiveByURL(task.URL);
  if (!active || !*active) return false;
  task.ID = (*active)->ID;
  task.Name = (*active)->Name;
  return true;
}

bool DownloadTaskService::assignName(model::DownloadTask& task) {
  std::string name(base::TrimSpace(task.Name));
  bool untitled = name.empty();
  if (untitled) name = "untitled-" + idgen::Generate();
  task.Name = uniqueName(name, "");
  return untitled;
}

base::Result<bool> DownloadTaskService::AddDownloadTask(model::DownloadTask& task) {
  if (adoptActive(task)) return true;
  bool untitled = assignName(task);
  if (auto st = repo_->Create(task); !st) return base::Fail(st.error());
  if (untitled) startTitleFiller(task.ID, task.URL);
  return false;
}

base::Status DownloadTaskService::AddDownloadTasks(std::vector<model::DownloadTask>& tasks, AddManyResult& out) {
  out = {};
  std::vector<model::DownloadTask> batch;
  std::vector<size_t> origin;
  std::vector<bool> untitled;
  for (size_t i = 0; i < tasks.size(); ++i) {
    if (adoptActive(tasks[i])) {
      ++out.duplicated;
      continue;
    }
    untitled.push_back(assignName(tasks[i]));
    batch.push_back(tasks[i]);
    origin.push_back(i);
  }
  if (batch.empty()) return base::Ok();
  if (auto st = repo_->CreateMany(batch); !st) return base::Fail(st.error());
  for (size_t k = 0; k < batch.size(); ++k) {
    tasks[origin[k]] = batch[k];
    if (untitled[k]) startTitleFiller(batch[k].ID, batch[k].URL);
  }
  out.created = static_cast<int>(batch.size());
  return base::Ok();
}

DownloadTaskService::~DownloadTaskService() {
  subs_.clear();
  cancel_fillers_();
  std::unique_lock lock(fillers_mu_);
  fillers_done_.wait(lock, [this] { return fillers_ == 0; });
}

void DownloadTaskService::startTitleFiller(const std::string& id, const std::string& url) {
  {
    std::lock_guard lock(fillers_mu_);
    ++fillers_;
  }
  std::thread([this, id, url] {
    auto title = GetPageTitle(url, fillers_ctx_);
    if (title && !title->empty() && !fillers_ctx_->IsDone()) {
      model::DownloadTask update;
      update.Name = uniqueName(*title, id);
      if (auto st = repo_->Update(id, update); !st) {
        logger::Errorf("Failed to update title for task %s: %v", id, st.error());
      }
    }
    std::lock_guard lock(fillers_mu_);
    --fillers_;
    fillers_done_.notify_all();
  }).detach();
}

base::Result<std::string> DownloadTaskService::FetchTitle(const std::string& url) {
  auto title = GetPageTitle(url);
  if (!title) return base::Fail(title.error());
  return std::string(base::TrimSpace(*title));
}

base::Status DownloadTaskService::StartDownload(const std::string& task_id, const std::string&, bool) {
  auto task = repo_->FindByID(task_id);
  if (!task) return base::Fail(task.error());
  if (!*task) return base::Fail(base::Error::New("task not found: " + task_id));

  // A task already queued or running keeps its run: a second run under the
  // same identifier would corrupt the queue's bookkeeping.
  if (auto running = downloader_->GetTask(task_id)) {
    if (running->Status == model::TaskStatusWaiting || running->Status == model::TaskStatusDownloading) {
      return base::Ok();
    }
  }

  std::string type;
  if (plugin_service_) {
    if (auto detected = plugin_service_->DetectPluginType((*task)->URL)) type = *detected;
  }
  if (type.empty()) type = "aria2";
  if (!plugin_service_ || !plugin_service_->GetPlugin(type)) {
    return base::Fail(base::Error::New("unsupported download type: " + type));
  }
  if (auto st = repo_->UpdateStatus(task_id, model::TaskStatusWaiting); !st) {
    return base::Fail(base::Wrap(st.error(), "failed to update task status to Waiting"));
  }
  model::DownloadParams params;
  params.ID = task_id;
  params.Type = type;
  params.URL = (*task)->URL;
  params.Name = (*task)->Name;
  params.Folder = (*task)->Folder;
  params.Headers = ParseHeaders((*task)->Headers);
  params.IsLive = (*task)->IsLive;
  if (auto started = downloader_->StartTask(params); !started) {
    if (auto st = repo_->UpdateStatus(task_id, model::TaskStatusFailed); !st) {
      logger::Errorf("Failed to update task status to Failed for %s: %v", task_id, st.error());
    }
    return base::Fail(started.error());
  }
  return base::Ok();
}

base::Status DownloadTaskService::BatchStartDownload(const std::vector<std::string>& ids, const std::string& local_dir,
                                                     bool delete_segments) {
  std::vector<std::string> failures;
  for (const auto& id : ids) {
    if (auto st = StartDownload(id, local_dir, delete_segments); !st) {
      logger::Errorf("Failed to start task %s: %v", id, st.error());
      failures.push_back("task " + id + ": " + st.error().Message());
    }
  }
  if (!failures.empty()) return base::Fail(base::Error::New("failed to start some tasks: " + base::Join(failures, "; ")));
  return base::Ok();
}

void DownloadTaskService::onTaskStart(const std::string& id) {
  logger::Infof("download started: %v", id);
  if (auto st = repo_->UpdateStatus(id, model::TaskStatusDownloading); !st) {
    logger::Errorf("Failed to update task status to Downloading for %s: %v", id, st.error());
  }
}

void DownloadTaskService::onTaskFailed(const std::string& id) {
  logger::Infof("download failed: %v", id);
  if (auto st = repo_->UpdateStatus(id, model::TaskStatusFailed); !st) {
    logger::Errorf("Failed to update task status to Failed for %s: %v", id, st.error());
  }
}

void DownloadTaskService::onTaskStop(const std::string& id) {
  logger::Infof("download stopped: %v", id);
  if (auto st = repo_->UpdateStatus(id, model::TaskStatusStopped); !st) {
    logger::Errorf("Failed to update task status to Stopped for %s: %v", id, st.error());
  }
}

void DownloadTaskService::registerAsset(const std::string& id, const std::string& path) {
  if (!asset_service_ || path.empty()) return;
  if (auto asset = asset_service_->RegisterDownloadAsset(path); !asset) {
    logger::Errorf("Failed to register download asset for %s: %v", id, asset.error());
  }
}

void DownloadTaskService::onTaskSuccess(const model::TaskSuccessPayload& p) {
  const std::string& id = p.ID;
  logger::Infof("download success: %v (filePath=%q)", id, p.FilePath);
  auto store_path = [&](const std::string& path) {
    if (auto st = repo_->UpdateStatusAndFilePath(id, model::TaskStatusSuccess, path); !st) {
      logger::Errorf("Failed to update task status and file path for %s: %v", id, st.error());
    }
    registerAsset(id, path);
  };
  auto store_status = [&] {
    if (auto st = repo_->UpdateStatus(id, model::TaskStatusSuccess); !st) {
      logger::Errorf("Failed to update task status to Success for %s: %v", id, st.error());
    }
  };
  if (!p.FilePath.empty()) {
    if (PathExists(p.FilePath)) {
      store_path(p.FilePath);
      return;
    }
    logger::Warnf("captured file path does not exist on disk for task %s: %s", id, p.FilePath);
  }
  auto task = repo_->FindByID(id);
  if (!task || !*task) {
    store_status();
    return;
  }
  model::DownloadTask copy = **task;
  if (std::string name(base::TrimSpace(p.OutputName)); !name.empty()) copy.Name = name;
  std::string pattern;
  std::string found = resolveOutputPath(copy, true, &pattern);
  if (!found.empty()) {
    store_path(found);
    return;
  }
  logger::Warnf("download success but file not found on disk for task %s (dir=%s, name=%s, pattern=%s)", id,
                outputDir(copy), copy.Name, pattern);
  store_status();
}

std::string DownloadTaskService::outputDir(const model::DownloadTask& task) const {
  std::string dir = cfg_->GetLocalDir();
  if (!task.Folder.empty()) dir = (fs::path(dir) / task.Folder).string();
  return dir;
}

std::string DownloadTaskService::resolveOutputPath(const model::DownloadTask& task, bool infer_from_logs,
                                                   std::string* pattern_out) {
  std::string dir = outputDir(task);
  // The directory is matched literally; the name keeps its pattern
  // characters.
  std::string pattern = dir + "/" + task.Name + ".*";
  if (pattern_out) *pattern_out = pattern;
  std::vector<std::string> matches = Glob(GlobEscape(dir) + "/" + task.Name + ".*");
  logger::Infof("download output fallback glob: task=%s name=%q folder=%q expectedDir=%s pattern=%s matches=%d",
                task.ID, task.Name, task.Folder, dir, pattern, static_cast<int>(matches.size()));
  if (!matches.empty()) {
    std::vector<std::string> preview(matches.begin(), matches.begin() + std::min<size_t>(5, matches.size()));
    logger::Infof("download output matches preview for %s: %v", task.ID, "[" + base::Join(preview, " ") + "]");
    return BestFile(matches);
  }
  if (!infer_from_logs) return "";
  auto lines = downloader_->GetTaskLogs(task.ID);
  if (!lines) {
    logger::Warnf("failed to read task logs for output path inference %s: %v", task.ID, lines.error());
    return "";
  }
  for (const auto& candidate : InferOutputFromLogs(*lines, dir)) {
    if (IsRegularFile(candidate)) {
      logger::Infof("download output inferred from logs for %s: %s", task.ID, candidate);
      return candidate;
    }
  }
  return "";
}

base::Result<DownloadTaskResult> DownloadTaskService::GetDownloadTasks(const model::DownloadTaskPagination& p) {
  auto page = repo_->FindWithPagination(p);
  if (!page) return base::Fail(page.error());
  DownloadTaskResult result;
  result.Total = page->Total;
  for (auto& task : page->Items) {
    DownloadTaskWithFile item;
    item.Task = task;
    if (!task.FilePath.empty()) {
      item.File = task.FilePath;
      item.Exists = IsRegularFile(task.FilePath);
    }
    if (!item.Exists) {
      bool success = task.Status == model::TaskStatusSuccess;
      std::string found = resolveOutputPath(task, success);
      if (!found.empty()) {
        item.Exists = true;
        item.File = found;
        if (success && task.FilePath != found) {
          if (auto st = repo_->UpdateStatusAndFilePath(task.ID, model::TaskStatusSuccess, found); !st) {
            logger::Errorf("Failed to backfill task file path for %s: %v", task.ID, st.error());
          }
        }
      }
    }
    if (!item.File.empty() && asset_service_) {
      auto asset = asset_service_->FindByPath(item.File);
      if (!asset) return base::Fail(asset.error());
      if (!*asset && item.Exists) {
        auto registered = asset_service_->RegisterDownloadAsset(item.File);
        if (!registered) return base::Fail(registered.error());
        item.AssetID = registered->ID;
      } else if (*asset) {
        item.AssetID = (*asset)->ID;
      }
    }
    item.Task.Type = "";
    result.List.push_back(std::move(item));
  }
  return result;
}

base::Result<std::vector<std::string>> DownloadTaskService::GetDownloadLog(const std::string& id) {
  auto task = repo_->FindByID(id);
  if (!task) return base::Fail(task.error());
  if (!*task) return base::Fail(base::Error::New("task not found"));
  return downloader_->GetTaskLogs(id);
}

base::Status DownloadTaskService::ResetInterruptedTasks() {
  auto tasks = repo_->FindByStatus({std::string(model::TaskStatusDownloading), std::string(model::TaskStatusWaiting)});
  if (!tasks) return base::Fail(tasks.error());
  for (const auto& task : *tasks) {
    if (auto st = repo_->UpdateStatus(task.ID, model::TaskStatusFailed); !st) {
      logger::Errorf("Failed to reset task status for %s: %v", task.ID, st.error());
    }
  }
  return base::Ok();
}

}  // namespace quillon::service
