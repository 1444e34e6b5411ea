/*
 * Keeps the time of each task's last progress event under one mutex; ShouldUpdate only reads it,
 * so a caller that sends must follow with Update, and Remove makes the id count as new.
 */
#include "internal/pkg/downloader/parser/progress_tracker.h"

namespace quillon::parser {

ProgressTracker::ProgressTracker(Clock::duration throttle, NowFunc now) : throttle_(throttle), now_(std::move(now)) {}

bool ProgressTracker::ShouldUpdate(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = records_.find(id);
  return it == records_.end() || Now() - it->second >= throttle_;
}

void ProgressTracker::Update(const std::string& id) {
  std::lock_guard lock(mu_);
  records_[id] = Now();
}

void ProgressTracker::Remove(const std::string& id) {
  std::lock_guard lock(mu_);
  records_.erase(id);
}

}  // namespace quillon::parser
