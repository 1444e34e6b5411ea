/*
 * Prepares the database file at start-up and keeps the task counts that repositories share. NewDB
 * narrows file permissions, opens the database and then migrates it, stopping at the first step
 * that reports an error. TaskCounts pairs its kept value with a generation number so that a slow
 * count cannot overwrite a newer invalidation.
 */
#include "internal/repository/db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/dbx/path.h"
#include "internal/repository/schema.h"

namespace quillon::repository {

const base::Error& ErrRecordNotFound() {
  static const base::Error err = base::Error::Sentinel("record not found");
  return err;
}

base::Result<TaskCounts::ByStatus> TaskCounts::Get(const std::function<base::Result<ByStatus>()>& count) {
  uint64_t generation = 0;
  {
    base::MutexLock lock(mu_);
    if (kept_) return *kept_;
    generation = generation_;
  }
  // Runs without the lock, so writers can invalidate meanwhile. If generation 4 becomes 5 during
  // the count, the result is returned but not kept.
  auto counted = count();
  if (!counted) return counted;
  base::MutexLock lock(mu_);
  // A write since the count began may not be in it.
  if (generation == generation_) kept_ = *counted;
  return counted;
}

void TaskCounts::Invalidate() {
  base::MutexLock lock(mu_);
  ++generation_;
  kept_.reset();
}

base::Result<std::string> ProtectDatabaseFiles(const std::string& path) {
  const std::string file = dbx::ResolveFile(path);
  if (auto st = dbx::MakeDirs(dbx::ParentDir(file), 0700); !st) return base::Fail(st.error());
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::ErrnoError("open " + file, errno));
  ::close(fd);
  // The mode given to open applies only to a new file, so existing ones need chmod; only a
  // companion may be missing.
  for (const std::string& name : {file, file + "-wal", file + "-shm"}) {
    if (::chmod(name.c_str(), 0600) != 0 && !(errno == ENOENT && name != file)) {
      return base::Fail(base::ErrnoError("chmod " + name, errno));
    }
  }
  return file;
}

base::Result<std::unique_ptr<DB>> NewDB(const std::string& path) {
  if (auto file = ProtectDatabaseFiles(path); !file) return base::Fail(file.error());
  auto opened = dbx::OpenDB(path);
  if (!opened) return base::Fail(opened.error());
  auto db = std::make_unique<DB>(std::move(*opened));
  if (auto st = MigrateSchema(db->Handle()); !st) return base::Fail(st.error());
  if (auto st = RetireMediaModuleTables(db->Handle()); !st) return base::Fail(st.error());
  RewriteLegacyTypes(db->Handle());
  return db;
}

}  // namespace quillon::repository
