#include "player/internal/http/request_id.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quillon::player::http {
namespace {

// Identifiers come from per-thread batches of random bytes: across many
// refills and several threads each one is well-formed and none repeats.
TEST(NewUUIDv4, WellFormedAndUniqueAcrossBatchesAndThreads) {
  const RE2 uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  constexpr int kThreads = 4;
  constexpr int kPerThread = 1000;
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&made, t] {
      for (int i = 0; i < kPerThread; ++i) made[t].push_back(NewUUIDv4());
    });
  }
  for (std::thread& th : threads) th.join();
  std::set<std::string> seen;
  for (const auto& ids : made) {
    for (const std::string& id : ids) {
      EXPECT_TRUE(RE2::FullMatch(id, uuid)) << id;
      EXPECT_TRUE(seen.insert(id).second) << "repeated " << id;
    }
  }
}

}  // namespace
}  // namespace quillon::player::http
