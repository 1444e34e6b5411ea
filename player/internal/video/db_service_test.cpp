#include "player/internal/video/db_service.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "player/internal/testsupport/temp_dir.h"

namespace quillon::player::video {
namespace {

namespace fs = std::filesystem;

// The engine's task table, column for column.
constexpr const char* kSchema =
    "CREATE TABLE download_tasks (id text, name text, type text, url text, folder text, headers text, "
    "is_live numeric, status text, file_path text, log text, archived_at datetime, created_date datetime, "
    "updated_date datetime, PRIMARY KEY (id));";

class Writer {
 public:
  explicit Writer(const fs::path& file) {
    EXPECT_EQ(sqlite3_open(file.c_str(), &db_), SQLITE_OK);
    Exec("PRAGMA journal_mode=WAL;");
    Exec("PRAGMA busy_timeout=5000;");
  }
  ~Writer() { sqlite3_close(db_); }
  void Exec(const std::string& sql) {
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  }
  void Insert(const std::string& id, const std::string& name, const std::string& folder, const std::string& status,
              const std::string& file_path, const std::string& created) {
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db_,
                                 "INSERT INTO download_tasks (id, name, type, url, folder, headers, is_live, status, "
                                 "file_path, log, created_date, updated_date) VALUES (?, ?, 'aria2', 'https://x', ?, "
                                 "'', 0, ?, ?, '', ?, ?)",
                                 -1, &st, nullptr),
              SQLITE_OK);
    const std::string* values[] = {&id, &name, &folder, &status, &file_path, &created, &created};
    for (int i = 0; i < 7; ++i) sqlite3_bind_text(st, i + 1, values[i]->c_str(), -1, SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(st), SQLITE_DONE) << sqlite3_errmsg(db_);
    sqlite3_finalize(st);
  }

 private:
  sqlite3* db_ = nullptr;
};

class DBServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    videos_ = root_ / "videos";
    fs::create_directories(videos_);
    fs::create_directories(root_ / "data");
    Writer(DBFile()).Exec(kSchema);
  }
  fs::path DBFile() const { return root_ / "data" / "data.db"; }
  fs::path Touch(const fs::path& p) const {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "video";
    return p;
  }
  std::vector<Video> List(const std::string& db_path, const std::string& dir) const {
    auto svc = NewDBService(db_path, dir, ":8080");
    EXPECT_TRUE(svc.has_value()) << svc.error().Message();
    if (!svc) return {};
    auto videos = (*svc)->GetVideoFiles();
    EXPECT_TRUE(videos.has_value()) << videos.error().Message();
    return videos ? *videos : std::vector<Video>{};
  }

  testsupport::TempDir tmp_;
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
  Touch(videos_ / "Été film.mp4");
  Touch(videos_ / "clip.mkv");
  Touch(videos_ / "clip.mp4");
  Touch(videos_ / "series" / "ep1.mp4");
  Touch(videos_ / "series" / "ep2.mp4");
  Touch(other);
  Touch(videos_ / "failed.mp4");
  {
    Writer w(DBFile());
    w.Insert("a", "Été film", "", "success", (videos_ / "Été film.mp4").string(), "2025-03-01 10:00:00+08:00");
    w.Insert("b", "clip", "", "success", "", "2025-03-03 10:00:00+08:00");         // first match by name: .mkv
    w.Insert("c", "ep*", "series", "success", "", "2025-03-02 10:00:00+08:00");    // a wildcard in the name
    w.Insert("d", "gone", "", "success", (videos_ / "gone.mp4").string(), "2025-03-04 10:00:00+08:00");
    w.Insert("e", "nothing-like-it", "", "success", "", "2025-03-05 10:00:00+08:00");
    w.Insert("f", "failed", "", "failed", (videos_ / "failed.mp4").string(), "2025-03-06 10:00:00+08:00");
    w.Insert("g", "outside", "", "success", other.string(), "2025-02-01 10:00:00+08:00");
  }
  std::vector<Video> want = {
      {"clip.mkv", "stream/clip.mkv"},
      {"ep1.mp4", "stream/series/ep1.mp4"},
      {"Été film.mp4", "stream/%C3%89t%C3%A9%20film.mp4"},
      {"outside.mp4", "stream/../elsewhere/outside.mp4"},  // refused by the stream route
  };
  EXPECT_EQ(List((root_ / "data").string(), videos_.string()), want);  // a directory means its data.db
  EXPECT_EQ(List(DBFile().string(), videos_.string()), want);

  // The video folder may be given relative to the working directory while
  // the engine stores absolute paths; glob characters in it are literal.
  fs::path odd = root_ / "v[1]";
  fs::create_directories(odd);
  Touch(odd / "named.webm");
  Writer(DBFile()).Insert("h", "named", "", "success", "", "2025-03-09 10:00:00+08:00");
  Writer(DBFile()).Insert("i", "abs", "", "success", Touch(odd / "abs.mp4").string(), "2025-03-08 10:00:00+08:00");
  fs::path cwd = fs::current_path();
  fs::current_path(root_);
  std::vector<Video> got = List(DBFile().string(), "v[1]");
  fs::current_path(cwd);
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[0], (Video{"named.webm", "stream/named.webm"}));
  EXPECT_EQ(got[1], (Video{"abs.mp4", "stream/abs.mp4"}));
}

TEST_F(DBServiceTest, AFailingQueryFailsTheListing) {
  auto svc = NewDBService(DBFile().string(), videos_.string(), "");
  ASSERT_TRUE(svc.has_value());
  Writer(DBFile()).Exec("DROP TABLE download_tasks;");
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
  Writer(DBFile()).Insert("seed", "seed", "", "success", Touch(videos_ / "seed.mp4").string(), "2025-01-01 00:00:00+00:00");
  auto svc = NewDBService(DBFile().string(), videos_.string(), "");
  ASSERT_TRUE(svc.has_value()) << svc.error().Message();

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    sqlite3* db = nullptr;
    sqlite3_open(DBFile().c_str(), &db);
    sqlite3_busy_timeout(db, 5000);
    for (int i = 0; i < kRows; ++i) {
      char name[32], created[64];
      std::snprintf(name, sizeof name, "t%04d", i);
      std::snprintf(created, sizeof created, "2025-02-01 00:%02d:%02d+00:00", i / 60, i % 60);
      std::string file = (videos_ / (std::string(name) + ".mp4")).string();
      { std::ofstream(file) << "v"; }
      std::string sql = "INSERT INTO download_tasks (id, name, type, url, status, file_path, created_date, updated_date) "
                        "VALUES ('" + std::string(name) + "', '" + name + "', 'aria2', 'u', 'success', '" + file +
                        "', '" + created + "', '" + created + "');";
      if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) _exit(1);
    }
    sqlite3_close(db);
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
