#include "player/internal/video/db_service.h"

#include <sys/stat.h>

#include <optional>

#include "common/base/glob.h"
#include "common/base/strings.h"
#include "common/dbx/database.h"
#include "internal/model/download_task.h"
#include "player/internal/video/paths.h"

namespace quillon::player::video {
namespace {

// The columns of the engine's task table the player reads; only status,
// name, folder, file_path and created_date shape the answer.
constexpr std::string_view kSuccessTasks =
    "SELECT id, name, type, url, folder, headers, is_live, status, file_path, log, created_date, updated_date "
    "FROM download_tasks WHERE status = ? ORDER BY created_date DESC";

struct TaskFile {
  std::string name;
  std::string folder;
  std::string file_path;
};

// A stream's playlist is no file a browser plays.
bool IsPlaylist(std::string_view path) {
  std::string ext = base::ToLower(ExtensionOf(path));
  return ext == ".m3u8" || ext == ".m3u" || ext == ".mpd";
}

// The first file, in lexical order, named after the task with any extension
// but a playlist's (a stream download may leave its playlist beside the video).
// The folder is literal; the task name's wildcards act as wildcards, as they
// do where the engine looks for the same file.
std::optional<std::string> FindByName(const std::string& dir, const std::string& name) {
  for (std::string& match : base::Glob(base::GlobEscape(dir) + "/" + name + ".*")) {
    if (!IsPlaylist(match)) return std::move(match);
  }
  return std::nullopt;
}

class DBService final : public Service {
 public:
  DBService(std::unique_ptr<dbx::Database> db, std::string dir) : db_(std::move(db)), video_dir_(std::move(dir)) {}
  std::string GetVideoDir() const override { return video_dir_; }

  base::Result<std::vector<VideoDetails>> GetVideoDetails() const override {
    std::vector<TaskFile> tasks;
    auto st = db_->Query(kSuccessTasks, {model::TaskStatusSuccess}, [&](const dbx::Row& row) {
      tasks.push_back({row.Text(1), row.Text(4), row.Text(8)});
      return base::Ok();
    });
    if (!st) return base::Fail(base::Wrap(st.error(), "failed to query download tasks"));

    // Relative paths are formed between real paths, so a video folder given
    // relative to the working directory, or through a link, still matches
    // the absolute paths the engine stores; a file whose real path lies
    // outside the folder is not listed (the stream route would refuse it).
    const RealRoot root(video_dir_);
    std::vector<VideoDetails> videos;
    for (const TaskFile& t : tasks) {
      std::string path = t.file_path;
      if (path.empty()) {
        std::string dir = t.folder.empty() ? video_dir_ : JoinPath(video_dir_, t.folder);
        std::optional<std::string> match = FindByName(dir, t.name);
        if (!match) continue;
        path = std::move(*match);
      }
      if (IsPlaylist(path)) continue;
      struct stat info {};
      if (stat(path.c_str(), &info) != 0) continue;
      std::optional<std::string> real = root.Resolve(path);
      if (!real) continue;
      auto rel = RelativePath(root.path(), *real);
      if (!rel) continue;
      videos.push_back({MakeVideo(*rel), t.name, *real});
    }
    return videos;
  }

 private:
  std::unique_ptr<dbx::Database> db_;
  std::string video_dir_;
};

}  // namespace

base::Result<std::unique_ptr<Service>> NewDBService(std::string_view dbPath, std::string_view videoDir,
                                                    std::string_view) {
  if (dbPath.empty()) return base::Fail("database path not configured");
  auto db = dbx::OpenReadOnlyDB(std::string(dbPath));
  if (!db) return base::Fail(base::Wrap(db.error(), "failed to open database"));
  return std::unique_ptr<Service>(std::make_unique<DBService>(std::move(*db), std::string(videoDir)));
}

}  // namespace quillon::player::video
