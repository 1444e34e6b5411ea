/*
 * Drives a real Queue, with its dispatcher and job threads, using jobs that block until the test
 * lets them go. Make builds functions that record their start and finish under one mutex, while
 * Release and the two Wait methods let the test thread step them along. Each test declares its
 * Jobs before its Queue, so the queue is destroyed first and waits for its jobs while the Jobs
 * object they use still exists. A running job that does not watch its context has to be released
 * before the test ends, or that destructor would never return.
 */
#include "internal/pkg/queue/queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace quillon::queue {
namespace {

using namespace std::chrono_literals;
constexpr auto kWait = 10s;      // generous: the machine may be loaded
constexpr auto kSettle = 100ms;  // long enough for a wrongly started job to show

// Jobs that record when they start and block until the test releases them,
// ignoring their context unless told to watch it.
class Jobs {
 public:
  // The name is only the label that gets recorded, apart from the identifier given to Submit; some
  // tests below run "first" and "second" both under "x".
  TaskFunc Make(const std::string& name, bool watch_ctx = false) {
    return [this, name, watch_ctx](const base::ContextPtr& ctx) -> base::Status {
      std::unique_lock lock(mu_);
      started_.push_back(name);
      ++running_;
      max_running_ = std::max(max_running_, running_);
      // Stored under the same lock as the start, so once WaitStarted has counted a job, Context
      // finds its entry.
      contexts_[name] = ctx;
      cv_.notify_all();
      // Cancellation does not signal cv_, so a watching job polls.
      while (!cv_.wait_for(lock, 5ms, [&] { return released_.count(name) || (watch_ctx && ctx->IsDone()); })) {
      }
      --running_;
      finished_.push_back(name);
      cv_.notify_all();
      // Returning a failure each time shows that the queue frees the slot and carries on whatever
      // a job reports.
      return base::Fail("ignored by the queue");
    };
  }

  void Release(const std::string& name) {
    std::lock_guard lock(mu_);
    // The name stays in the set, so a job released before it starts passes its wait at once. Tests
    // use this to release jobs that are still pending.
    released_.insert(name);
    cv_.notify_all();
  }
  void ReleaseAll(std::initializer_list<std::string> names) {
    for (const auto& n : names) Release(n);
  }

  bool WaitStarted(size_t n) {
    std::unique_lock lock(mu_);
    // n is a total since the object was made, not the number running now. A timeout gives false,
    // so a stuck queue fails the test instead of hanging it.
    return cv_.wait_for(lock, kWait, [&] { return started_.size() >= n; });
  }
  bool WaitFinished(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return finished_.size() >= n; });
  }
  std::vector<std::string> Started() {
    std::lock_guard lock(mu_);
    return started_;
  }
  int MaxRunning() {
    std::lock_guard lock(mu_);
    return max_running_;
  }
  base::ContextPtr Context(const std::string& name) {
    std::lock_guard lock(mu_);
    // A name that has not started gets a default entry here, so wait for the start before using
    // the result.
    return contexts_[name];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> started_, finished_;
  std::set<std::string> released_;
  std::map<std::string, base::ContextPtr> contexts_;
  int running_ = 0, max_running_ = 0;
};

// Polls a queue gauge until it reaches want.
template <class F>
bool Eventually(F f) {
  // A job records its finish before its function returns, and the queue drops its entry only after
  // that. ActiveCount can therefore lag behind WaitFinished and has to be polled.
  auto until = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return f();
}

using Names = std::vector<std::string>;

TEST(QueueTest, StartsInSubmissionOrderWithinTheLimit) {
  Jobs jobs;
  Queue q(2);
  for (std::string n : {"1", "2", "3", "4", "5"}) ASSERT_TRUE(q.Submit(n, jobs.Make(n)).has_value());
  ASSERT_TRUE(jobs.WaitStarted(2));
  std::this_thread::sleep_for(kSettle);
  // The first two start together, on threads of their own, in either order.
  Names first = jobs.Started();
  std::sort(first.begin(), first.end());
  EXPECT_EQ(first, (Names{"1", "2"}));
  EXPECT_EQ(q.ActiveCount(), 2);
  EXPECT_EQ(q.Len(), 3);

  // From here one slot frees at a time, so the start order is the dispatch
  // order.
  jobs.Release("2");
  ASSERT_TRUE(jobs.WaitStarted(3));
  EXPECT_EQ(jobs.Started()[2], "3");
  jobs.Release("1");
  ASSERT_TRUE(jobs.WaitStarted(4));
  jobs.Release("3");
  ASSERT_TRUE(jobs.WaitStarted(5));
  Names all = jobs.Started();
  // The first two entries are left out because their order is open.
  EXPECT_EQ(Names(all.begin() + 2, all.end()), (Names{"3", "4", "5"}));
  jobs.ReleaseAll({"4", "5"});
  ASSERT_TRUE(jobs.WaitFinished(5));
  EXPECT_LE(jobs.MaxRunning(), 2);
  EXPECT_TRUE(Eventually([&] { return q.ActiveCount() == 0; }));
}

TEST(QueueTest, CancelRunningJobKeepsItCountedUntilItReturns) {
  Jobs jobs;
  Queue q(1);
  ASSERT_TRUE(q.Submit("a", jobs.Make("a")).has_value());
  ASSERT_TRUE(q.Submit("b", jobs.Make("b")).has_value());
  ASSERT_TRUE(jobs.WaitStarted(1));
  auto ctx = jobs.Context("a");
  EXPECT_FALSE(ctx->IsDone());

  CancelResult r = q.Cancel("a");
  EXPECT_TRUE(r.found);
  EXPECT_TRUE(r.running);
  ASSERT_TRUE(ctx->IsDone());
  EXPECT_TRUE(base::Is(*ctx->Err(), base::ErrCanceled()));
  // The job ignores its context, so cancelling it frees no slot and "b" has to keep waiting.
  EXPECT_EQ(q.ActiveCount(), 1);
  r = q.Cancel("a");  // still winding down: still running
  EXPECT_TRUE(r.found && r.running);
  std::this_thread::sleep_for(kSettle);
  EXPECT_EQ(jobs.Started(), (Names{"a"})) << "the cancelled job still holds its slot";

  jobs.Release("a");
  // With a limit of 1, "b" can start only after the entry of "a" is erased, so the Cancel that
  // follows is sure to find nothing.
  ASSERT_TRUE(jobs.WaitStarted(2));
  r = q.Cancel("a");
  EXPECT_FALSE(r.found || r.running);
  jobs.Release("b");
}

TEST(QueueTest, CancelPendingJobWithdrawsItUnrun) {
  Jobs jobs;
  Queue q(1);
  for (std::string n : {"a", "b", "c", "d"}) ASSERT_TRUE(q.Submit(n, jobs.Make(n)).has_value());
  ASSERT_TRUE(jobs.WaitStarted(1));
  EXPECT_EQ(q.Len(), 3);

  CancelResult r = q.Cancel("c");
  EXPECT_TRUE(r.found);
  EXPECT_FALSE(r.running);
  EXPECT_EQ(q.Len(), 2);
  r = q.Cancel("nobody");
  EXPECT_FALSE(r.found || r.running);

  jobs.ReleaseAll({"a", "b", "c", "d"});
  // Only three can finish, since "c" was withdrawn; releasing it has no effect.
  ASSERT_TRUE(jobs.WaitFinished(3));
  EXPECT_TRUE(Eventually([&] { return q.ActiveCount() == 0; }));
  EXPECT_EQ(jobs.Started(), (Names{"a", "b", "d"}));
}

TEST(QueueTest, GrowingTheLimitStartsWaitingJobsAtOnce) {
  Jobs jobs;
  Queue q(1);
  for (std::string n : {"a", "b", "c"}) ASSERT_TRUE(q.Submit(n, jobs.Make(n)).has_value());
  ASSERT_TRUE(jobs.WaitStarted(1));
  // A single Resize has to start both waiting jobs: the dispatcher checks its condition again
  // after each start, with 1 < 3 and then 2 < 3.
  q.Resize(3);
  EXPECT_EQ(q.MaxActive(), 3);
  ASSERT_TRUE(jobs.WaitStarted(3));
  EXPECT_EQ(q.ActiveCount(), 3);
  jobs.ReleaseAll({"a", "b", "c"});
}

TEST(QueueTest, ShrinkingTheLimitCancelsNothing) {
  Jobs jobs;
  Queue q(3);
  for (std::string n : {"a", "b", "c", "d"}) ASSERT_TRUE(q.Submit(n, jobs.Make(n)).has_value());
  ASSERT_TRUE(jobs.WaitStarted(3));
  q.Resize(1);
  for (std::string n : {"a", "b", "c"}) EXPECT_FALSE(jobs.Context(n)->IsDone()) << n;

  jobs.ReleaseAll({"a", "b"});
  ASSERT_TRUE(jobs.WaitFinished(2));
  std::this_thread::sleep_for(kSettle);
  // Three jobs run under a limit of 1. After two end, one is still active and 1 < 1 is false; only
  // the end of "c" gives 0 < 1 and lets "d" start.
  EXPECT_EQ(jobs.Started().size(), 3u) << "d must wait until none of the three runs";
  jobs.Release("c");
  ASSERT_TRUE(jobs.WaitStarted(4));
  jobs.Release("d");
}

TEST(QueueTest, ZeroOrNegativeLimitStartsNothing) {
  // A job starts only while the active count is below the limit. Both 0 < 0 and 0 < -1 are false,
  // so it stays pending until Resize(1) wakes the dispatcher.
  for (int limit : {0, -1}) {
    Jobs jobs;
    Queue q(limit);
    ASSERT_TRUE(q.Submit("a", jobs.Make("a")).has_value());
    std::this_thread::sleep_for(kSettle);
    EXPECT_TRUE(jobs.Started().empty()) << limit;
    EXPECT_EQ(q.Len(), 1);
    q.Resize(1);
    ASSERT_TRUE(jobs.WaitStarted(1)) << limit;
    jobs.Release("a");
  }
}

TEST(QueueTest, CloseRefusesNewJobsAndLetsRunningOnesFinish) {
  Jobs jobs;
  Queue q(1);
  ASSERT_TRUE(q.Submit("a", jobs.Make("a")).has_value());
  ASSERT_TRUE(q.Submit("b", jobs.Make("b")).has_value());
  ASSERT_TRUE(jobs.WaitStarted(1));
  q.Close();

  auto st = q.Submit("c", jobs.Make("c"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "queue is closed");
  // "b" stays in the pending list: a closed queue makes the dispatcher return without emptying it.
  EXPECT_EQ(q.Len(), 1);
  EXPECT_FALSE(jobs.Context("a")->IsDone()) << "Close cancels nothing";

  jobs.ReleaseAll({"a", "b"});
  ASSERT_TRUE(jobs.WaitFinished(1));
  EXPECT_TRUE(Eventually([&] { return q.ActiveCount() == 0; }));
  std::this_thread::sleep_for(kSettle);
  EXPECT_EQ(jobs.Started(), (Names{"a"}));
  EXPECT_EQ(q.Len(), 1);
  // Cancel and Resize still work on a closed queue, although no dispatcher is left to act on the
  // new limit.
  CancelResult r = q.Cancel("b");
  EXPECT_TRUE(r.found && !r.running);
  q.Resize(5);
  EXPECT_EQ(q.MaxActive(), 5);
}

// A task resumed while its stopped run still winds down: both runs count
// against the limit, the older one's end does not drop the newer one's
// entry, and the newer one can still be stopped.
TEST(QueueTest, RunsUnderOneIdentifierEachKeepTheirOwnEntry) {
  Jobs jobs;
  Queue q(2);
  ASSERT_TRUE(q.Submit("x", jobs.Make("first")).has_value());
  ASSERT_TRUE(jobs.WaitStarted(1));
  EXPECT_TRUE(q.Cancel("x").running);
  EXPECT_TRUE(jobs.Context("first")->IsDone());
  ASSERT_TRUE(q.Submit("x", jobs.Make("second")).has_value());
  ASSERT_TRUE(jobs.WaitStarted(2));
  EXPECT_EQ(q.ActiveCount(), 2);
  EXPECT_FALSE(jobs.Context("second")->IsDone());

  jobs.Release("first");
  ASSERT_TRUE(jobs.WaitFinished(1));
  // Waits for any change away from 2 and only then checks for exactly 1, so an end that dropped
  // both entries would show up as 0.
  EXPECT_TRUE(Eventually([&] { return q.ActiveCount() != 2; }));
  EXPECT_EQ(q.ActiveCount(), 1) << "the second run is still counted";
  CancelResult r = q.Cancel("x");
  EXPECT_TRUE(r.found && r.running);
  EXPECT_TRUE(jobs.Context("second")->IsDone());
  jobs.Release("second");
  ASSERT_TRUE(jobs.WaitFinished(2));
  EXPECT_TRUE(Eventually([&] { return q.ActiveCount() == 0; }));
  EXPECT_FALSE(q.Cancel("x").found);
}

// A run queued behind its own winding-down predecessor is withdrawn by the
// next stop instead of starting after it; the answer says nothing runs for
// it, so the caller reports the stop itself.
TEST(QueueTest, StopWithdrawsARunQueuedBehindItsWindingDownPredecessor) {
  Jobs jobs;
  Queue q(1);
  ASSERT_TRUE(q.Submit("x", jobs.Make("first")).has_value());
  ASSERT_TRUE(jobs.WaitStarted(1));
  EXPECT_TRUE(q.Cancel("x").running);
  ASSERT_TRUE(q.Submit("x", jobs.Make("second")).has_value());
  EXPECT_EQ(q.Len(), 1);
  // The first run is already cancelled and the second is pending. Cancel ranks a withdrawal above
  // a run winding down, so running is false even though the first job has not returned.
  CancelResult r = q.Cancel("x");
  EXPECT_TRUE(r.found);
  EXPECT_FALSE(r.running);
  EXPECT_EQ(q.Len(), 0);
  jobs.Release("first");
  ASSERT_TRUE(jobs.WaitFinished(1));
  EXPECT_TRUE(Eventually([&] { return q.ActiveCount() == 0; }));
  std::this_thread::sleep_for(kSettle);
  EXPECT_EQ(jobs.Started(), (Names{"first"}));
  jobs.Release("second");  // had it started after all
}

TEST(QueueTest, JobsMayCallBackIntoTheQueue) {
  Jobs jobs;
  Queue q(1);
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  // The job calls the queue from its own thread, which would deadlock if the queue held its mutex
  // while running it. The length is 1 because the outer job fills the only slot, leaving "inner"
  // pending.
  ASSERT_TRUE(q.Submit("outer", [&](const base::ContextPtr&) -> base::Status {
                 auto st = q.Submit("inner", jobs.Make("inner"));
                 int len = q.Len();
                 q.Cancel("nobody");
                 std::lock_guard lock(mu);
                 done = st.has_value() && len == 1;
                 cv.notify_all();
                 return base::Ok();
               }).has_value());
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return done; }));
  }
  // "inner" can start only once the outer job has returned and left the active set. By then
  // nothing uses mu, cv and done any more, which matters because they are declared after the queue
  // and destroyed before it.
  ASSERT_TRUE(jobs.WaitStarted(1));
  jobs.Release("inner");
}

TEST(QueueTest, DestroyingTheQueueCancelsAndAwaitsRunningJobs) {
  Jobs jobs;
  {
    Queue q(2);
    // These jobs are never released, so watching the context is their only way out; the destructor
    // cancels it and then waits for them.
    ASSERT_TRUE(q.Submit("a", jobs.Make("a", /*watch_ctx=*/true)).has_value());
    ASSERT_TRUE(q.Submit("b", jobs.Make("b", /*watch_ctx=*/true)).has_value());
    ASSERT_TRUE(q.Submit("c", jobs.Make("c", /*watch_ctx=*/true)).has_value());
    ASSERT_TRUE(jobs.WaitStarted(2));
  }
  // The destructor returned, so both running jobs have returned; c never ran.
  EXPECT_TRUE(jobs.WaitFinished(2));
  // The destructor closes the queue and joins the dispatcher before it cancels the running jobs,
  // so the slots they free cannot start "c".
  EXPECT_EQ(jobs.Started().size(), 2u);
}

}  // namespace
}  // namespace quillon::queue
