#include "common/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace quillon::base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundIsNeverDone) {
  EXPECT_FALSE(Background()->IsDone());
  EXPECT_FALSE(Background()->Err().has_value());
  EXPECT_FALSE(Background()->WaitFor(1ms));
}

TEST(ContextTest, CancelEndsContextAndChildrenButNotParent) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithTimeout(child, 1h);
  cancel_child();
  EXPECT_TRUE(child->IsDone());
  EXPECT_TRUE(grandchild->IsDone());
  EXPECT_TRUE(Is(*grandchild->Err(), ErrCanceled()));
  EXPECT_FALSE(parent->IsDone());
  cancel_child();  // a second cancel changes nothing
  EXPECT_TRUE(Is(*child->Err(), ErrCanceled()));
}

TEST(ContextTest, DeadlinePassesAndWakesWaiters) {
  auto [ctx, cancel] = WithTimeout(Background(), 30ms);
  std::atomic<bool> woke{false};
  std::thread waiter([&, c = ctx] {
    c->Wait();
    woke = true;
  });
  waiter.join();
  EXPECT_TRUE(woke);
  EXPECT_TRUE(Is(*ctx->Err(), ErrDeadlineExceeded()));
  cancel();  // cancelling after the deadline keeps the first reason
  EXPECT_TRUE(Is(*ctx->Err(), ErrDeadlineExceeded()));
}

TEST(ContextTest, ChildInheritsEarlierParentDeadline) {
  auto [parent, c1] = WithTimeout(Background(), 20ms);
  auto [child, c2] = WithTimeout(parent, 1h);
  ASSERT_TRUE(child->Deadline().has_value());
  EXPECT_EQ(*child->Deadline(), *parent->Deadline());
  EXPECT_TRUE(child->WaitFor(2s));
  EXPECT_TRUE(Is(*child->Err(), ErrDeadlineExceeded()));
}

TEST(ContextTest, ExpiredDeadlineIsDoneAtOnce) {
  auto [ctx, cancel] = WithDeadline(Background(), Clock::now() - 1s);
  EXPECT_TRUE(ctx->IsDone());
}

TEST(ContextTest, OnDoneRunsOnceAndCanBeRemoved) {
  auto [ctx, cancel] = WithCancel(Background());
  int calls = 0, removed_calls = 0;
  ctx->OnDone([&] { ++calls; });
  uint64_t h = ctx->OnDone([&] { ++removed_calls; });
  ctx->RemoveOnDone(h);
  cancel();
  cancel();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(removed_calls, 0);
  int late = 0;
  ctx->OnDone([&] { ++late; });  // already done: runs at once
  EXPECT_EQ(late, 1);
}

TEST(ContextTest, ManyShortLivedChildrenDoNotAccumulate) {
  for (int i = 0; i < 10000; ++i) {
    auto [ctx, cancel] = WithTimeout(Background(), 1h);
    if (i % 2) cancel();
  }
  auto [ctx, cancel] = WithTimeout(Background(), 10ms);
  EXPECT_TRUE(ctx->WaitFor(2s));
}

}  // namespace
}  // namespace quillon::base
