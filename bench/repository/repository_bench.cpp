// Measures the download task repository against the same work done with
// bare prepared statements through the SQLite C API, in the same run and
// on the same kind of file (same schema, WAL, busy timeout):
//   - inserting 100,000 tasks (CreateMany / one transaction of INSERTs),
//   - reading page 1 and page 2,000 of 20 tasks with a status filter
//     (count and page query, rows made into DownloadTask records),
//   - updating statuses one task at a time (one autocommit UPDATE each).
// Task ids are filled in beforehand, so identifier generation is not part
// of either side. Each workload runs several times, alternating sides; the
// median is reported.
//
// Usage: bench_repository [directory for the database files]
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "internal/pkg/idgen/idgen.h"
#include "internal/repository/download_task_repository.h"

namespace {

using quillon::model::DownloadTask;
using quillon::model::Timestamp;
using quillon::repository::DownloadTaskRepository;
using Clock = std::chrono::steady_clock;

// The workload labels in main spell out these numbers as text (100,000, x5, x2,000, 5 runs), so a
// change here needs the same change there.
constexpr int kTasks = 100000;
constexpr int kPageSize = 20;
constexpr int kPageReads = 5;  // reads of each page per measurement
// Must not exceed kTasks: both update loops index the task list directly with 0 to kUpdates - 1.
constexpr int kUpdates = 2000;
constexpr int kRuns = 5;

// std::exit does not unwind the stack, so open databases are not closed by their destructors and
// the files stay in the directory.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench_repository: %s\n", what.c_str());
  std::exit(1);
}

std::vector<DownloadTask> MakeTasks() {
  std::vector<DownloadTask> tasks(kTasks);
  const Timestamp base = Timestamp::Now();
  for (int i = 0; i < kTasks; ++i) {
    DownloadTask& t = tasks[i];
    t.ID = quillon::idgen::Generate();
    t.Name = "episode " + std::to_string(i);
    t.Type = i % 2 ? "quillon-core" : "aria2";
    t.URL = "http://127.0.0.1/media/" + std::to_string(i) + "/index.m3u8";
    t.Folder = i % 7 ? "" : "shows";
    t.Status = i % 5 ? "ready" : "failed";  // 80,000 "ready": page 2,000 exists
    // Creation times are one second apart, from kTasks seconds before base up to one second before
    // it. No two tasks share a second, so the newest-first order of the pages is settled by the
    // date alone.
    t.CreatedDate = Timestamp::FromUnix(base.Unix() - kTasks + i, 1000 * (i % 1000));
    t.UpdatedDate = t.CreatedDate;
  }
  return tasks;
}

// A database file with the engine's schema, made by NewDB.
std::string FreshFile(const std::string& dir, const std::string& name) {
  const std::string file = dir + "/" + name + ".db";
  // The side files go too, because a write-ahead log left from an earlier run must not sit beside
  // a new database of the same name.
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file + suffix);
  auto db = quillon::repository::NewDB(file);
  if (!db) Die("NewDB: " + db.error().Message());
  return file;
}

// --- bare SQLite ------------------------------------------------------------

class Bare {
 public:
  explicit Bare(const std::string& file) {
    // Without SQLITE_OPEN_CREATE a missing file is an error, so FreshFile has to run first.
    // NOMUTEX leaves out the connection's lock, which is fine only while one thread at a time uses
    // it.
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
      Die("open");
    }
    sqlite3_busy_timeout(db_, 5000);
    Exec("PRAGMA journal_mode=WAL;");
  }
  // sqlite3_close refuses to close while statements are still open, so every function that
  // prepares one finalizes it before returning.
  ~Bare() { sqlite3_close(db_); }

  void Exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) Die(sqlite3_errmsg(db_));
  }
  // The caller owns the statement and must finalize it before this object is destroyed.
  sqlite3_stmt* Prepare(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) Die(sqlite3_errmsg(db_));
    return stmt;
  }
  // For statements that return no rows. The reset makes the statement ready for new bindings,
  // which SQLite rejects on a statement that has been stepped and not reset.
  void Done(sqlite3_stmt* stmt) {
    if (sqlite3_step(stmt) != SQLITE_DONE) Die(sqlite3_errmsg(db_));
    sqlite3_reset(stmt);
  }

 private:
  sqlite3* db_ = nullptr;
};

// SQLITE_STATIC makes SQLite keep the pointer instead of a copy, so v must stay alive and
// unchanged until the statement has been stepped. Parameter numbers start at 1, while the column
// numbers in Col start at 0.
void Text(sqlite3_stmt* s, int i, const std::string& v) { sqlite3_bind_text(s, i, v.c_str(), v.size(), SQLITE_STATIC); }

// NULL becomes an empty string. The text is fetched before its length, since the fetch may convert
// the value and the byte count must describe the converted form.
std::string Col(sqlite3_stmt* s, int i) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
  return p ? std::string(p, sqlite3_column_bytes(s, i)) : std::string();
}

Timestamp TimeCol(sqlite3_stmt* s, int i) {
  if (sqlite3_column_type(s, i) != SQLITE_TEXT) return Timestamp();
  return Timestamp::ParseOrZero(Col(s, i));
}

void BareInsert(Bare& db, const std::vector<DownloadTask>& tasks) {
  sqlite3_stmt* insert = db.Prepare(
      "INSERT INTO download_tasks (id, name, type, url, folder, headers, is_live, status, file_path, log, "
      "archived_at, created_date, updated_date) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)");
  // One transaction means one commit for all the rows instead of one per row. IMMEDIATE takes the
  // write lock here rather than at the first INSERT.
  db.Exec("BEGIN IMMEDIATE");
  for (const DownloadTask& t : tasks) {
    // Named locals, because Text binds pointers into them; they live until Done has stepped the
    // row.
    const std::string created = t.CreatedDate.Format(), updated = t.UpdatedDate.Format();
    Text(insert, 1, t.ID);
    Text(insert, 2, t.Name);
    Text(insert, 3, t.Type);
    Text(insert, 4, t.URL);
    Text(insert, 5, t.Folder);
    Text(insert, 6, t.Headers);
    sqlite3_bind_int64(insert, 7, t.IsLive);
    Text(insert, 8, t.Status);
    Text(insert, 9, t.FilePath);
    Text(insert, 10, t.Log);
    sqlite3_bind_null(insert, 11);
    Text(insert, 12, created);
    Text(insert, 13, updated);
    db.Done(insert);
  }
  db.Exec("COMMIT");
  sqlite3_finalize(insert);
}

// Reads the same page kPageReads times with both statements prepared once, and returns the row
// count of the last read so that main can check for a full page.
size_t BarePage(Bare& db, int page) {
  sqlite3_stmt* count = db.Prepare("SELECT count(*) FROM download_tasks WHERE archived_at IS NULL AND status IN (?)");
  sqlite3_stmt* rows = db.Prepare(
      "SELECT id, name, type, url, folder, headers, is_live, status, file_path, log, archived_at, created_date, "
      "updated_date FROM download_tasks WHERE archived_at IS NULL AND status IN (?) ORDER BY "
      "julianday(created_date) DESC, created_date DESC, id DESC LIMIT ? OFFSET ?");
  size_t got = 0;
  for (int n = 0; n < kPageReads; ++n) {
    sqlite3_bind_text(count, 1, "ready", -1, SQLITE_STATIC);
    if (sqlite3_step(count) != SQLITE_ROW) Die("count");
    // The volatile store counts as a use of the total, so the value read cannot be dropped as
    // unused.
    volatile int64_t total = sqlite3_column_int64(count, 0);
    (void)total;
    // Only one row was taken, so without the reset the count would stay active and keep its read
    // transaction open.
    sqlite3_reset(count);
    sqlite3_bind_text(rows, 1, "ready", -1, SQLITE_STATIC);
    sqlite3_bind_int64(rows, 2, kPageSize);
    // Rows to skip: page 1 gives 0, page 2,000 gives 20 * 1,999 = 39,980. The cast comes first so
    // that the product is computed in 64 bits.
    sqlite3_bind_int64(rows, 3, static_cast<int64_t>(kPageSize) * (page - 1));
    std::vector<DownloadTask> items;
    while (sqlite3_step(rows) == SQLITE_ROW) {
      DownloadTask t;
      t.ID = Col(rows, 0);
      t.Name = Col(rows, 1);
      t.Type = Col(rows, 2);
      t.URL = Col(rows, 3);
      t.Folder = Col(rows, 4);
      t.Headers = Col(rows, 5);
      t.IsLive = sqlite3_column_int64(rows, 6) != 0;
      t.Status = Col(rows, 7);
      t.FilePath = Col(rows, 8);
      t.Log = Col(rows, 9);
      if (sqlite3_column_type(rows, 10) != SQLITE_NULL) t.ArchivedAt = TimeCol(rows, 10);
      t.CreatedDate = TimeCol(rows, 11);
      t.UpdatedDate = TimeCol(rows, 12);
      items.push_back(std::move(t));
    }
    sqlite3_reset(rows);
    got = items.size();
  }
  sqlite3_finalize(count);
  sqlite3_finalize(rows);
  return got;
}

// No transaction is opened, so each step commits by itself, and that commit is part of the
// measured cost.
void BareUpdates(Bare& db, const std::vector<DownloadTask>& tasks) {
  sqlite3_stmt* update =
      db.Prepare("UPDATE download_tasks SET status = ?, updated_date = ? WHERE id = ? AND archived_at IS NULL");
  for (int i = 0; i < kUpdates; ++i) {
    const std::string now = Timestamp::Now().Format();
    sqlite3_bind_text(update, 1, "downloading", -1, SQLITE_STATIC);
    Text(update, 2, now);
    Text(update, 3, tasks[i].ID);
    db.Done(update);
  }
  sqlite3_finalize(update);
}

// --- repository ---------------------------------------------------------------

size_t RepoPage(DownloadTaskRepository& repo, int page) {
  size_t got = 0;
  for (int n = 0; n < kPageReads; ++n) {
    auto r = repo.FindWithPagination({page, kPageSize, {"ready"}, ""});
    if (!r) Die(r.error().Message());
    got = r->Items.size();
  }
  return got;
}

void RepoUpdates(DownloadTaskRepository& repo, const std::vector<DownloadTask>& tasks) {
  for (int i = 0; i < kUpdates; ++i) {
    if (auto st = repo.UpdateStatus(tasks[i].ID, "downloading"); !st) Die(st.error().Message());
  }
}

// --- harness --------------------------------------------------------------------

double Millis(const std::function<void()>& fn) {
  const auto start = Clock::now();
  fn();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes a copy, so sorting leaves the caller's values in run order for the verbose listing. Five
// values give index 2, the middle one; an empty vector is not allowed.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The two vectors run in parallel: repo[i] and bare[i] come from the same run.
struct Result {
  std::string name;
  std::vector<double> repo, bare;
};

}  // namespace

int main(int argc, char** argv) {
  const std::string dir =
      argc > 1 ? argv[1] : (std::filesystem::temp_directory_path() / "quillon-repository-bench").string();
  std::filesystem::create_directories(dir);
  const std::vector<DownloadTask> tasks = MakeTasks();

  Result insert{"insert 100,000 tasks (CreateMany)", {}, {}};
  Result page1{"page 1 of 20, status filter (x5)", {}, {}};
  Result page2000{"page 2,000 of 20, status filter (x5)", {}, {}};
  Result updates{"update status one by one (x2,000)", {}, {}};

  // The order within a run matters: the insert fills the table the pages read, and the updates
  // come last because they take 1,600 tasks out of "ready" (four in five of 2,000). Each side sits
  // in its own block so that its connection is closed before the next run deletes the file.
  for (int run = 0; run < kRuns; ++run) {
    // Repository side.
    {
      const std::string file = FreshFile(dir, "repo");
      auto db = quillon::repository::NewDB(file);
      if (!db) Die(db.error().Message());
      DownloadTaskRepository repo(db->get());
      // Copied before the clock starts; the shared list stays unchanged for the bare side and
      // later runs.
      std::vector<DownloadTask> copy = tasks;
      insert.repo.push_back(Millis([&] {
        if (auto st = repo.CreateMany(copy); !st) Die(st.error().Message());
      }));
      size_t n1 = 0, n2 = 0;
      page1.repo.push_back(Millis([&] { n1 = RepoPage(repo, 1); }));
      page2000.repo.push_back(Millis([&] { n2 = RepoPage(repo, 2000); }));
      // A short page would mean less work was timed, and the two sides could no longer be
      // compared.
      if (n1 != kPageSize || n2 != kPageSize) Die("repository pages came back short");
      updates.repo.push_back(Millis([&] { RepoUpdates(repo, tasks); }));
    }
    // Bare side.
    {
      const std::string file = FreshFile(dir, "bare");
      Bare db(file);
      insert.bare.push_back(Millis([&] { BareInsert(db, tasks); }));
      size_t n1 = 0, n2 = 0;
      page1.bare.push_back(Millis([&] { n1 = BarePage(db, 1); }));
      page2000.bare.push_back(Millis([&] { n2 = BarePage(db, 2000); }));
      if (n1 != kPageSize || n2 != kPageSize) Die("bare pages came back short");
      updates.bare.push_back(Millis([&] { BareUpdates(db, tasks); }));
    }
  }

  std::printf("%-40s %14s %14s %8s\n", "workload (median of 5 runs)", "repository ms", "bare SQLite ms", "ratio");
  for (const Result* r : {&insert, &page1, &page2000, &updates}) {
    const double repo = Median(r->repo), bare = Median(r->bare);
    std::printf("%-40s %14.2f %14.2f %8.2f\n", r->name.c_str(), repo, bare, repo / bare);
    // Being set is enough; the variable's value is not looked at.
    if (std::getenv("BENCH_VERBOSE")) {
      for (size_t i = 0; i < r->repo.size(); ++i) std::printf("    run %zu: %.2f / %.2f\n", i, r->repo[i], r->bare[i]);
    }
  }
  for (const char* name : {"repo", "bare"}) {
    for (const char* suffix : {".db", ".db-wal", ".db-shm"}) std::filesystem::remove(dir + "/" + name + suffix);
  }
  return 0;
}
