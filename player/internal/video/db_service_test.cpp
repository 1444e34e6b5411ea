#include "player/internal/video/db_service.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "common/dbx/timestamp.h"
#include "internal/repository/db.h"
#include "internal/repository/download_task_repository.h"
#include "common/base/temp_dir.h"
#include "player/internal/testsupport/files.h"

namespace quillon::player::video {
namespace {

namespace fs = std::filesystem;
using testsupport::WriteFile;

// Tasks are written the way the engine writes them: its own database
// opener (schema and write-ahead log) and task repository.
class EngineDB {
 public:
  explicit EngineDB(const fs::path& path) {
    auto db = repository::NewDB(path.string());
    EXPECT_TRUE(db.has_value()) << db.error().Message();
    db_ = std::move(*db);
    repo_ = std::make_unique<repository::DownloadTaskRepository>(db_.get());
  }
  // A task that ends with status (and, for "success", the file path) set as
  // the download service sets it.
  void Add(const std::string& id, const std::string& name, const std::string& folder, const std::string& status,
           const std::string& file_path, const std::string& created = "") {
    model::DownloadTask t;
    t.ID = id;
    t.Name = name;
    t.Type = "aria2";
    t.URL = "https://example.test/" + id;
    t.Folder = folder;
    t.Status = "downloading";
    if (!created.empty()) t.CreatedDate = *dbx::Timestamp::Parse(created);
    auto st = repo_->Create(t);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    st = repo_->UpdateStatusAndFilePath(id, status, file_path);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
  }
  void Exec(const std::string& sql) {
    auto st = db_->Handle().Exec(sql);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
  }

 private:
  std::unique_ptr<repository::DB> db_;
  std::unique_ptr<repository::DownloadTaskRepository> repo_;
};

class DBServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    videos_ = root_ / "videos";
    fs::create_directories(videos_);
    EngineDB{root_ / "data"};  // creates data/data.db with the engine's schema
  }
  fs::path DBFile() const { return root_ / "data" / "data.db"; }
  std::vector<Video> List(const std::string& db_path, const std::string& dir) const {
    auto svc = NewDBService(db_path, dir, ":8080");
    EXPECT_TRUE(svc.has_value()) << svc.error().Message();
    if (!svc) return {};
    auto videos = (*svc)->GetVideoFiles();
    EXPECT_TRUE(videos.has_value()) << videos.error().Message();
    return videos ? *videos : std::vector<Video>{};
  }

  quillon::testing::TempDir tmp_;
  fs::path root_, videos_;
};

TEST_F(DBServiceTest, RefusesAnEmptyPathAndAMissingDatabase) {
  EXPECT_EQ(NewDBService("", videos_.string(), "").error().Message(), "database path not configured");
  auto missing = NewDBService((root_ / "nowhere" / "x.db").string(), videos_.string(), "");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Message().starts_with("failed to open database: ")) << missing.error().Message();
}

TEST_F(DBServiceTest, ListsFinishedTasksNewestFirstWhoseFilesExist) {
  fs::path other = root_ / "elsewhere" / "outside.mp4";
  WriteFile(videos_ / "Été film.mp4", "video");
  WriteFile(videos_ / "clip.mkv", "video");
  WriteFile(videos_ / "clip.mp4", "video");
  WriteFile(videos_ / "series" / "ep1.mp4", "video");
  WriteFile(videos_ / "series" / "ep2.mp4", "video");
  WriteFile(other, "video");
  WriteFile(videos_ / "failed.mp4", "video");
  {
    EngineDB w(DBFile());
    w.Add("a", "Été film", "", "success", (videos_ / "Été film.mp4").string(), "2025-03-01 10:00:00+08:00");
    w.Add("b", "clip", "", "success", "", "2025-03-03 10:00:00+08:00");       // first match by name: .mkv
    w.Add("c", "ep*", "series", "success", "", "2025-03-02 10:00:00+08:00");  // a wildcard in the name
    w.Add("d", "gone", "", "success", (videos_ / "gone.mp4").string(), "2025-03-04 10:00:00+08:00");
    w.Add("e", "nothing-like-it", "", "success", "", "2025-03-05 10:00:00+08:00");
    w.Add("f", "failed", "", "failed", (videos_ / "failed.mp4").string(), "2025-03-06 10:00:00+08:00");
    w.Add("g", "outside", "", "success", other.string(), "2025-02-01 10:00:00+08:00");
  }
  std::vector<Video> want = {
      {"clip.mkv", "stream/clip.mkv"},
      {"ep1.mp4", "stream/series/ep1.mp4"},
      {"Été film.mp4", "stream/%C3%89t%C3%A9%20film.mp4"},
      // outside.mp4 lies outside the video folder: the stream route would
      // refuse it, so it is not offered.
  };
  EXPECT_EQ(List((root_ / "data").string(), videos_.string()), want);  // a directory means its data.db
  EXPECT_EQ(List(DBFile().string(), videos_.string()), want);

  // The video folder may be given relative to the working directory while
  // the engine stores absolute paths; glob characters in it are literal.
  fs::path odd = root_ / "v[1]";
  fs::create_directories(odd);
  WriteFile(odd / "named.webm", "video");
  EngineDB(DBFile()).Add("h", "named", "", "success", "", "2025-03-09 10:00:00+08:00");
  EngineDB(DBFile()).Add("i", "abs", "", "success", WriteFile(odd / "abs.mp4", "video").string(),
                         "2025-03-08 10:00:00+08:00");
  fs::path cwd = fs::current_path();
  fs::current_path(root_);
  std::vector<Video> got = List(DBFile().string(), "v[1]");
  fs::current_path(cwd);
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[0], (Video{"named.webm", "stream/named.webm"}));
  EXPECT_EQ(got[1], (Video{"abs.mp4", "stream/abs.mp4"}));
}

// Pattern characters in a task's folder are literal (only the name's act as
// wildcards): each folder below has a sibling it would match as a pattern,
// and that sibling holds the only file called after the task.
TEST_F(DBServiceTest, PatternCharactersInFoldersAreLiteral) {
  const std::pair<std::string, std::string> folder_and_decoy[] = {
      {"s*", "sx"}, {"q?", "qz"}, {"[r]", "r"}, {"back\\slash", "backslash"}};
  {
    EngineDB w(DBFile());
    int n = 0;
    for (const auto& [folder, decoy] : folder_and_decoy) {
      fs::create_directories(videos_ / folder);
      WriteFile(videos_ / decoy / "decoy.mp4", "video");
      w.Add("t" + std::to_string(n), "decoy", folder, "success", "",
            "2025-03-0" + std::to_string(n + 1) + " 10:00:00+08:00");
      ++n;
    }
    WriteFile(videos_ / "s*" / "own.mp4", "video");
    w.Add("own", "o?n", "s*", "success", "", "2025-03-09 10:00:00+08:00");  // the name's wildcard still works
  }
  EXPECT_EQ(List(DBFile().string(), videos_.string()), (std::vector<Video>{{"own.mp4", "stream/s%2A/own.mp4"}}));
}

// A stream download can leave its playlist beside the video: the playlist
// is no video. A video folder reached through a link still matches the
// real paths the engine stores.
TEST_F(DBServiceTest, PlaylistsAreSkippedAndALinkedFolderMatches) {
  WriteFile(videos_ / "show.m3u8", "#EXTM3U");
  WriteFile(videos_ / "show.mp4", "video");
  WriteFile(videos_ / "live.m3u8", "#EXTM3U");
  WriteFile(videos_ / "dash.MPD", "<MPD/>");
  WriteFile(videos_ / "kept.mp4", "video");
  fs::create_symlink(videos_, root_ / "library");
  {
    EngineDB w(DBFile());
    w.Add("a", "show", "", "success", "", "2025-03-04 10:00:00+08:00");
    w.Add("b", "live", "", "success", (videos_ / "live.m3u8").string(), "2025-03-03 10:00:00+08:00");
    w.Add("c", "dash", "", "success", (videos_ / "dash.MPD").string(), "2025-03-02 10:00:00+08:00");
    w.Add("d", "kept", "", "success", (videos_ / "kept.mp4").string(), "2025-03-01 10:00:00+08:00");
  }
  std::vector<Video> want = {{"show.mp4", "stream/show.mp4"}, {"kept.mp4", "stream/kept.mp4"}};
  EXPECT_EQ(List(DBFile().string(), videos_.string()), want);
  EXPECT_EQ(List(DBFile().string(), (root_ / "library").string()), want);
}

TEST_F(DBServiceTest, AFailingQueryFailsTheListing) {
  auto svc = NewDBService(DBFile().string(), videos_.string(), "");
  ASSERT_TRUE(svc.has_value());
  EngineDB(DBFile()).Exec("DROP TABLE download_tasks;");
  auto videos = (*svc)->GetVideoFiles();
  ASSERT_FALSE(videos.has_value());
  EXPECT_TRUE(videos.error().Message().starts_with("failed to query download tasks: ")) << videos.error().Message();
}

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Another process keeps adding finished downloads while the player lists;
// every listing is a consistent snapshot, and listing never writes.
TEST_F(DBServiceTest, ReadsWhileAnotherProcessWritesAndNeverWrites) {
  constexpr int kRows = 300;
  EngineDB(DBFile()).Add("seed", "seed", "", "success", WriteFile(videos_ / "seed.mp4", "video").string(),
                         "2025-01-01 00:00:00+00:00");
  auto svc = NewDBService(DBFile().string(), videos_.string(), "");
  ASSERT_TRUE(svc.has_value()) << svc.error().Message();

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The engine at work: each download is created, then finished with its
    // file; creation times rise with the names.
    auto db = repository::NewDB(DBFile().string());
    if (!db) _exit(1);
    repository::DownloadTaskRepository repo(db->get());
    for (int i = 0; i < kRows; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "t%04d", i);
      model::DownloadTask t;
      t.ID = name;
      t.Name = name;
      t.Type = "aria2";
      t.URL = "https://example.test/" + t.ID;
      t.Status = "downloading";
      if (!repo.Create(t)) _exit(2);
      std::string file = (videos_ / (t.Name + ".mp4")).string();
      { std::ofstream(file) << "v"; }
      if (!repo.UpdateStatusAndFilePath(t.ID, "success", file)) _exit(3);
    }
    _exit(0);
  }

  size_t last = 0;
  int status = 0;
  bool done = false;
  while (!done) {
    done = waitpid(child, &status, WNOHANG) == child;
    auto videos = (*svc)->GetVideoFiles();
    ASSERT_TRUE(videos.has_value()) << videos.error().Message();
    ASSERT_GE(videos->size(), last);  // rows only ever appear
    last = videos->size();
    // Newest first: the seed row, the oldest, comes last, and the rows are
    // in descending name order (names rise with their creation time).
    ASSERT_EQ(videos->back().Title, "seed.mp4");
    for (size_t i = 1; i + 1 < videos->size(); ++i) ASSERT_GT((*videos)[i - 1].Title, (*videos)[i].Title);
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ((*svc)->GetVideoFiles()->size(), static_cast<size_t>(kRows + 1));

  std::string db_before = ReadAll(DBFile());
  std::string wal_before = ReadAll(DBFile().string() + "-wal");
  for (int i = 0; i < 20; ++i) ASSERT_TRUE((*svc)->GetVideoFiles().has_value());
  EXPECT_EQ(ReadAll(DBFile()), db_before);
  EXPECT_EQ(ReadAll(DBFile().string() + "-wal"), wal_before);
}

}  // namespace
}  // namespace quillon::player::video
