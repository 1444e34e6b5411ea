// The engine's database: opening, protection, schema upkeep, and the one
// handle every repository shares.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/base/error.h"
#include "common/base/thread_annotations.h"
#include "common/dbx/database.h"

namespace quillon::repository {

// The shared database handle. It wraps one SQLite connection that every
// thread uses in turn (see dbx::Database): SQLite admits one writer at a
// time anyway, the engine's statements are short, and one connection means
// no SQLITE_BUSY between the engine's own threads, one statement cache,
// and transactions that no other thread's statement can slip into. The
// video player reads the same file from its own process; write-ahead
// logging lets it read while the engine writes.
// The number of live download tasks by status, kept from one read to the
// next until a write may have changed it: the task list's total comes from
// here rather than from counting every matching task on each page.
class TaskCounts {
 public:
  using ByStatus = std::map<std::string, int64_t>;
  // The kept counts, or those count() reads (kept unless a write came in
  // between).
  base::Result<ByStatus> Get(const std::function<base::Result<ByStatus>()>& count) EXCLUDES(mu_);
  // Called after every committed write of tasks that may add, remove or
  // move a task between statuses.
  void Invalidate() EXCLUDES(mu_);

 private:
  base::Mutex mu_;
  uint64_t generation_ GUARDED_BY(mu_) = 0;
  std::optional<ByStatus> kept_ GUARDED_BY(mu_);
};

class DB {
 public:
  explicit DB(std::unique_ptr<dbx::Database> db) : db_(std::move(db)) {}

  dbx::Database& Handle() const { return *db_; }
  // The database file's path.
  const std::string& File() const { return db_->File(); }
  TaskCounts& LiveTaskCounts() const { return *task_counts_; }

 private:
  std::unique_ptr<dbx::Database> db_;
  std::unique_ptr<TaskCounts> task_counts_ = std::make_unique<TaskCounts>();
};

// The error of every repository lookup that finds no row; callers tell
// absence from a failed read with Is and map it to their own answer.
const base::Error& ErrRecordNotFound();  // "record not found"

// Works out the database file for path (see dbx::ResolveFile), creates its
// directory with missing ancestors (mode 0700), creates the file when
// missing and sets the file and its "-wal" and "-shm" companions (those
// that exist) to mode 0600. Returns the file path.
base::Result<std::string> ProtectDatabaseFiles(const std::string& path);

// Opens the engine's database for path and brings it up to date: protects
// the files, opens with write-ahead logging and the busy timeout, creates
// missing tables, columns and indexes, retires the tables of the former
// media module (after a one-time backup) and rewrites legacy plugin type
// names. Called once at start-up; a second start changes nothing.
base::Result<std::unique_ptr<DB>> NewDB(const std::string& path);

}  // namespace quillon::repository
