/*
 * Sends log data to a size-rotated file chosen by the local date. Each write asks FileForNow for
 * the current file; when the date differs from current_date_, it closes the old file, creates the
 * next and removes aged ones. mu_ guards file_ and current_date_, while the writing itself happens
 * outside that lock.
 */
#include "internal/logger/daily_writer.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/logger/encoder.h"
#include "internal/logger/fs_util.h"
#include "internal/logger/log_names.h"

namespace quillon::logger {

DailyRotateWriter::DailyRotateWriter(Config cfg, NowFunc now) : cfg_(std::move(cfg)), now_(std::move(now)) {
  NameParts parts = SplitFileName(cfg_.LogFileName);
  base_ = std::move(parts.base);
  ext_ = std::move(parts.ext);
  // FileForNow expects mu_ to be held. Calling it here makes file_ non-null from the start, which
  // CurrentPath and WaitForCleanUp rely on.
  std::lock_guard lock(mu_);
  FileForNow();
}

// A destructor has no one to report a failed close to.
DailyRotateWriter::~DailyRotateWriter() { (void)Close(); }

std::shared_ptr<RotatingFile> DailyRotateWriter::FileForNow() {
  TimePoint now = now_();
  std::string today = LocalDate(now);
  // Compares for equality, not order, so a clock set back to an earlier day switches files too.
  if (file_ && today == current_date_) return file_;
  // Yesterday's file is done with; the new day's file is what matters now.
  if (file_) (void)file_->Close();
  current_date_ = today;
  RotationOptions opts;
  // MaxSize counts units of 2^20 bytes; zero or less means 100, that is 104857600 bytes.
  opts.max_bytes = static_cast<uint64_t>(cfg_.MaxSize > 0 ? cfg_.MaxSize : 100) << 20;
  opts.max_backups = cfg_.MaxBackups;
  opts.max_age_days = cfg_.MaxAge;
  opts.compress = cfg_.Compress;
  opts.now = now_;
  file_ = std::make_shared<RotatingFile>(cfg_.LogDir + "/" + base_ + "-" + today + ext_, std::move(opts));
  RemoveOldDayFiles(now);
  return file_;
}

void DailyRotateWriter::RemoveOldDayFiles(TimePoint now) const {
  if (cfg_.MaxAge <= 0) return;
  DIR* d = opendir(cfg_.LogDir.c_str());
  if (!d) return;
  const TimePoint cutoff = now - std::chrono::hours(24) * cfg_.MaxAge;
  const std::string prefix = base_ + "-";
  while (dirent* ent = readdir(d)) {
    std::string_view name = ent->d_name;
    std::string path = cfg_.LogDir + "/" + std::string(name);
    struct stat st;
    // lstat does not follow links, so a symbolic link is passed over along with directories.
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (!name.starts_with(prefix)) continue;
    std::string_view middle = name.substr(prefix.size());
    // Backups of earlier days are never reached by their day's size rotation
    // again; the age limit covers them here, by their rotation time.
    bool compressed = middle.ends_with(kCompressSuffix);
    if (compressed) middle.remove_suffix(kCompressSuffix.size());
    if (middle.size() < ext_.size() || !middle.ends_with(ext_)) continue;
    middle.remove_suffix(ext_.size());
    std::optional<TimePoint> when;
    if (!compressed) when = ParseDate(middle);
    // A backup's middle part is a date, a dash and a rotation time: ten characters, '-' at index
    // 10, the time from index 11. Names that parse neither way leave when empty and the file is
    // kept.
    if (!when && middle.size() > 11 && middle[10] == '-' && ParseDate(middle.substr(0, 10))) {
      when = ParseBackupTime(middle.substr(11));
    }
    if (when && *when < cutoff) ::unlink(path.c_str());
  }
  closedir(d);
}

base::Status DailyRotateWriter::Write(std::string_view data) {
  std::shared_ptr<RotatingFile> file;
  {
    // The lock covers only the choice of file. The shared_ptr keeps that object alive if another
    // thread changes the day before the write below.
    std::lock_guard lock(mu_);
    file = FileForNow();
  }
  return file->Write(data);
}

base::Status DailyRotateWriter::Sync() { return MkdirAll(cfg_.LogDir, 0755); }

base::Status DailyRotateWriter::Close() {
  std::lock_guard lock(mu_);
  if (!file_) return base::Ok();
  // file_ stays set, so CurrentPath still works after closing. The destructor closes again, so
  // RotatingFile::Close has to accept a second call.
  return file_->Close();
}

std::string DailyRotateWriter::CurrentPath() {
  std::lock_guard lock(mu_);
  return file_->Path();
}

void DailyRotateWriter::WaitForCleanUp() {
  std::shared_ptr<RotatingFile> file;
  {
    // Waiting under mu_ would block every writer until the clean-up ends, so only the pointer is
    // taken here.
    std::lock_guard lock(mu_);
    file = file_;
  }
  file->WaitForCleanUp();
}

}  // namespace quillon::logger
