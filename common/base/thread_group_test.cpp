/*
 * Exercises the thread group, StartThread and the timed wait with real threads. A Gate holds
 * workers at a known point until the test opens it, so the counts and lifetimes checked do not
 * depend on scheduling; if it stays shut, WaitOpen() returns false after 60 seconds and the
 * worker's expectation fails.
 */
#include "common/base/thread_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

namespace quillon::base {
namespace {

// A flag a test thread waits on, with a deadline far beyond any machine's
// scheduling delay.
struct Gate {
  Mutex mu;
  CondVar cv;
  bool open GUARDED_BY(mu) = false;
  void Open() {
    MutexLock lock(mu);
    open = true;
    cv.NotifyAll();
  }
  bool WaitOpen() {
    MutexLock lock(mu);
    return cv.WaitFor(lock, std::chrono::seconds(60), [&]() REQUIRES(mu) { return open; });
  }
};

TEST(ThreadGroup, WaitReturnsOnlyAfterEveryWorkerAndWhatItHeldAreGone) {
  Gate gate;
  std::atomic<int> finished = 0;
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> watch = held;
  ThreadGroup group(256 * 1024);
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(group.Start([&gate, &finished, keep = held] {
      EXPECT_TRUE(gate.WaitOpen());
      ++finished;
    }));
  }
  // From here only the workers' captures keep the int alive, so watch expires when the last of
  // them is destroyed.
  held.reset();
  EXPECT_EQ(group.Running(), 4);
  gate.Open();
  group.Wait();
  EXPECT_EQ(finished.load(), 4);
  EXPECT_EQ(group.Running(), 0);
  EXPECT_TRUE(watch.expired()) << "a worker's captures outlived Wait()";
}

TEST(ThreadGroup, ClosedGroupRefusesNewWork) {
  ThreadGroup group;
  group.Close();
  bool ran = false;
  EXPECT_FALSE(group.Start([&] { ran = true; }));
  group.Wait();
  EXPECT_FALSE(ran);
}

TEST(ThreadGroup, DestructorWaitsForRunningWorkers) {
  std::atomic<bool> done = false;
  Gate gate;
  {
    ThreadGroup group;
    ASSERT_TRUE(group.Start([&] {
      EXPECT_TRUE(gate.WaitOpen());
      done = true;
    }));
    // Opened inside the scope, since the group's destructor at the closing brace waits for the
    // worker and would otherwise block until the gate times out.
    gate.Open();
  }
  EXPECT_TRUE(done.load());
}

TEST(StartThread, GivesTheThreadTheStackAskedFor) {
  pthread_attr_t attr;
  size_t got = 0;
  auto t = StartThread(1 << 20, [&] {
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &got);
    pthread_attr_destroy(&attr);
  });
  ASSERT_TRUE(t.has_value());
  // The thread writes got through a reference, so it may be read only after this join.
  pthread_join(*t, nullptr);
  EXPECT_GE(got, size_t{1} << 20);
}

TEST(CondVar, WaitForGivesUpAtTheDeadlineWithTheLockHeld) {
  Mutex mu;
  CondVar cv;
  MutexLock lock(mu);
  // The predicate never holds, so only the 20 ms timeout can end the wait.
  EXPECT_FALSE(cv.WaitFor(lock, std::chrono::milliseconds(20), [] { return false; }));
  // Still held: unlocking and locking again goes through.
  lock.Unlock();
  if (mu.TryLock()) {
    mu.Unlock();
  } else {
    ADD_FAILURE() << "the lock stayed taken after Unlock()";
  }
  lock.Lock();
}

}  // namespace
}  // namespace quillon::base
