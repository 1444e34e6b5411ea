// Limits progress events to one per task per throttle interval.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace quillon::parser {

class ProgressTracker {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFunc = std::function<Clock::time_point()>;

  // now defaults to the monotonic clock; tests pass their own.
  explicit ProgressTracker(Clock::duration throttle = std::chrono::milliseconds(50), NowFunc now = nullptr);

  // True when the task has sent no progress yet or its last is at least the
  // throttle interval old.
  bool ShouldUpdate(const std::string& id);
  // Records now as the task's last progress event.
  void Update(const std::string& id);
  void Remove(const std::string& id);

 private:
  Clock::time_point Now() const { return now_ ? now_() : Clock::now(); }

  std::mutex mu_;
  std::unordered_map<std::string, Clock::time_point> records_;  // last update by task
  const Clock::duration throttle_;
  const NowFunc now_;
};

}  // namespace quillon::parser
