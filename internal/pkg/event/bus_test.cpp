#include "internal/pkg/event/bus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace quillon::event {
namespace {

constexpr Topic<std::string> kStart{"task.start"};
constexpr Topic<std::string> kStopped{"task.stopped"};
constexpr Topic<int> kCount{"t"};

TEST(BusTest, HandlersRunInOrderOnPublisherThread) {
  Bus bus;
  std::vector<std::string> calls;
  std::thread::id publisher = std::this_thread::get_id();
  auto first = bus.Subscribe(kStart, [&](const std::string& p) {
    EXPECT_EQ(std::this_thread::get_id(), publisher);
    calls.push_back("first:" + p);
  });
  auto second = bus.Subscribe(kStart, [&](const std::string& p) { calls.push_back("second:" + p); });
  auto other = bus.Subscribe(kStopped, [&](const std::string&) { calls.push_back("other topic"); });
  bus.Publish(kStart, std::string("abc"));
  bus.Publish(Topic<int>{"task.nobody"}, 1);
  // The same name with another payload type reaches no handler of the first.
  bus.Publish(Topic<int>{"task.start"}, 7);
  EXPECT_EQ(calls, (std::vector<std::string>{"first:abc", "second:abc"}));
}

TEST(BusTest, HandlerMaySubscribeWhilePublishing) {
  Bus bus;
  int late_calls = 0;
  std::vector<Subscription> late;
  auto outer = bus.Subscribe(
      kCount, [&](const int&) { late.push_back(bus.Subscribe(kCount, [&](const int&) { ++late_calls; })); });
  bus.Publish(kCount, 0);  // must not deadlock; the new handler sees later events only
  EXPECT_EQ(late_calls, 0);
  bus.Publish(kCount, 0);
  EXPECT_EQ(late_calls, 1);
}

TEST(BusTest, ConcurrentPublishers) {
  Bus bus;
  std::atomic<int> sum{0};
  auto sub = bus.Subscribe(kCount, [&](const int& p) { sum += p; });
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) bus.Publish(kCount, 1);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(sum, 8000);
}

TEST(BusTest, EndedSubscriptionIsNeverCalled) {
  Bus bus;
  int calls = 0;
  Subscription sub = bus.Subscribe(kCount, [&](const int&) { ++calls; });
  bus.Publish(kCount, 1);
  {
    Subscription moved = std::move(sub);  // the move keeps it alive
    EXPECT_FALSE(sub.Active());
    bus.Publish(kCount, 1);
  }
  bus.Publish(kCount, 1);
  EXPECT_EQ(calls, 2);

  // A handler may end its own subscription while it runs.
  Subscription self;
  int self_calls = 0;
  self = bus.Subscribe(kCount, [&](const int&) {
    ++self_calls;
    self.Reset();
  });
  bus.Publish(kCount, 1);
  bus.Publish(kCount, 1);
  EXPECT_EQ(self_calls, 1);
}

TEST(BusTest, HandleMayOutliveTheBus) {
  Subscription sub;
  {
    Bus bus;
    sub = bus.Subscribe(kCount, [](const int&) {});
  }
  sub.Reset();
  EXPECT_FALSE(sub.Active());
}

// Reset waits for a call running on another thread, so what the handler
// uses may be destroyed right after it.
TEST(BusTest, ResetWaitsForRunningCall) {
  Bus bus;
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  auto state = std::make_unique<int>(0);
  Subscription sub = bus.Subscribe(kCount, [&](const int&) {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    ++*state;  // a use after free if Reset returned early
  });
  std::thread publisher([&] { bus.Publish(kCount, 1); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return entered; }));
  }
  std::atomic<bool> reset_done{false};
  std::thread resetter([&] {
    sub.Reset();
    reset_done = true;
  });
  // The resetter cannot finish while the handler is held inside.
  {
    std::unique_lock lock(mu);
    EXPECT_FALSE(reset_done.load());
    release = true;
    cv.notify_all();
  }
  resetter.join();
  EXPECT_EQ(*state, 1);
  state.reset();
  publisher.join();
  bus.Publish(kCount, 1);  // no handler left
}

}  // namespace
}  // namespace quillon::event
