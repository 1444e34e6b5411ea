// The wall clock the log writers read; tests pass their own to cross midnight
// or to age files.
#pragma once

#include <chrono>
#include <functional>

namespace quillon::logger {

using TimePoint = std::chrono::system_clock::time_point;
using NowFunc = std::function<TimePoint()>;

inline NowFunc SystemClock() {
  return [] { return std::chrono::system_clock::now(); };
}

}  // namespace quillon::logger
