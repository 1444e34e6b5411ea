/*
 * Finds the videos below a folder and turns them into the entries a Service returns. NewService
 * checks the folder once and hands out a FolderService, which keeps just the path, so each call to
 * GetVideoDetails walks the tree afresh through WalkVideoFiles. Walk recurses over the sorted
 * names from ReadDirNames and collects relative paths in one shared vector. A read error at any
 * depth passes up unchanged and drops the partial list.
 */
#include "player/internal/video/folder_service.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "player/internal/video/paths.h"
#include "player/internal/video/video_files.h"

namespace quillon::player::video {
namespace {

base::Status ReadDirNames(const std::string& dir, std::vector<std::string>& names) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return base::Fail(base::ErrnoError("open " + dir, errno));
  // readdir returns null both at the end and on failure; only errno tells them apart, so it is
  // cleared before each call.
  errno = 0;
  while (dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  // Saved first, since closedir may overwrite errno.
  int err = errno;
  closedir(d);
  if (err != 0) return base::Fail(base::ErrnoError("readdir " + dir, err));
  std::sort(names.begin(), names.end());
  return base::Ok();
}

base::Status Walk(const RealRoot& root, const std::string& dir, const std::string& rel, std::vector<std::string>& out) {
  std::vector<std::string> names;
  if (auto st = ReadDirNames(dir, names); !st) return st;
  for (const std::string& name : names) {
    std::string path = dir + "/" + name;
    std::string rel_path = rel.empty() ? name : rel + "/" + name;
    struct stat info {};
    // lstat sees the link itself, so a directory link that points back up cannot make Walk recurse
    // forever.
    if (lstat(path.c_str(), &info) != 0) return base::Fail(base::ErrnoError("lstat " + path, errno));
    if (S_ISDIR(info.st_mode)) {
      if (auto st = Walk(root, path, rel_path, out); !st) return st;
      continue;
    }
    if (S_ISLNK(info.st_mode)) {
      // A link counts when it leads to a file inside the video folder (the
      // stream route serves nothing else); links to directories, links
      // out of the folder, dangling links and loops are left alone.
      struct stat target {};
      if (stat(path.c_str(), &target) != 0 || S_ISDIR(target.st_mode) || !root.Resolve(path)) continue;
    }
    // For a link, its own name decides, not its target's.
    if (IsAllowedExt(name)) out.push_back(std::move(rel_path));
  }
  return base::Ok();
}

class FolderService final : public Service {
 public:
  explicit FolderService(std::string dir) : video_dir_(std::move(dir)) {}
  std::string GetVideoDir() const override { return video_dir_; }

  base::Result<std::vector<VideoDetails>> GetVideoDetails() const override {
    auto files = WalkVideoFiles(video_dir_);
    if (!files) return base::Fail(base::Wrap(files.error(), "failed to scan video directory"));
    std::vector<VideoDetails> videos;
    videos.reserve(files->size());
    for (const std::string& rel : *files) {
      std::string file = JoinPath(video_dir_, rel);
      // If the file vanished after the walk, the joined path stays and the video is still listed.
      if (auto real = RealPath(file)) file = std::move(*real);
      videos.push_back({MakeVideo(rel), "", std::move(file)});
    }
    return videos;
  }

 private:
  std::string video_dir_;
};

}  // namespace

base::Result<std::vector<std::string>> WalkVideoFiles(const std::string& dir) {
  std::vector<std::string> out;
  const RealRoot root(dir);
  if (auto st = Walk(root, dir, "", out); !st) return base::Fail(st.error());
  return out;
}

base::Result<std::unique_ptr<Service>> NewService(std::string_view videoDir, std::string_view) {
  if (videoDir.empty()) return base::Fail("video directory not configured");
  struct stat info {};
  // Other stat failures, or a path that is a file, pass here and surface when the folder is
  // listed.
  if (stat(std::string(videoDir).c_str(), &info) != 0 && errno == ENOENT) {
    return base::Fail("video directory does not exist: " + std::string(videoDir));
  }
  return std::unique_ptr<Service>(std::make_unique<FolderService>(std::string(videoDir)));
}

}  // namespace quillon::player::video
