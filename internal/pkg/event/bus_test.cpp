#include "internal/pkg/event/bus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace quillon::event {
namespace {

TEST(BusTest, HandlersRunInOrderOnPublisherThread) {
  Bus bus;
  std::vector<std::string> calls;
  std::thread::id publisher = std::this_thread::get_id();
  bus.Subscribe("task.start", [&](const std::any& p) {
    EXPECT_EQ(std::this_thread::get_id(), publisher);
    calls.push_back("first:" + std::any_cast<std::string>(p));
  });
  bus.Subscribe("task.start", [&](const std::any& p) { calls.push_back("second:" + std::any_cast<std::string>(p)); });
  bus.Subscribe("task.stopped", [&](const std::any&) { calls.push_back("other topic"); });
  bus.Publish("task.start", std::string("abc"));
  bus.Publish("task.nobody", 1);
  EXPECT_EQ(calls, (std::vector<std::string>{"first:abc", "second:abc"}));
}

TEST(BusTest, HandlerMaySubscribeWhilePublishing) {
  Bus bus;
  int late_calls = 0;
  bus.Subscribe("t", [&](const std::any&) { bus.Subscribe("t", [&](const std::any&) { ++late_calls; }); });
  bus.Publish("t", 0);  // must not deadlock; the new handler sees later events only
  EXPECT_EQ(late_calls, 0);
  bus.Publish("t", 0);
  EXPECT_EQ(late_calls, 1);
}

TEST(BusTest, ConcurrentPublishers) {
  Bus bus;
  std::atomic<int> sum{0};
  bus.Subscribe("t", [&](const std::any& p) { sum += std::any_cast<int>(p); });
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) bus.Publish("t", 1);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(sum, 8000);
}

}  // namespace
}  // namespace quillon::event
