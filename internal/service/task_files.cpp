#include "internal/service/task_files.h"

#include <sys/stat.h>

#include <filesystem>

#include <re2/re2.h>

#include "internal/pkg/downloader/downloader.h"

namespace quillon::service {
namespace {

namespace fs = std::filesystem;

int64_t Nanos(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

// File times come from the kernel's coarse clock, which lags the clock a
// time was read from by up to one of its ticks, and more on a busy virtual
// machine (5 ms seen with 4 ms ticks). Nobody places a file of their own a
// tenth of a second before a task starts.
constexpr int64_t kFileClockSlack = 100'000'000;

int64_t SinceNanos(const model::Timestamp& since) {
  return since.Unix() * 1'000'000'000 + since.Nanosecond() - kFileClockSlack;
}

bool Stat(const std::string& path, struct stat& st) { return ::lstat(path.c_str(), &st) == 0; }

}  // namespace

bool FolderInside(const std::string& folder) {
  fs::path rel = fs::path(folder).relative_path().lexically_normal();
  return rel.empty() || *rel.begin() != "..";
}

bool ChangedSince(const std::string& path, const model::Timestamp& since) {
  struct stat st {};
  return Stat(path, st) && Nanos(st.st_ctim) >= SinceNanos(since);
}

bool WrittenSince(const std::string& path, const model::Timestamp& since) {
  struct stat st {};
  const int64_t from = SinceNanos(since);
  return Stat(path, st) && Nanos(st.st_ctim) >= from && Nanos(st.st_mtim) >= from;
}

bool IsLeftoverRest(const std::string& rest) {
  static const RE2 leftover(R"re(aria2|aria2\.origin|part|ytdl|temp|part-Frag[0-9]+(?:\.part)?)re");
  return RE2::FullMatch(rest, leftover);
}

bool IsPartialRest(const std::string& rest) {
  // "f137.mp4.part", "mp4.part-Frag3", "mp4.aria2", "temp.mp4", "part".
  static const RE2 partial(
      R"re((?:f[0-9]+\.)?(?:([^.]+)\.)?(?:aria2|aria2\.origin|part|ytdl|part-Frag[0-9]+(?:\.part)?)|temp\.([^.]+))re");
  std::string ext, temp_ext;
  if (!RE2::FullMatch(rest, partial, &ext, &temp_ext)) return false;
  if (!ext.empty() && !downloader::IsDirectExt(ext)) return false;
  return temp_ext.empty() || downloader::IsDirectExt(temp_ext);
}

bool IsDownloadRest(const std::string& rest) {
  if (rest.find('.') == std::string::npos && downloader::IsDirectExt(rest)) return true;
  return IsPartialRest(rest);
}

std::vector<std::string> FilesNamed(const std::string& dir, const std::string& name,
                                    bool (*accept)(const std::string& rest)) {
  std::vector<std::string> out;
  const std::string prefix = name + ".";
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (const auto& entry : it) {
    std::string file = entry.path().filename().string();
    if (!file.starts_with(prefix) || !accept(file.substr(prefix.size()))) continue;
    // A link stays in: removing refuses it by name, so the caller learns
    // of it; folders are never a download's file.
    std::error_code sec;
    auto st = entry.symlink_status(sec);
    if (sec || fs::is_directory(st)) continue;
    out.push_back(entry.path().string());
  }
  return out;
}

std::vector<std::string> DownloadFilesSince(const std::string& dir, const std::string& name,
                                            const model::Timestamp& since) {
  std::vector<std::string> out;
  for (auto& f : FilesNamed(dir, name, IsDownloadRest)) {
    if (WrittenSince(f, since)) out.push_back(std::move(f));
  }
  return out;
}

bool HasPartialSince(const std::string& dir, const std::string& name, const model::Timestamp& since) {
  for (const auto& f : FilesNamed(dir, name, IsPartialRest)) {
    if (ChangedSince(f, since)) return true;
  }
  return false;
}

bool HasOutputNamed(const std::string& dir, const std::string& name) {
  // A name with its extension ("clip.mp4") is saved as written.
  if (size_t dot = name.rfind('.'); dot != std::string::npos && downloader::IsDirectExt(name.substr(dot + 1))) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(fs::path(dir) / name, ec))) return true;
  }
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return false;
  const std::string prefix = name + ".";
  for (const auto& entry : it) {
    std::string file = entry.path().filename().string();
    if (!file.starts_with(prefix)) continue;
    std::string rest = file.substr(prefix.size());
    // Links and folders too: whatever sits there would be written through
    // or refused.
    if (rest.find('.') == std::string::npos && downloader::IsDirectExt(rest)) return true;
  }
  return false;
}

}  // namespace quillon::service
