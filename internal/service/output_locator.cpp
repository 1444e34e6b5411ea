/*
 * Turns a download's name pattern or its console output into paths on disk. Log lines give
 * candidate paths, some taken straight from the text and some put together from a title and page
 * number and then looked up in the folder. Pattern lookups go from FolderIndex, which reads a
 * folder once per index, to an optional FolderListings shared between indexes under a mutex. Both
 * hold listings sorted by name, and the prefix search depends on that order.
 */
#include "internal/service/output_locator.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <ctime>

#include <algorithm>
#include <filesystem>
#include <map>

#include <re2/re2.h>

#include "common/base/strings.h"
#include "common/netx/mime.h"

namespace quillon::service {
namespace {

namespace fs = std::filesystem;

std::string Extension(const std::string& path) { return fs::path(path).extension().string(); }

}  // namespace

// Goes by the extension alone and opens no file, so paths that do not exist are accepted too. No
// matches give an empty string.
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
    // Backspaces from console progress output would otherwise sit inside the text the patterns
    // look for.
    std::erase(cleaned, '\b');
    std::string_view line = base::TrimSpace(cleaned);
    if (line.empty()) continue;

    re2::StringPiece in(line.data(), line.size());
    std::string capture;
    // Each match moves the view forward, so one line can yield several paths; the page search
    // below therefore starts from a fresh view.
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
    // The closing bracket keeps pages apart: with start "2" the prefix "[P2]" does not match a
    // file beginning "[P21]".
    std::string prefix = "[P" + start + "]";
    if (auto it = pages.find(start); it != pages.end()) {
      // Added without checking that the file exists; the folder scan below adds what is really
      // there.
      candidates.push_back((folder / (prefix + it->second + ".mp4")).string());
    }
    static const std::vector<std::string> media = {".mp4", ".mkv", ".flv", ".webm", ".m4a", ".mp3", ".aac"};
    std::vector<std::string> found;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      // Kept apart from ec, so an entry that cannot be examined is skipped without ending the
      // scan.
      std::error_code fec;
      if (!it->is_regular_file(fec)) continue;
      std::string name = it->path().filename().string();
      std::string ext = base::ToLower(it->path().extension().string());
      if (name.starts_with(prefix) && std::ranges::find(media, ext) != media.end())
        found.push_back(it->path().string());
    }
    // Directory order is unspecified; sorting makes the choice of BestFile repeatable.
    std::ranges::sort(found);
    if (!found.empty()) candidates.push_back(BestFile(found));
  }
  return candidates;
}

namespace {

// readdir rather than a directory iterator: glob sees "." and ".." too.
std::vector<std::string> ReadSorted(const std::string& dir) {
  std::vector<std::string> names;
  // An empty dir means the root, as "" + "/" + name does in a pattern. A folder that cannot be
  // opened gives no names.
  if (DIR* d = ::opendir(dir.empty() ? "/" : dir.c_str())) {
    while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

int64_t Nanos(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

}  // namespace

FolderListings::Names FolderListings::Entries(const std::string& dir, int64_t* mtime_ns) {
  if (mtime_ns) *mtime_ns = 0;
  struct stat st {};
  if (::stat(dir.empty() ? "/" : dir.c_str(), &st) != 0) return std::make_shared<const std::vector<std::string>>();
  const int64_t mtime = Nanos(st.st_mtim);
  if (mtime_ns) *mtime_ns = mtime;
  {
    base::MutexLock lock(mu_);
    // The lock is not held while the folder is read, so a slow disk does not block other callers;
    // two may read the same folder at once, and the later store wins.
    if (auto it = kept_.find(dir); it != kept_.end() && it->second.mtime_ns == mtime) return it->second.names;
  }
  // Taken before the reading: a clock read afterwards would count a slow reading as age and could
  // keep a listing of a folder changed moments before.
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  auto names = std::make_shared<const std::vector<std::string>>(ReadSorted(dir));
  base::MutexLock lock(mu_);
  if (Nanos(now) - mtime > 1'000'000'000) {
    // Download folders are few; a bound keeps a long-running engine from
    // collecting every folder it was ever asked about.
    if (kept_.size() >= 256) kept_.clear();
    kept_[dir] = Listing{mtime, names};
  } else {
    kept_.erase(dir);
  }
  return names;
}

const std::vector<std::string>& FolderIndex::entries(const std::string& dir) {
  auto it = folders_.find(dir);
  if (it != folders_.end()) return *it->second.names;
  Folder folder;
  if (listings_) {
    folder.names = listings_->Entries(dir, &folder.mtime_ns);
  } else {
    struct stat st {};
    if (::stat(dir.empty() ? "/" : dir.c_str(), &st) == 0) folder.mtime_ns = Nanos(st.st_mtim);
    folder.names = std::make_shared<const std::vector<std::string>>(ReadSorted(dir));
  }
  return *folders_.emplace(dir, std::move(folder)).first->second.names;
}

// Never reads the folder itself, so call it after a Matches that did; names with a '/' do not.
int64_t FolderIndex::ModTime(const std::string& dir) const {
  auto it = folders_.find(dir);
  return it == folders_.end() ? 0 : it->second.mtime_ns;
}

bool OutputSearchLog::First(const std::string& task_id, uint64_t state) {
  const uint64_t key = std::hash<std::string>{}(task_id);
  base::MutexLock lock(mu_);
  // Leaves an existing entry untouched. Only the latest state is held, so states 1, 2, 1 each
  // count as new.
  auto [it, added] = logged_.try_emplace(key, state);
  if (added) return true;
  if (it->second == state) return false;
  it->second = state;
  return true;
}

std::vector<std::string> FolderIndex::Matches(const std::string& dir, const std::string& name) {
  if (name.find('/') != std::string::npos) return base::Glob(base::GlobEscape(dir) + "/" + name + ".*");
  // The added ".*" guarantees a special character, so the search below always finds one: "a" gives
  // the prefix "a.", "q?" gives "q".
  const std::string pattern = name + ".*";
  // Every match starts with the pattern's text before its first special
  // character, so only the sorted run of entries with that start is matched:
  // a page asks for 50 names in a folder that may hold thousands of files.
  const std::string_view prefix(pattern.data(), pattern.find_first_of("*?[\\"));
  const std::vector<std::string>& names = entries(dir);
  std::vector<std::string> out;
  for (auto it = std::lower_bound(names.begin(), names.end(), prefix); it != names.end() && it->starts_with(prefix);
       ++it) {
    if (::fnmatch(pattern.c_str(), it->c_str(), FNM_PERIOD) == 0) out.push_back(dir + "/" + *it);
  }
  return out;
}

}  // namespace quillon::service
