/*
 * Carries download tasks from creation through start to their finished file, keeping the stored
 * record, the downloader's run and the files on disk in step. A task is stored under a unique
 * name, and background threads look up a title for one that came without a name. Starting picks a
 * folder and name that spare the user's files, then queues the run; the downloader's bus events
 * later write the status and output path back. create_mu_ guards choosing names, fillers_mu_ the
 * title queue and runs_mu_ the run start times. When no usable path was reported, the output is
 * searched for by name and then in the task's log.
 */
#include "internal/service/task_service.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>
#include <unordered_set>

#include <re2/re2.h>

#include "common/base/format.h"
#include "common/base/strings.h"
#include "internal/config/config.h"
#include "internal/logger/logger.h"
#include "internal/model/download_name.h"
#include "internal/pkg/downloader/downloader.h"
#include "internal/pkg/downloader/errors.h"
#include "internal/pkg/mediaformats/mediaformats.h"
#include "internal/service/output_locator.h"
#include "internal/service/task_files.h"
#include "internal/pkg/idgen/idgen.h"

namespace quillon::service {
namespace {

namespace fs = std::filesystem;

// A digest of what an output search saw: the task's name and folder, the
// folder's modification time and the matches.
uint64_t SearchState(const model::DownloadTask& task, const std::string& dir, int64_t mtime_ns,
                     const std::vector<std::string>& matches) {
  // The zero bytes keep neighbouring parts apart: without them name "ab" with folder "c" would
  // give the same key as "a" with "bc".
  std::string key = task.Name;
  for (const std::string* part : {&task.Folder, &dir}) {
    key += '\0';
    key += *part;
  }
  key += '\0';
  key += std::to_string(mtime_ns);
  for (const std::string& m : matches) {
    key += '\0';
    key += m;
  }
  return std::hash<std::string>{}(key);
}

// Follows links, so a link to a regular file counts; an error reads as no.
bool IsRegularFile(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Looks at the entry itself, so a link whose target is gone still counts as taking the name.
bool PathExists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec)) && !ec;
}

// The name with suffix before an extension it carries ("clip.mp4" to
// "clip-x.mp4"), else at its end.
std::string WithSuffix(const std::string& name, const std::string& suffix) {
  // A leading dot starts no extension: ".mp4" becomes ".mp4-x". The same goes for a dot followed
  // by something that is no known media extension, where the suffix goes to the end.
  size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0 && downloader::IsDirectExt(name.substr(dot + 1))) {
    return name.substr(0, dot) + suffix + name.substr(dot);
  }
  return name + suffix;
}

}  // namespace

// Turns the stored text, one header a line, into "Name: value" entries. Lines without a colon, a
// name or a value are skipped without an error.
std::vector<std::string> ParseHeaders(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& raw : base::Split(text, "\n")) {
    std::string_view line = base::TrimSpace(raw);
    // The first colon divides the line, so a value may hold more of them: "Cookie: a=b:c" keeps
    // "a=b:c" whole.
    auto colon = line.find(':');
    if (line.empty() || colon == std::string_view::npos || colon == 0) continue;
    std::string_view name = base::TrimSpace(line.substr(0, colon));
    std::string_view value = base::TrimSpace(line.substr(colon + 1));
    if (name.empty() || value.empty()) continue;
    // Range headers ask the server for part of a file. Which part to fetch is the download's own
    // business, so the user's are dropped, whatever their case.
    if (base::EqualFold(name, "range") || base::EqualFold(name, "if-range")) continue;
    out.push_back(std::string(name) + ": " + std::string(value));
  }
  return out;
}

DownloadTaskService::DownloadTaskService(repository::DownloadTaskRepository* repo, DownloaderServer* downloader,
                                         PluginService* plugin_service, config::AppConfig* cfg)
    : repo_(repo), downloader_(downloader), plugin_service_(plugin_service), cfg_(cfg) {
  // Parent of the contexts used for title look-ups; the destructor cancels it so that joining the
  // fillers does not wait for a slow site.
  std::tie(fillers_ctx_, cancel_fillers_) = base::WithCancel(base::Background());
  // The handlers capture this, so the subscriptions are kept in subs_ and dropped first thing in
  // the destructor.
  event::Bus& bus = downloader_->Bus();
  subs_.push_back(
      bus.Subscribe(model::kTopicTaskSuccess, [this](const model::TaskSuccessPayload& e) { onTaskSuccess(e); }));
  subs_.push_back(
      bus.Subscribe(model::kTopicTaskFailed, [this](const model::TaskFailedPayload& e) { onTaskFailed(e.ID); }));
  subs_.push_back(bus.Subscribe(model::kTopicTaskStart, [this](const model::TaskID& id) { onTaskStart(id); }));
  subs_.push_back(bus.Subscribe(model::kTopicTaskStopped, [this](const model::TaskID& id) { onTaskStop(id); }));
  subs_.push_back(
      bus.Subscribe(model::kTopicTaskRecorded, [this](const model::TaskRecordedPayload& e) { onTaskRecorded(e); }));
}

// Call with create_mu_ held until the name is stored, or two tasks can be given the same one.
// own_id keeps a task from clashing with itself; a new task passes an empty id. A failed look-up
// counts as a free name, and the suffixed name is not looked up again.
std::string DownloadTaskService::UniqueName(std::string name, const std::string& own_id) {
  auto existing = repo_->FindByName(name);
  if (existing && existing->ID != own_id) name += "-" + idgen::Generate();
  return name;
}

// When a live task already has this URL, the caller's task takes over its ID and name and nothing
// new is stored. A failed look-up counts as none.
bool DownloadTaskService::AdoptActive(model::DownloadTask& task) {
  auto active = repo_->FindActiveByURL(task.URL);
  if (!active) return false;
  task.ID = active->ID;
  task.Name = active->Name;
  return true;
}

// Needs create_mu_, as UniqueName does. The answer is whether the user gave no name, and stays
// true when the URL supplied one, so that the filler still looks for a better title.
bool DownloadTaskService::AssignName(model::DownloadTask& task) {
  std::string name(base::TrimSpace(task.Name));
  bool unnamed = name.empty();
  // A file's own name is there at once, so a task started right away is
  // written under it; the filler may still find a better one.
  if (unnamed) name = NameFromURL(task.URL);
  if (name.empty()) name = "untitled-" + idgen::Generate();
  task.Name = UniqueName(name, "");
  return unnamed;
}

namespace {

// Only judges the name: the normalized form is thrown away and a refused name is not repaired.
// Titles found by the filler go through SanitizeDownloadName instead.
base::Status CheckName(const std::string& name) {
  if (auto plain = model::NormalizeDownloadName(name); !plain) {
    return base::Fail(base::WrapWith(base::Sprintf("%s: %q", plain.error().Message(), name), plain.error()));
  }
  return base::Ok();
}

}  // namespace

base::Status DownloadTaskService::EditDownloadTask(const model::DownloadTask& task) {
  if (auto st = CheckName(task.Name); !st) return st;
  // MovePartial works on the copy because it sets RunDir there; the update below then stores the
  // new folder together with the edit.
  model::DownloadTask update = task;
  if (auto stored = repo_->FindByID(task.ID)) {
    if (auto st = MovePartial(*stored, update); !st) return st;
  }
  return repo_->Update(task.ID, update);
}

// Brings a partial download along when the task's name or folder is edited, so the next run can
// continue it. Ok also covers having nothing to move; a failure means the edit must not be stored,
// since the files are still meant to be under the old name.
base::Status DownloadTaskService::MovePartial(const model::DownloadTask& stored, model::DownloadTask& edited) {
  // A running download keeps writing where it started; it is moved by
  // neither side.
  if (auto running = downloader_->GetTask(stored.ID);
      running && (running->Status == model::TaskStatusWaiting || running->Status == model::TaskStatusDownloading)) {
    return base::Ok();
  }
  // RunDir is where the last run wrote, which may differ from the folder worked out now if the
  // download folder has changed since. A task without one falls back to that folder.
  const std::string from = stored.RunDir.empty() ? OutputDir(stored) : stored.RunDir;
  const std::string to = OutputDir(edited);
  if ((from == to && stored.Name == edited.Name) || !FolderInside(edited.Folder)) return base::Ok();
  // Without a leftover there is nothing to continue, so a finished output stays where it is.
  if (!HasPartialSince(from, stored.Name, stored.CreatedDate)) return base::Ok();

  // The partial file, its leftovers and its control files, each under the
  // new name; nothing is moved unless all can be.
  std::vector<std::pair<std::string, std::string>> moves;
  const std::string prefix = stored.Name + ".";
  for (const auto& f : FilesNamed(from, stored.Name, IsDownloadRest)) {
    // An older file of the same name is the user's and stays behind.
    if (!ChangedSince(f, stored.CreatedDate)) continue;
    // Renaming "clip" to "talk" turns "clip.mp4.part" into rest "mp4.part" and target
    // "talk.mp4.part".
    std::string rest = fs::path(f).filename().string().substr(prefix.size());
    std::string target = (fs::path(to) / (edited.Name + "." + rest)).string();
    // A rename would replace an existing file without a word, so each target is checked before the
    // first move.
    if (PathExists(target)) {
      return base::Fail(base::Sprintf("the partial download cannot move: %q exists", target));
    }
    moves.emplace_back(f, std::move(target));
  }
  std::error_code ec;
  // The error is not looked at here: if the folder could not be made, the first rename fails and
  // reports it.
  fs::create_directories(to, ec);
  for (size_t i = 0; i < moves.size(); ++i) {
    fs::rename(moves[i].first, moves[i].second, ec);
    if (!ec) continue;
    // The message is built before the undo, which reuses ec. If the third move fails (i is 2),
    // moves 0 and 1 are taken back.
    std::string why = base::Sprintf("the partial download cannot move to %q: %s", to, ec.message());
    for (size_t j = 0; j < i; ++j) fs::rename(moves[j].second, moves[j].first, ec);
    return base::Fail(base::Error::New(why));
  }
  logger::Infof("Moved the partial download of task %s from %s to %s (%d files)", stored.ID, from, to,
                static_cast<int>(moves.size()));
  // Tells the next PrepareRun where the partial lies now; the caller stores it.
  edited.RunDir = to;
  return base::Ok();
}

// Answers true when a live task with the same URL was found and adopted, false when a new one was
// stored. Either way task carries the ID to use.
base::Result<bool> DownloadTaskService::AddDownloadTask(model::DownloadTask& task) {
  if (auto st = CheckName(task.Name); !st) return base::Fail(st.error());
  bool untitled = false;
  {
    // Held from the duplicate check to the insert: two requests for one URL could otherwise both
    // find nothing and both create a task.
    base::MutexLock lock(create_mu_);
    if (AdoptActive(task)) return true;
    untitled = AssignName(task);
    if (auto st = repo_->Create(task); !st) return base::Fail(st.error());
  }
  // Comes after the insert, because the filler renames the stored record by its ID.
  if (untitled) StartTitleFiller(task.ID, task.URL);
  return false;
}

base::Status DownloadTaskService::AddDownloadTasks(std::vector<model::DownloadTask>& tasks, AddManyResult& out) {
  out = {};
  // Checked for the whole batch first, so that one bad name refuses it before anything is looked
  // up or stored.
  for (const model::DownloadTask& task : tasks) {
    if (auto st = CheckName(task.Name); !st) return st;
  }
  // Every look-up and insert of the batch in one transaction; the names
  // the batch has taken so far are kept here, as the stored ones are in
  // the name index.
  std::vector<model::DownloadTask> batch;
  // batch, origin and untitled run in parallel, one entry per new task. If the second of three
  // tasks is already live, origin holds 0 and 2.
  std::vector<size_t> origin;
  std::vector<bool> untitled;
  int duplicated = 0;
  base::MutexLock lock(create_mu_);
  auto st = repo_->InBatch([&](repository::DownloadTaskBatch& tx) -> base::Status {
    std::unordered_set<std::string> taken;
    for (size_t i = 0; i < tasks.size(); ++i) {
      model::DownloadTask& task = tasks[i];
      // A failed look-up counts as none, as for a single task.
      if (auto active = tx.FindActiveByURL(task.URL)) {
        task.ID = active->ID;
        task.Name = active->Name;
        ++duplicated;
        continue;
      }
      std::string name(base::TrimSpace(task.Name));
      const bool empty = name.empty();
      if (empty) name = "untitled-" + idgen::Generate();
      // taken covers names given earlier in this batch, which are not in the store until the
      // inserts below.
      if (taken.contains(name) || tx.FindByName(name)) name += "-" + idgen::Generate();
      taken.insert(name);
      task.Name = std::move(name);
      untitled.push_back(empty);
      batch.push_back(task);
      origin.push_back(i);
    }
    // Inserted after every look-up: duplicates are found among stored
    // tasks only, not among the batch's own.
    for (model::DownloadTask& task : batch) {
      // The first insert that fails ends the batch with its error.
      if (auto created = tx.Create(task); !created) return created;
    }
    return base::Ok();
  });
  // Released before the fillers start, since they take the same lock to store a title.
  lock.Unlock();
  out.duplicated = duplicated;
  if (!st) return base::Fail(st.error());
  for (size_t k = 0; k < batch.size(); ++k) {
    // The inserted copy goes back to its place in the caller's list, so the caller sees the record
    // as Create left it.
    tasks[origin[k]] = batch[k];
    if (untitled[k]) StartTitleFiller(batch[k].ID, batch[k].URL);
  }
  out.created = static_cast<int>(batch.size());
  return base::Ok();
}

// The order matters: first no more events, then cancelled look-ups, then closed fillers, then the
// joins. Titles still queued are dropped and those tasks keep the names they have.
DownloadTaskService::~DownloadTaskService() {
  subs_.clear();
  cancel_fillers_();
  std::vector<std::thread> fillers;
  {
    base::MutexLock lock(fillers_mu_);
    fillers_closed_ = true;
    titles_to_fill_.clear();
    // Joined outside the lock: a filler has to take fillers_mu_ to see that it should end, so
    // joining while holding it would never finish.
    fillers.swap(fillers_);
  }
  fillers_wake_.NotifyAll();
  for (std::thread& t : fillers) t.join();
}

namespace {

// How long yt-dlp may take to name a video page's task.
constexpr auto kExtractorTitleWait = std::chrono::seconds(30);

}  // namespace

// Runs on a filler thread and may take long, so no lock is held. Empty means no title was found. A
// failed plugin detection leaves type empty and goes straight to the guess from the page.
std::string DownloadTaskService::FillerTitle(const std::string& url) {
  std::string type;
  if (plugin_service_) {
    if (auto detected = plugin_service_->DetectPluginType(url)) type = *detected;
  }
  // The extractor's title is the video's own; the page's <title> often
  // carries the site's name and more besides.
  if (type == kPagesPluginType) {
    // Derived from fillers_ctx_, so shutdown ends the extractor as well as the time limit does.
    auto [ctx, cancel] = base::WithTimeout(fillers_ctx_, kExtractorTitleWait);
    auto info = mediaformats::Extract(ctx, "yt-dlp", url, "");
    cancel();
    // A blank title is no better than none and falls through to the guess.
    if (info && !base::TrimSpace(info->Title).empty()) return info->Title;
    if (!info) logger::Debugf("no extractor title for %s: %v", url, info.error());
  }
  auto guessed = GuessTaskName(url, fillers_ctx_);
  return guessed ? *guessed : std::string();
}

// Returns at once when no title is pending for id. Otherwise it waits at most 35 seconds, the
// extractor's 30 plus 5 for what follows it; after that the caller goes on with the name the task
// has.
void DownloadTaskService::WaitForTitle(const std::string& id) {
  base::MutexLock lock(fillers_mu_);
  (void)titles_done_.WaitFor(lock, kExtractorTitleWait + std::chrono::seconds(5),
                             [&]() REQUIRES(fillers_mu_) { return !naming_.contains(id); });
}

void DownloadTaskService::StartTitleFiller(const std::string& id, const std::string& url) {
  base::MutexLock lock(fillers_mu_);
  if (fillers_closed_) return;
  titles_to_fill_.emplace_back(id, url);
  // Entered under the same lock as the queue, so a start that follows at once already finds the
  // title pending.
  naming_.insert(id);
  // The pool grows on demand: a thread is added only when none is idle and fewer than
  // kTitleFillers exist. The new thread needs no wake-up, as it checks the queue before it sleeps.
  if (idle_fillers_ == 0 && fillers_.size() < kTitleFillers) {
    fillers_.emplace_back([this] { fillTitles(); });
    return;
  }
  lock.Unlock();
  // With the pool full and busy this wakes nobody; the entry is taken when a filler finishes its
  // current one.
  fillers_wake_.NotifyOne();
}

// The loop of one filler thread. The lock is held except during the look-up itself, so tasks can
// be queued and waited for meanwhile.
void DownloadTaskService::fillTitles() {
  base::MutexLock lock(fillers_mu_);
  while (true) {
    ++idle_fillers_;
    fillers_wake_.Wait(lock, [&]() REQUIRES(fillers_mu_) { return fillers_closed_ || !titles_to_fill_.empty(); });
    --idle_fillers_;
    // Closing wins over queued work.
    if (fillers_closed_) return;
    auto [id, url] = std::move(titles_to_fill_.front());
    titles_to_fill_.pop_front();
    lock.Unlock();
    fillTitle(id, url);
    lock.Lock();
    // Only after fillTitle has stored the name: StartDownload reads the record again as soon as
    // WaitForTitle returns.
    naming_.erase(id);
    titles_done_.NotifyAll();
  }
}

void DownloadTaskService::fillTitle(const std::string& id, const std::string& url) {
  // A page title is anybody's text: it becomes a plain file name first.
  std::string name = model::SanitizeDownloadName(FillerTitle(url));
  // Without a usable title, or once shutdown has begun, the task keeps its present name.
  if (name.empty() || fillers_ctx_->IsDone()) return;
  model::DownloadTask update;
  // Taken after the slow look-up, and held from the uniqueness check to the update so no new task
  // can take the name in between.
  base::MutexLock lock(create_mu_);
  update.Name = UniqueName(name, id);
  // A task deleted meanwhile is not live: the update changes nothing.
  if (auto st = repo_->Update(id, update); !st) {
    logger::Errorf("Failed to update title for task %s: %v", id, st.error());
  }
}

base::Result<std::string> DownloadTaskService::FetchTitle(const std::string& url) {
  auto title = GetPageTitle(url);
  if (!title) return base::Fail(title.error());
  return std::string(base::TrimSpace(*title));
}

// Order of work: settle an earlier run, choose the plugin, choose name and folder, store Waiting,
// then queue. Ok for a task already running means that run goes on. The call can block while an
// old run ends or a title is awaited.
base::Status DownloadTaskService::StartDownload(const std::string& task_id, const std::string&, bool) {
  auto task = repo_->FindByID(task_id);
  if (!task) {
    if (!base::Is(task.error(), repository::ErrRecordNotFound())) return base::Fail(task.error());
    return base::Fail(base::WrapWith("task not found: " + task_id, downloader::ErrTaskNotFound()));
  }

  // A task already queued or running keeps its run. One whose stop is under
  // way is started again once that run has ended: answering success
  // without a new run would lose the start, and a run queued beside the
  // ending one would have that one's "stopped" taken for its own.
  if (auto running = downloader_->GetTask(task_id)) {
    if (running->Status == model::TaskStatusWaiting || running->Status == model::TaskStatusDownloading) {
      if (!downloader_->IsStopping(task_id)) return base::Ok();
      if (auto st = WaitUntilEnded(task_id); !st) return st;
    }
  }

  std::string type;
  if (plugin_service_) {
    if (auto detected = plugin_service_->DetectPluginType(task->URL)) type = *detected;
  }
  // A stream or file whose own plugin is off would otherwise go to a
  // catch-all that saves the playlist or the page as if it were the media.
  if (plugin_service_ && (type.empty() || type == kPagesPluginType)) {
    // A failed check is passed over and the start goes on.
    if (auto off = plugin_service_->DisabledPluginFor(task->URL); off && !off->empty()) {
      std::string why = base::Sprintf("the plugin %q for this URL is disabled: enable it under Plugins", *off);
      // No run exists that could report this failure, so the status and reason are written here.
      if (auto st = repo_->UpdateStatusAndError(task_id, model::TaskStatusFailed, why); !st) {
        logger::Errorf("Failed to update task status to Failed for %s: %v", task_id, st.error());
      }
      return base::Fail(base::WrapWith(std::move(why), downloader::ErrPluginDisabled()));
    }
  }
  // An address no plugin claims is treated as a plain file. The aria2 plugin must still exist, and
  // without a plugin service each start ends at the next check.
  if (type.empty()) type = "aria2";
  if (!plugin_service_ || !plugin_service_->GetPlugin(type)) {
    return base::Fail(base::WrapWith("unsupported download type: " + type, downloader::ErrUnsupportedType()));
  }
  // The page plugin names its file after the task: an unnamed task waits
  // for the extractor's title rather than saving under "untitled-…".
  if (type == kPagesPluginType) {
    WaitForTitle(task_id);
    // The filler may have renamed the record during the wait, and the copy read at the top would
    // still hold the old name.
    if (auto named = repo_->FindByID(task_id)) task->Name = named->Name;
  }
  std::string run_dir;
  // May change the task's name and choose another folder, so it has to come before params are
  // filled.
  if (auto st = PrepareRun(*task, run_dir); !st) return st;
  // Stored before the run is queued: written afterwards, it could overwrite the Downloading that
  // onTaskStart stores.
  if (auto st = repo_->UpdateStatus(task_id, model::TaskStatusWaiting); !st) {
    return base::Fail(base::Wrap(st.error(), "failed to update task status to Waiting"));
  }
  {
    base::MutexLock lock(runs_mu_);
    // onTaskSuccess accepts only files changed since this moment, so it is noted before the run
    // can write anything.
    run_started_[task_id] = model::Timestamp::Now();
  }
  model::DownloadParams params;
  params.ID = task_id;
  params.Type = type;
  params.URL = task->URL;
  params.Name = task->Name;
  params.Folder = task->Folder;
  // A partial left in another folder than the task's now (the download
  // folder changed since) is continued where it lies.
  if (run_dir != OutputDir(*task)) params.Dir = run_dir;
  params.Headers = ParseHeaders(task->Headers);
  params.IsLive = task->IsLive;
  params.Format = task->Format;
  if (auto started = downloader_->StartTask(params); !started) {
    // The record already says Waiting; without this it would stay so with no run behind it.
    if (auto st = repo_->UpdateStatusAndError(task_id, model::TaskStatusFailed, started.error().Message()); !st) {
      logger::Errorf("Failed to update task status to Failed for %s: %v", task_id, st.error());
    }
    return base::Fail(started.error());
  }
  return base::Ok();
}

// Decides where the run writes and under which name. run_dir is set on each path out; task is
// changed in place along with the stored record, so the caller goes on with the new values.
base::Status DownloadTaskService::PrepareRun(model::DownloadTask& task, std::string& run_dir) {
  run_dir = OutputDir(task);
  // The builder refuses such a folder; nothing is looked at there.
  if (!FolderInside(task.Folder)) return base::Ok();
  // A partial in the previous folder wins over the current one, so that what was already fetched
  // is not fetched again.
  if (!task.RunDir.empty() && task.RunDir != run_dir && HasPartialSince(task.RunDir, task.Name, task.CreatedDate)) {
    run_dir = task.RunDir;
    return base::Ok();
  }
  // A file of the task's name that is not its own partial or output is the
  // user's: the download takes a free name instead of writing over it.
  bool own = HasPartialSince(run_dir, task.Name, task.CreatedDate) ||
             (!task.FilePath.empty() && fs::path(task.FilePath).parent_path() == fs::path(run_dir) &&
              ChangedSince(task.FilePath, task.CreatedDate));
  model::DownloadTask update;
  if (!own && HasOutputNamed(run_dir, task.Name)) {
    std::lock_guard lock(create_mu_);
    std::string free_name;
    do {
      // "clip.mp4" becomes "clip-", a fresh id and ".mp4". The name has to be free both on disk
      // and among the stored tasks.
      free_name = WithSuffix(task.Name, "-" + idgen::Generate());
    } while (HasOutputNamed(run_dir, free_name) || repo_->FindByName(free_name));
    logger::Infof("Task %s: %q is taken in %s; downloading as %q", task.ID, task.Name, run_dir, free_name);
    if (task_logs_) {
      (void)task_logs_->Append(task.ID, base::Sprintf("A file named %q is already in %s; this download is saved as %q",
                                                     task.Name, run_dir, free_name));
    }
    update.Name = task.Name = free_name;
  }
  if (task.RunDir != run_dir) update.RunDir = task.RunDir = run_dir;
  // update holds only what changed; with neither a new name nor a new folder there is nothing to
  // write.
  if (update.Name.empty() && update.RunDir.empty()) return base::Ok();
  if (auto st = repo_->Update(task.ID, update); !st) {
    return base::Fail(base::Wrap(st.error(), "failed to store the task's download folder"));
  }
  return base::Ok();
}

base::Status DownloadTaskService::BatchStartDownload(const std::vector<std::string>& ids, const std::string& local_dir,
                                                     bool delete_segments) {
  std::vector<std::string> failures;
  for (const auto& id : ids) {
    // A failure does not stop the rest: each id is tried, and the answer lists those that failed.
    if (auto st = StartDownload(id, local_dir, delete_segments); !st) {
      logger::Errorf("Failed to start task %s: %v", id, st.error());
      failures.push_back("task " + id + ": " + st.error().Message());
    }
  }
  if (!failures.empty())
    return base::Fail(base::Error::New("failed to start some tasks: " + base::Join(failures, "; ")));
  return base::Ok();
}

// Bus handlers have no caller to answer to, so here and in those below a failed update is only
// logged.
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

// An ended live recording is stored as Stopped together with its file. When the file is missing
// nothing is stored at all, and the asset is registered only once the path is in the record.
void DownloadTaskService::onTaskRecorded(const model::TaskRecordedPayload& p) {
  logger::Infof("live recording stopped: %v (filePath=%q)", p.ID, p.FilePath);
  if (!IsRegularFile(p.FilePath)) {
    logger::Warnf("recorded file does not exist on disk for task %s: %s", p.ID, p.FilePath);
    return;
  }
  if (auto st = repo_->UpdateStatusAndFilePath(p.ID, model::TaskStatusStopped, p.FilePath); !st) {
    logger::Errorf("Failed to record the file path for %s: %v", p.ID, st.error());
    return;
  }
  RegisterAsset(p.ID, p.FilePath);
}

void DownloadTaskService::RegisterAsset(const std::string& id, const std::string& path) {
  // The asset service is optional. A failure here is not final: GetDownloadTasks registers an
  // existing file that has no asset yet.
  if (!asset_service_ || path.empty()) return;
  if (auto asset = asset_service_->RegisterDownloadAsset(path); !asset) {
    logger::Errorf("Failed to register download asset for %s: %v", id, asset.error());
  }
}

// Tries the path the run reported, then a search by name and log, and at last stores Success
// without a path. In that last case GetDownloadTasks searches again when the task is listed.
void DownloadTaskService::onTaskSuccess(const model::TaskSuccessPayload& p) {
  const std::string& id = p.ID;
  logger::Infof("download success: %v (filePath=%q)", id, p.FilePath);
  auto store_path = [&](const std::string& path) {
    if (auto st = repo_->UpdateStatusAndFilePath(id, model::TaskStatusSuccess, path); !st) {
      logger::Errorf("Failed to update task status and file path for %s: %v", id, st.error());
    }
    RegisterAsset(id, path);
  };
  auto store_status = [&] {
    if (auto st = repo_->UpdateStatus(id, model::TaskStatusSuccess); !st) {
      logger::Errorf("Failed to update task status to Success for %s: %v", id, st.error());
    }
  };
  auto task = repo_->FindByID(id);
  // The output is what this run wrote: a file that was there before it
  // started (the user's, of the same name) is never taken for it.
  model::Timestamp since = task ? task->CreatedDate : model::Timestamp();
  {
    base::MutexLock lock(runs_mu_);
    if (auto it = run_started_.find(id); it != run_started_.end()) since = it->second;
  }
  if (!p.FilePath.empty()) {
    if (PathExists(p.FilePath) && ChangedSince(p.FilePath, since)) {
      store_path(p.FilePath);
      return;
    }
    if (PathExists(p.FilePath)) {
      logger::Warnf("reported file of task %s was there before its run and is not its output: %s", id, p.FilePath);
    } else {
      logger::Warnf("captured file path does not exist on disk for task %s: %s", id, p.FilePath);
    }
  }
  if (!task) {
    store_status();
    return;
  }
  model::DownloadTask copy = std::move(*task);
  // The name the run reported is used for the search only; the stored name stays.
  if (std::string name(base::TrimSpace(p.OutputName)); !name.empty()) copy.Name = name;
  std::string pattern;
  std::string found = ResolveOutputPath(copy, true, &pattern, nullptr, since);
  if (!found.empty()) {
    store_path(found);
    return;
  }
  logger::Warnf("download success but file not found on disk for task %s (dir=%s, name=%s, pattern=%s)", id,
                OutputDir(copy), copy.Name, pattern);
  store_status();
}

// With download folder "/dl", folder "/etc" gives "/dl/etc". Trailing slashes are stripped because
// callers compare the result with RunDir as plain text. A ".." is resolved here, not refused;
// FolderInside tests for that.
std::string DownloadTaskService::OutputDir(const model::DownloadTask& task) const {
  std::string dir = cfg_->GetLocalDir();
  if (task.Folder.empty()) return dir;
  // As the command builder joins them: a folder written from the root
  // ("/etc") still lies below the download folder.
  dir = (fs::path(dir) / fs::path(task.Folder).relative_path()).lexically_normal().string();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

// Finds a task's output by name and then, if asked, through its log; empty means not found.
// folders is the list's shared folder cache and may be null, in which case the disk is searched
// afresh. pattern_out may be null and serves for messages only.
std::string DownloadTaskService::ResolveOutputPath(const model::DownloadTask& task, bool infer_from_logs,
                                                   std::string* pattern_out, FolderIndex* folders,
                                                   const model::Timestamp& since) {
  std::string dir = OutputDir(task);
  // The directory is matched literally; the name keeps its pattern
  // characters.
  std::string pattern = dir + "/" + task.Name + ".*";
  if (pattern_out) *pattern_out = pattern;
  std::vector<std::string> matches =
      folders ? folders->Matches(dir, task.Name) : base::Glob(base::GlobEscape(dir) + "/" + task.Name + ".*");
  // Only a download's output, written since the run (or the task) began.
  std::erase_if(matches, [&](const std::string& m) {
    std::string ext = fs::path(m).extension().string();
    // The extension comes with its dot, so a size below 2 means none or a bare dot.
    // "clip.mp4.part" ends in ".part" and drops out as a leftover.
    return ext.size() < 2 || !downloader::IsDirectExt(ext.substr(1)) || !ChangedSince(m, since);
  });
  // The list searches again on every request; its lines are written once
  // per task and state of its folder. A finished download's search is
  // always logged.
  const bool log = !folders || search_log_.First(task.ID, SearchState(task, dir, folders->ModTime(dir), matches));
  if (log) {
    logger::Infof("download output fallback glob: task=%s name=%q folder=%q expectedDir=%s pattern=%s matches=%d",
                  task.ID, task.Name, task.Folder, dir, pattern, static_cast<int>(matches.size()));
  }
  if (!matches.empty()) {
    if (log) {
      std::vector<std::string> preview(matches.begin(), matches.begin() + std::min<size_t>(5, matches.size()));
      logger::Infof("download output matches preview for %s: %v", task.ID, "[" + base::Join(preview, " ") + "]");
    }
    return BestFile(matches);
  }
  if (!infer_from_logs) return "";
  auto lines = downloader_->GetTaskLogs(task.ID);
  if (!lines) {
    logger::Warnf("failed to read task logs for output path inference %s: %v", task.ID, lines.error());
    return "";
  }
  for (const auto& candidate : InferOutputFromLogs(*lines, dir)) {
    // The log may name files that were removed or were there before; the first candidate that
    // exists and changed since the limit is taken.
    if (IsRegularFile(candidate) && ChangedSince(candidate, since)) {
      if (log) logger::Infof("download output inferred from logs for %s: %s", task.ID, candidate);
      return candidate;
    }
  }
  return "";
}

// Listing also repairs: it looks for outputs whose recorded file is missing, stores the path found
// for successful tasks and registers assets that were lacking.
base::Result<DownloadTaskResult> DownloadTaskService::GetDownloadTasks(const model::DownloadTaskPagination& p) {
  auto page = repo_->FindWithPagination(p);
  if (!page) return base::Fail(page.error());
  DownloadTaskResult result;
  result.Total = page->Total;
  // Each download folder is read once for the whole page.
  FolderIndex folders(&listings_);
  for (auto& task : page->Items) {
    DownloadTaskWithFile item;
    item.Task = task;
    if (!task.FilePath.empty()) {
      // A recorded path is shown even when the file is gone, with Exists left false, unless the
      // search below finds another.
      item.File = task.FilePath;
      item.Exists = IsRegularFile(task.FilePath);
    }
    if (!item.Exists) {
      // Only a successful task's log is searched for the output; for others a match by name has to
      // do.
      bool success = task.Status == model::TaskStatusSuccess;
      std::string found = ResolveOutputPath(task, success, nullptr, &folders, task.CreatedDate);
      if (!found.empty()) {
        item.Exists = true;
        item.File = found;
        // The update writes the status too, so it is kept to tasks that are Success already; a
        // stopped one would otherwise turn into a success.
        if (success && task.FilePath != found) {
          if (auto st = repo_->UpdateStatusAndFilePath(task.ID, model::TaskStatusSuccess, found); !st) {
            logger::Errorf("Failed to backfill task file path for %s: %v", task.ID, st.error());
          }
        }
      }
    }
    if (!item.File.empty() && asset_service_) {
      auto asset = asset_service_->FindByPath(item.File);
      if (asset) {
        item.AssetID = asset->ID;
      } else if (!base::Is(asset.error(), repository::ErrRecordNotFound())) {
        return base::Fail(asset.error());
      } else if (item.Exists) {
        auto registered = asset_service_->RegisterDownloadAsset(item.File);
        if (!registered) return base::Fail(registered.error());
        item.AssetID = registered->ID;
      }
    }
    item.Task.Type = "";
    result.List.push_back(std::move(item));
  }
  return result;
}

// The record is looked up first, so an unknown id gives ErrTaskNotFound rather than whatever the
// log reader would say.
base::Result<std::vector<std::string>> DownloadTaskService::GetDownloadLog(const std::string& id) {
  auto task = repo_->FindByID(id);
  if (!task) {
    if (!base::Is(task.error(), repository::ErrRecordNotFound())) return base::Fail(task.error());
    return base::Fail(downloader::ErrTaskNotFound());
  }
  return downloader_->GetTaskLogs(id);
}

namespace {

constexpr std::string_view kCutOffReason = "the engine stopped while the task was running";

}  // namespace

// Marks each task stored as Downloading or Waiting as failed, without asking the downloader
// whether it runs. It therefore belongs before the first start of a new process; called later it
// would fail live downloads.
base::Status DownloadTaskService::ResetInterruptedTasks() {
  auto tasks = repo_->FindByStatus({std::string(model::TaskStatusDownloading), std::string(model::TaskStatusWaiting)});
  if (!tasks) return base::Fail(tasks.error());
  for (const auto& task : *tasks) {
    if (auto st = repo_->UpdateStatusAndError(task.ID, model::TaskStatusFailed, kCutOffReason); !st) {
      logger::Errorf("Failed to reset task status for %s: %v", task.ID, st.error());
      // The log line is skipped too, so the log does not report a failure the record does not
      // show.
      continue;
    }
    // The log otherwise ends mid-download, as if the task were still running.
    if (!task_logs_) continue;
    // task is the copy read before the reset, so its Status still names the state the task was cut
    // off in.
    std::string line =
        "Task failed: the engine stopped while the task was " + task.Status + "; start it again to continue";
    if (auto st = task_logs_->Append(task.ID, line); !st) {
      logger::Warnf("Failed to append reset log for %s: %v", task.ID, st.error());
    }
  }
  return base::Ok();
}

}  // namespace quillon::service
