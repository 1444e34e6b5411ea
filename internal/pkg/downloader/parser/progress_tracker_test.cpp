/*
 * Drives the throttle with a hand-moved clock that the tracker reads by reference, so the 50 ms
 * boundary is hit exactly and nothing sleeps.
 */
#include "internal/pkg/downloader/parser/progress_tracker.h"

#include <gtest/gtest.h>

namespace quillon::parser {
namespace {

using namespace std::chrono_literals;

TEST(ProgressTrackerTest, ThrottlesPerTask) {
  ProgressTracker::Clock::time_point now{};
  ProgressTracker t(50ms, [&] { return now; });
  EXPECT_TRUE(t.ShouldUpdate("a")) << "no record yet";
  t.Update("a");
  EXPECT_FALSE(t.ShouldUpdate("a"));
  EXPECT_TRUE(t.ShouldUpdate("b")) << "tasks are throttled apart";
  now += 49ms;
  EXPECT_FALSE(t.ShouldUpdate("a"));
  now += 1ms;
  EXPECT_TRUE(t.ShouldUpdate("a")) << "exactly the interval is enough";
  t.Update("a");
  // Drops the record just written, so the next answer is true although no time has passed.
  t.Remove("a");
  EXPECT_TRUE(t.ShouldUpdate("a"));
}

}  // namespace
}  // namespace quillon::parser
