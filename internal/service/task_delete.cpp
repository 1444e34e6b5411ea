// Deleting tasks together with the files their downloads left on disk.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <set>
#include <thread>

#include "common/base/format.h"
#include "common/base/strings.h"
#include "internal/config/config.h"
#include "internal/logger/logger.h"
#include "internal/model/download_name.h"
#include "internal/service/task_files.h"
#include "internal/service/task_service.h"

namespace quillon::service {
namespace {

namespace fs = std::filesystem;

// How long a delete waits for a stopped download's program to end.
constexpr auto kStopWait = std::chrono::seconds(20);

// The path with every symbolic link resolved, or empty when it does not
// exist.
std::string RealPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return "";
  return buf;
}

bool Within(const std::string& path, const std::string& root) {
  if (root.empty() || path.empty()) return false;
  if (path == root) return true;
  std::string prefix = root.ends_with('/') ? root : root + "/";
  return path.starts_with(prefix);
}

// Removes path when it is a regular file whose folder lies inside one of
// the task's folders (already resolved: a folder the user linked to another
// disk is the place the task wrote to). The final name is examined and
// removed through the folder's descriptor, so a link swapped in meanwhile
// is not followed. removed: whether a file went; a missing file is no
// failure.
base::Status RemoveInside(const std::string& path, const std::vector<std::string>& roots, bool& removed) {
  removed = false;
  fs::path p(path);
  std::string parent = RealPath(p.parent_path().string());
  if (parent.empty()) return base::Ok();  // the folder itself is gone
  if (std::none_of(roots.begin(), roots.end(), [&](const std::string& root) { return Within(parent, root); })) {
    return base::Fail(base::Sprintf("not removed: %q is outside the download folder", path));
  }
  int dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return base::Fail(base::ErrnoError("open " + parent, errno));
  std::string name = p.filename().string();
  struct stat st {};
  base::Status result = base::Ok();
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) result = base::Fail(base::ErrnoError("stat " + path, errno));
  } else if (S_ISLNK(st.st_mode)) {
    result = base::Fail(base::Sprintf("not removed: %q is a symbolic link", path));
  } else if (!S_ISREG(st.st_mode)) {
    result = base::Fail(base::Sprintf("not removed: %q is not a regular file", path));
  } else if (::unlinkat(dir, name.c_str(), 0) != 0) {
    if (errno != ENOENT) result = base::Fail(base::ErrnoError("remove " + path, errno));
  } else {
    removed = true;
  }
  ::close(dir);
  return result;
}

bool PathExists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec)) && !ec;
}

}  // namespace

base::Status DownloadTaskService::StopAndWait(const std::string& id) {
  auto active = [&] {
    auto info = downloader_->GetTask(id);
    return info && (info->Status == model::TaskStatusWaiting || info->Status == model::TaskStatusDownloading);
  };
  if (!active()) return base::Ok();
  // Already ending on its own is as good as stopped.
  (void)downloader_->StopTask(id);
  // The program may still be writing; its files go only once it has ended.
  return WaitUntilEnded(id);
}

base::Status DownloadTaskService::WaitUntilEnded(const std::string& id) {
  auto active = [&] {
    auto info = downloader_->GetTask(id);
    return info && (info->Status == model::TaskStatusWaiting || info->Status == model::TaskStatusDownloading);
  };
  auto deadline = std::chrono::steady_clock::now() + kStopWait;
  while (active()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return base::Fail(base::Error::New("the download did not stop in time"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return base::Ok();
}

base::Status DownloadTaskService::DeleteWithFiles(const std::string& id, std::vector<std::string>& removed) {
  auto found = repo_->FindByID(id);
  if (!found) {
    // A task that is already gone has nothing left to delete.
    if (base::Is(found.error(), repository::ErrRecordNotFound())) return base::Ok();
    return base::Fail(found.error());
  }
  const model::DownloadTask& task = *found;
  if (auto st = StopAndWait(id); !st) return st;

  // Only what the task's runs wrote goes: files of the user's that share
  // its name, or that lay there before it, stay.
  const model::Timestamp since = task.CreatedDate;
  std::vector<std::string> dirs, roots;
  auto add_dir = [&](const std::string& dir, bool trusted) {
    if (dir.empty() || std::find(dirs.begin(), dirs.end(), dir) != dirs.end()) return;
    dirs.push_back(dir);
    if (std::string real = RealPath(dir); trusted && !real.empty()) roots.push_back(real);
  };
  // The folder the engine last wrote into, and the task's folder now when
  // it lies inside the download folder as written.
  add_dir(task.RunDir, true);
  add_dir(OutputDir(task), FolderInside(task.Folder));

  std::set<std::string> files;
  if (!task.FilePath.empty()) {
    // One outside the task's folders is named in the answer as refused.
    std::string parent = RealPath(fs::path(task.FilePath).parent_path().string());
    bool inside = std::any_of(roots.begin(), roots.end(), [&](const std::string& r) { return Within(parent, r); });
    if (ChangedSince(task.FilePath, since) || (!inside && PathExists(task.FilePath))) {
      files.insert(task.FilePath);
    } else if (PathExists(task.FilePath)) {
      logger::Infof("Kept %s of deleted task %s: it was there before the task", task.FilePath, id);
    }
    fs::path recorded(task.FilePath);
    for (auto& f : FilesNamed(recorded.parent_path().string(), recorded.filename().string(), IsLeftoverRest)) {
      if (ChangedSince(f, since)) files.insert(std::move(f));
    }
  }
  // A name that is no plain file name (older records) is not looked for.
  bool plain_name = !task.Name.empty() && model::NormalizeDownloadName(task.Name).has_value();
  if (task.FilePath.empty() && plain_name) {
    for (const auto& dir : dirs) {
      for (auto& f : DownloadFilesSince(dir, task.Name, since)) files.insert(std::move(f));
    }
    if (files.empty() && !dirs.empty()) {
      // The file the log names (BBDown puts it in a folder of its own).
      if (auto lines = downloader_->GetTaskLogs(task.ID)) {
        for (const auto& candidate : InferOutputFromLogs(*lines, dirs.back())) {
          std::error_code ec;
          if (fs::is_regular_file(fs::symlink_status(candidate, ec)) && WrittenSince(candidate, since)) {
            files.insert(candidate);
            break;
          }
        }
      }
    }
  }

  std::vector<std::string> errors;
  for (const auto& f : files) {
    bool gone = false;
    if (auto st = RemoveInside(f, roots, gone); !st) {
      errors.push_back(st.error().Message());
    } else if (gone) {
      logger::Infof("Removed file of deleted task %s: %s", id, f);
      removed.push_back(f);
    }
  }
  if (!errors.empty()) return base::Fail(base::Error::New(base::Join(errors, "; ")));
  return repo_->Delete(id);
}

DownloadTaskService::DeletedFiles DownloadTaskService::DeleteDownloadTasksWithFiles(
    const std::vector<std::string>& ids) {
  DeletedFiles out;
  for (const auto& id : ids) {
    if (auto st = DeleteWithFiles(id, out.removed); !st) {
      logger::Errorf("Failed to delete task %s with its files: %v", id, st.error());
      out.failed.emplace_back(id, st.error().Message());
    }
  }
  return out;
}

}  // namespace quillon::service
