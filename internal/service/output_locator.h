// Finding the file a download produced: the names its output pattern
// matches in the download folder, and BBDown's console lines.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/base/glob.h"
#include "common/base/thread_annotations.h"

namespace quillon::service {

// The output of a download: the first match with a video media type, else
// the first (matches in name order).
std::string BestFile(const std::vector<std::string>& matches);

// Candidate output paths read from BBDown's console lines.
std::vector<std::string> InferOutputFromLogs(const std::vector<std::string>& lines, const std::string& dir);

// The entries of download folders, each read once, answering the output
// pattern "<dir>/<name>.*" the way base::Glob does: the name keeps its pattern
// characters (with '\\' escaping), a leading '.' is matched only by a '.',
// matches come in name order. A name with a '/' reaches into subfolders
// and is handed to base::Glob itself. Not safe for concurrent use; one index
// serves one page of the task list.
// The sorted entries of download folders, kept from one page to the next
// while a folder is unchanged: its modification time moves with every entry
// added, removed or renamed. A listing is kept only when the folder's last
// change is more than a second older than the reading, since a change in
// the same clock tick would leave the time as it was. Safe for concurrent
// use.
class FolderListings {
 public:
  using Names = std::shared_ptr<const std::vector<std::string>>;
  // mtime_ns, when given, receives the folder's modification time (0 when
  // it cannot be read).
  Names Entries(const std::string& dir, int64_t* mtime_ns = nullptr);

 private:
  struct Listing {
    int64_t mtime_ns = 0;
    Names names;
  };
  base::Mutex mu_;
  std::map<std::string, Listing> kept_ GUARDED_BY(mu_);
};

class FolderIndex {
 public:
  // listings (may be null) keeps folders read by earlier pages.
  explicit FolderIndex(FolderListings* listings = nullptr) : listings_(listings) {}
  std::vector<std::string> Matches(const std::string& dir, const std::string& name);
  // The modification time of dir as its listing was read (0 when it was
  // not read, or could not be).
  int64_t ModTime(const std::string& dir) const;

 private:
  struct Folder {
    FolderListings::Names names;
    int64_t mtime_ns = 0;
  };
  const std::vector<std::string>& entries(const std::string& dir);
  FolderListings* listings_;
  std::map<std::string, Folder> folders_;
};

// Which task/folder states have had their output search logged: the task
// list looks for the same missing files on every request, and its lines
// would otherwise push the engine's history out of the log. Remembers a
// digest per task, so a change of name, folder, folder contents or matches
// is logged again. Safe for concurrent use.
class OutputSearchLog {
 public:
  // True when this state of the task is new (and now remembered).
  bool First(const std::string& task_id, uint64_t state) EXCLUDES(mu_);

 private:
  base::Mutex mu_;
  // By a digest of the task id: a few bytes per task over any number of
  // tasks.
  std::unordered_map<uint64_t, uint64_t> logged_ GUARDED_BY(mu_);
};

}  // namespace quillon::service
