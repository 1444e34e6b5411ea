// A log file that is moved aside when it would grow past a size limit.
// Backups are named <name-without-ext>-<UTC time YYYY-MM-DDTHH-MM-SS.mmm><ext>;
// a background clean-up keeps the newest max_backups, removes those older
// than max_age_days and gzips the rest.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <memory>

#include "common/base/error.h"
#include "internal/logger/clock.h"

namespace quillon::logger {

struct RotationOptions {
  uint64_t max_bytes = 100ull << 20;
  int max_backups = 0;   // 0 keeps every backup
  int max_age_days = 0;  // 0 keeps backups of any age
  bool compress = false;
  NowFunc now = SystemClock();
};

class RotatingFile {
 public:
  RotatingFile(std::string path, RotationOptions opts);
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Appends data in one piece, rotating first when it would not fit.
  base::Status Write(std::string_view data);
  base::Status Close();

  // Blocks until every requested clean-up has run. The clean-up runs on a
  // thread of its own that outlives the file if need be, so neither closing
  // nor destroying the file waits for a compression.
  void WaitForCleanUp();

  const std::string& Path() const { return path_; }

 private:
  struct CleanUp;

  base::Status OpenExistingOrNew(size_t write_len);
  base::Status OpenNew();
  base::Status Rotate();
  std::string BackupPath(TimePoint t) const;
  void RequestCleanUp();

  const std::string path_;
  std::string dir_;
  std::string prefix_;  // file name without extension, plus "-"
  std::string ext_;
  const RotationOptions opts_;

  std::mutex mu_;
  int fd_ = -1;
  uint64_t size_ = 0;

  std::shared_ptr<CleanUp> cleanup_;
};

// Writes src gzip-compressed to dst (mode 0600) and removes src.
base::Status CompressFile(const std::string& src, const std::string& dst);

}  // namespace quillon::logger
