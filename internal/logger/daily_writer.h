// The engine log's file output: one file per local day, LogDir/base-DATE.ext,
// each size-rotated; day files older than MaxAge days are removed when a day
// begins.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/base/error.h"
#include "internal/logger/clock.h"
#include "internal/logger/logger.h"
#include "internal/logger/rotating_file.h"

namespace quillon::logger {

class DailyRotateWriter {
 public:
  DailyRotateWriter(Config cfg, NowFunc now = SystemClock());
  ~DailyRotateWriter();

  base::Status Write(std::string_view data);
  // Makes sure LogDir exists.
  base::Status Sync();
  base::Status Close();

  // The day file in use (the one the next write goes to, when the day has
  // not changed meanwhile).
  std::string CurrentPath();
  // Blocks until the background clean-up of the current file has run.
  void WaitForCleanUp();

 private:
  // Under mu_: switches to today's file when the date changed.
  std::shared_ptr<RotatingFile> FileForNow();
  void RemoveOldDayFiles(TimePoint now) const;

  const Config cfg_;
  const NowFunc now_;
  std::string base_;
  std::string ext_;

  std::mutex mu_;
  std::string current_date_;
  std::shared_ptr<RotatingFile> file_;
};

}  // namespace quillon::logger
