// How a waiting command shows a job's progress on standard error.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>

#include "internal/cli/records.h"

namespace quillon::cli {

class ProgressView {
 public:
  virtual ~ProgressView() = default;
  // Called with every state of the job seen while waiting.
  virtual void Update(const Job& job) = 0;
  // Waiting is over; the view leaves standard error ready for other lines.
  virtual void Finish() = 0;
};

// One line "<id> <status> <percent>% <speed>" per change of status or
// progress, for logs and pipes.
std::unique_ptr<ProgressView> NewLineProgress(std::ostream& err);
// One line redrawn in place, with a bar, fitted to columns.
std::unique_ptr<ProgressView> NewLiveProgress(std::ostream& err, int columns);
// Nothing at all (--json).
std::unique_ptr<ProgressView> NewSilentProgress();

// The live line's text for a job, at most columns wide.
std::string LiveLine(const Job& job, int columns);

}  // namespace quillon::cli
