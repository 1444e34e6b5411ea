// Deleting tasks together with the files their downloads left on disk.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include <re2/re2.h>

#include "common/base/format.h"
#include "common/base/strings.h"
#include "internal/config/config.h"
#include "internal/logger/logger.h"
#include "internal/model/download_name.h"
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

// What follows "<name>." in a file the task's download produced: the output
// itself ("mp4"), or a leftover of a run: aria2's control file
// ("mp4.aria2"), yt-dlp's partial files and fragments ("part",
// "mp4.part", "f137.mp4.part", "mp4.part-Frag3", "mp4.ytdl") and temporary
// files. A longer rest ("v2.mp4") belongs to another name.
bool IsTaskFileRest(const std::string& rest) {
  static const RE2 output(R"re([^.]+)re");
  static const RE2 leftover(R"re((?:f[0-9]+\.)?(?:[^.]+\.)?(?:aria2|part|ytdl|temp|part-Frag[0-9]+(?:\.part)?))re");
  return RE2::FullMatch(rest, output) || RE2::FullMatch(rest, leftover);
}

// The leftovers that follow "<file>." of an output file already known.
bool IsLeftoverRest(const std::string& rest) {
  static const RE2 leftover(R"re(aria2|part|ytdl|temp|part-Frag[0-9]+(?:\.part)?)re");
  return RE2::FullMatch(rest, leftover);
}

// Entries of dir whose names are prefix followed by a rest that accept
// takes; the name is compared as written, so pattern characters in it are
// plain characters. Directories are left out.
template <class Accept>
void CollectByPrefix(const std::string& dir, const std::string& prefix, Accept accept, std::set<std::string>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (const auto& entry : it) {
    std::string file = entry.path().filename().string();
    if (!file.starts_with(prefix) || !accept(file.substr(prefix.size()))) continue;
    std::error_code sec;
    auto st = entry.symlink_status(sec);
    if (sec || fs::is_directory(st)) continue;
    out.insert(entry.path().string());
  }
}

// Removes path when it is a regular file whose folder lies inside both
// roots (already resolved). The final name is examined and removed through
// the folder's descriptor, so a link swapped in meanwhile is not followed.
// removed: whether a file went; a missing file is no failure.
base::Status RemoveInside(const std::string& path, const std::string& task_root, const std::string& download_root,
                          bool& removed) {
  removed = false;
  fs::path p(path);
  std::string parent = RealPath(p.parent_path().string());
  if (parent.empty()) return base::Ok();  // the folder itself is gone
  if (!Within(parent, task_root) || !Within(parent, download_root)) {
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

  std::string download_root = RealPath(cfg_->GetLocalDir());
  std::string dir = OutputDir(task);
  std::string task_root = RealPath(dir);
  std::set<std::string> files;
  if (!task.FilePath.empty()) {
    files.insert(task.FilePath);
    fs::path recorded(task.FilePath);
    CollectByPrefix(recorded.parent_path().string(), recorded.filename().string() + ".", IsLeftoverRest, files);
  }
  // A name that is no plain file name (older records) is not looked for.
  bool plain_name = !task.Name.empty() && model::NormalizeDownloadName(task.Name).has_value();
  if (plain_name && !task_root.empty()) CollectByPrefix(dir, task.Name + ".", IsTaskFileRest, files);
  if (files.empty() && plain_name) {
    // The file the list shows, where only the log names it (BBDown puts it
    // in a folder of its own). The name's pattern match is not trusted for
    // a delete: it may be another task's file.
    std::string located = ResolveOutputPath(task, task.Status == model::TaskStatusSuccess);
    fs::path l(located);
    if (!located.empty() && (l.parent_path() != fs::path(dir) || l.filename().string().starts_with(task.Name + "."))) {
      files.insert(located);
    }
  }

  std::vector<std::string> errors;
  if (!files.empty() && (download_root.empty() || task_root.empty())) {
    // Nothing to resolve against: whatever exists lies outside any folder
    // of this task.
    for (const auto& f : files) {
      std::error_code ec;
      if (fs::exists(fs::symlink_status(f, ec))) {
        errors.push_back(base::Sprintf("not removed: %q is outside the download folder", f));
      }
    }
  } else {
    for (const auto& f : files) {
      bool gone = false;
      if (auto st = RemoveInside(f, task_root, download_root, gone); !st) {
        errors.push_back(st.error().Message());
      } else if (gone) {
        logger::Infof("Removed file of deleted task %s: %s", id, f);
        removed.push_back(f);
      }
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
