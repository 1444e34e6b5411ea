// For tests: the engine tells a run's own files from older ones by their
// change time, read from the kernel's coarse file clock.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

namespace quillon::testing {

// Waits until the file clock is well past the file's last change (the
// engine allows its coarse clock a tenth of a second): what is made after
// this is later than the file for certain.
inline void WaitPastChange(const std::filesystem::path& path) {
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
  auto ns = [](const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  const int64_t until = ns(st.st_ctim) + 250'000'000;
  for (;;) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    if (ns(now) > until) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace quillon::testing
