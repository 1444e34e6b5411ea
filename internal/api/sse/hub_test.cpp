#include "internal/api/sse/hub.h"

#include <gtest/gtest.h>

#include <thread>

namespace quillon::sse {
namespace {

using namespace std::chrono_literals;

TEST(HubTest, EncodesEventsCompactly) {
  EXPECT_EQ(Hub::Encode({"download-start", {{"id", "abc"}}}), "event: download-start\ndata: {\"id\":\"abc\"}\n\n");
  // Keys of payloads built from maps come out in alphabetical order.
  EXPECT_EQ(Hub::Encode({"download-failed", {{"id", "x"}, {"error", "Unknown error"}}}),
            "event: download-failed\ndata: {\"error\":\"Unknown error\",\"id\":\"x\"}\n\n");
  // Text that is not UTF-8 cannot be written as JSON: the data line is empty.
  EXPECT_EQ(Hub::Encode({"e", {{"id", "\xff"}}}), "event: e\ndata: \n\n");
}

TEST(HubTest, FullClientDropsOnlyItsOwnEvents) {
  Hub hub;
  Client slow = hub.Subscribe();
  Client fast = hub.Subscribe();
  auto ctx = base::Background();
  int fast_received = 0;
  for (int i = 0; i < 25; ++i) {
    hub.Broadcast("download-start", {{"id", std::to_string(i)}});
    if (fast->Next(ctx)) ++fast_received;
  }
  EXPECT_EQ(fast_received, 25);
  int slow_received = 0;
  auto [short_ctx, cancel] = base::WithTimeout(ctx, 50ms);
  while (auto e = slow->Next(short_ctx)) {
    EXPECT_EQ(e->Data["id"], std::to_string(slow_received));  // the first ten, in order
    ++slow_received;
  }
  EXPECT_EQ(slow_received, 10);
}

TEST(HubTest, UnsubscribeClosesAndForgets) {
  Hub hub;
  Client c = hub.Subscribe();
  EXPECT_EQ(hub.ClientCount(), 1u);
  std::thread waiter([&] { EXPECT_FALSE(c->Next(base::Background())); });
  std::this_thread::sleep_for(20ms);
  hub.Unsubscribe(c);
  waiter.join();
  EXPECT_TRUE(c->Closed());
  EXPECT_EQ(hub.ClientCount(), 0u);
  hub.Unsubscribe(c);  // unknown now: nothing happens
  hub.Broadcast("x", nullptr);
}

TEST(HubTest, EndOfRequestWakesWaiter) {
  Hub hub;
  Client c = hub.Subscribe();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread waiter([&, ctx = ctx] { EXPECT_FALSE(c->Next(ctx)); });
  std::this_thread::sleep_for(20ms);
  cancel();
  waiter.join();
}

}  // namespace
}  // namespace quillon::sse
