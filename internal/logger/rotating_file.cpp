/*
 * Appends to one log file and moves it aside under a time-stamped name before it would outgrow its
 * limit. Write opens the file on first use, through OpenExistingOrNew, and calls Rotate when the
 * data won't fit; both use OpenNew when a fresh file is needed. Opening and rotating also ask for
 * a clean-up, which a detached thread carries out on the shared CleanUp state. mu_ guards the
 * descriptor and size, while CleanUp has a mutex of its own, so a slow compression doesn't hold up
 * writers.
 */
#include "internal/logger/rotating_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <set>
#include <thread>
#include <vector>

#include "common/base/format.h"
#include "internal/logger/fs_util.h"
#include "internal/logger/log_names.h"

namespace quillon::logger {
namespace {

// lstat, so that a dangling symbolic link counts as existing too.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

}  // namespace

// State and work of the background clean-up. The file and the thread share it, so it lives until
// the last of them lets go; the fields above mu are set before a thread exists and only read
// afterwards.
struct RotatingFile::CleanUp {
  std::string dir;  // with a trailing slash unless empty
  std::string prefix;
  std::string ext;
  RotationOptions opts;

  std::mutex mu;
  std::condition_variable cv;
  // pending asks for another pass; running means a thread is in Loop or about to enter it. Both
  // are guarded by mu.
  bool pending = false;
  bool running = false;

  struct Backup {
    std::string name;
    TimePoint time;
  };

  static void Loop(const std::shared_ptr<CleanUp>& self) {
    std::unique_lock lock(self->mu);
    while (self->pending) {
      // Cleared before the pass, so a request made while RunOnce works brings another one.
      self->pending = false;
      lock.unlock();
      self->RunOnce();
      lock.lock();
    }
    // Still under the lock that saw pending false, so no request can slip in between and be lost.
    self->running = false;
    self->cv.notify_all();
  }

  // Newest first.
  std::vector<Backup> List() const {
    std::vector<Backup> backups;
    DIR* d = opendir(dir.empty() ? "." : dir.c_str());
    if (!d) return backups;
    while (dirent* ent = readdir(d)) {
      std::string_view name = ent->d_name;
      if (!name.starts_with(prefix)) continue;
      std::string_view rest = name.substr(prefix.size());
      // Peels the name from both ends: "app-2025-03-01T00-00-03.000.log.gz" loses "app-", ".gz"
      // and ".log", and the time remains. What doesn't parse as a time is left alone.
      if (rest.ends_with(kCompressSuffix)) rest.remove_suffix(kCompressSuffix.size());
      if (!rest.ends_with(ext)) continue;
      rest.remove_suffix(ext.size());
      if (auto t = ParseBackupTime(rest)) backups.push_back({std::string(name), *t});
    }
    closedir(d);
    std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) { return a.time > b.time; });
    return backups;
  }

  void RunOnce() const {
    std::vector<Backup> files = List();
    std::vector<Backup> remove;
    if (opts.max_backups > 0 && static_cast<size_t>(opts.max_backups) < files.size()) {
      // A backup and its compressed copy count once.
      std::set<std::string> kept;
      std::vector<Backup> remaining;
      // With newest first, kept grows past the limit at the first surplus backup and stays past
      // it, so all older ones go.
      for (Backup& f : files) {
        std::string_view plain = f.name;
        if (plain.ends_with(kCompressSuffix)) plain.remove_suffix(kCompressSuffix.size());
        kept.insert(std::string(plain));
        (kept.size() > static_cast<size_t>(opts.max_backups) ? remove : remaining).push_back(std::move(f));
      }
      files = std::move(remaining);
    }
    if (opts.max_age_days > 0) {
      // On March 31st at 00:00:05 with 30 days, backups from before March 1st 00:00:05 go.
      TimePoint cutoff = opts.now() - std::chrono::hours(24) * opts.max_age_days;
      std::vector<Backup> remaining;
      for (Backup& f : files) (f.time < cutoff ? remove : remaining).push_back(std::move(f));
      files = std::move(remaining);
    }
    for (const Backup& f : remove) ::unlink((dir + f.name).c_str());
    if (!opts.compress) return;
    for (const Backup& f : files) {
      if (f.name.ends_with(kCompressSuffix)) continue;
      // A backup that fails to compress stays as it is, still readable.
      (void)CompressFile(dir + f.name, dir + f.name + std::string(kCompressSuffix));
    }
  }
};

RotatingFile::RotatingFile(std::string path, RotationOptions opts)
    : path_(std::move(path)), opts_(std::move(opts)), cleanup_(std::make_shared<CleanUp>()) {
  dir_ = DirName(path_);
  // For "/var/app.log" the name starts after dir_ and its slash, at 5; for "/app.log" dir_ is the
  // slash itself, so at 1.
  std::string name = dir_.empty() ? path_ : path_.substr(dir_.size() + (dir_ == "/" ? 0 : 1));
  NameParts parts = SplitFileName(name);
  prefix_ = parts.base + "-";
  ext_ = parts.ext;
  cleanup_->dir = dir_.empty() ? "" : (dir_ == "/" ? "/" : dir_ + "/");
  cleanup_->prefix = prefix_;
  cleanup_->ext = ext_;
  cleanup_->opts = opts_;
}

// A destructor has no one to report a failed close to.
RotatingFile::~RotatingFile() { (void)Close(); }

base::Status RotatingFile::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  // Checked first, so an oversized entry causes no rotation and leaves the file as it was.
  if (data.size() > opts_.max_bytes) {
    return base::Fail(base::Sprintf("write length %d exceeds maximum file size %d", data.size(), opts_.max_bytes));
  }
  // Also true after Close or a failed rotation, so the next Write tries to open again.
  if (fd_ < 0) {
    if (auto st = OpenExistingOrNew(data.size()); !st) return st;
  }
  if (size_ + data.size() > opts_.max_bytes) {
    if (auto st = Rotate(); !st) return st;
  }
  // size_ grows with the bytes really written, even when the write fails halfway.
  return WriteAll(fd_, data, path_, &size_);
}

base::Status RotatingFile::Close() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return base::Ok();
  int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0) return base::Fail(base::ErrnoError("close " + path_, errno));
  return base::Ok();
}

base::Status RotatingFile::OpenExistingOrNew(size_t write_len) {
  RequestCleanUp();
  struct stat st;
  if (stat(path_.c_str(), &st) != 0) {
    if (errno == ENOENT) return OpenNew();
    return base::Fail(base::ErrnoError("error getting log file info: stat " + path_, errno));
  }
  // 90 bytes present and 11 to write reach a limit of 100, so the old file goes aside unopened.
  if (static_cast<uint64_t>(st.st_size) + write_len >= opts_.max_bytes) return Rotate();
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return OpenNew();
  fd_ = fd;
  size_ = static_cast<uint64_t>(st.st_size);
  return base::Ok();
}

base::Status RotatingFile::OpenNew() {
  if (auto st = MkdirAll(dir_, 0755); !st)
    return base::Fail(base::Wrap(st.error(), "can't make directories for new logfile"));
  if (Exists(path_)) {
    std::string backup = BackupPath(opts_.now());
    if (::rename(path_.c_str(), backup.c_str()) != 0) {
      return base::Fail(base::ErrnoError("can't rename log file: rename " + path_ + " " + backup, errno));
    }
  }
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::ErrnoError("can't open new logfile: open " + path_, errno));
  fd_ = fd;
  size_ = 0;
  return base::Ok();
}

base::Status RotatingFile::Rotate() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (auto st = OpenNew(); !st) return st;
  RequestCleanUp();
  return base::Ok();
}

std::string RotatingFile::BackupPath(TimePoint t) const {
  const std::string& dir = cleanup_->dir;
  // Two rotations within one millisecond must not overwrite each other.
  for (;;) {
    std::string path = dir + prefix_ + FormatBackupTime(t) + ext_;
    // The plain name is checked first: CompressFile removes it only once the .gz is complete, so a
    // backup being compressed is seen under one name or the other.
    if (!Exists(path) && !Exists(path + std::string(kCompressSuffix))) return path;
    t += std::chrono::milliseconds(1);
  }
}

void RotatingFile::RequestCleanUp() {
  if (opts_.max_backups <= 0 && opts_.max_age_days <= 0 && !opts_.compress) return;
  std::lock_guard lock(cleanup_->mu);
  cleanup_->pending = true;
  if (cleanup_->running) return;
  cleanup_->running = true;
  std::thread([state = cleanup_] { CleanUp::Loop(state); }).detach();
}

void RotatingFile::WaitForCleanUp() {
  std::unique_lock lock(cleanup_->mu);
  cleanup_->cv.wait(lock, [&] { return !cleanup_->running; });
}

base::Status CompressFile(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::Fail(base::ErrnoError("failed to open log file: open " + src, errno));
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return base::Fail(base::ErrnoError("failed to open compressed log file: open " + dst, err));
  }
  gzFile gz = gzdopen(out, "wb");
  if (!gz) {
    ::close(out);
    ::close(in);
    ::unlink(dst.c_str());
    return base::Fail("failed to start compression of " + dst);
  }
  std::string failure;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = base::ErrnoError("read " + src, errno).Message();
      break;
    }
    if (n == 0) break;
    if (gzwrite(gz, buf, static_cast<unsigned>(n)) != n) {
      int errnum = 0;
      failure = std::string("gzip write ") + dst + ": " + gzerror(gz, &errnum);
      break;
    }
  }
  ::close(in);
  // gzclose writes the last data and closes out as well, so its result decides whether the copy is
  // complete.
  if (gzclose(gz) != Z_OK && failure.empty()) failure = "gzip close " + dst;
  if (!failure.empty()) {
    ::unlink(dst.c_str());
    return base::Fail(failure);
  }
  // The source goes only after a good close; if it can't be removed, both files stay and count as
  // one backup.
  if (::unlink(src.c_str()) != 0) return base::Fail(base::ErrnoError("remove " + src, errno));
  return base::Ok();
}

}  // namespace quillon::logger
