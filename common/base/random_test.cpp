#include "common/base/random.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quillon::base {
namespace {

bool IsLowerHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// 8-4-4-4-12 lower-case hex, version nibble 4, variant bits 10.
::testing::AssertionResult WellFormedUUID(const std::string& id) {
  if (id.size() != 36) return ::testing::AssertionFailure() << id << ": length " << id.size();
  for (size_t dash : {8u, 13u, 18u, 23u}) {
    if (id[dash] != '-') return ::testing::AssertionFailure() << id << ": no dash at " << dash;
  }
  std::string digits = id;
  std::erase(digits, '-');
  if (digits.size() != 32 || !IsLowerHex(digits)) return ::testing::AssertionFailure() << id << ": not hex";
  if (id[14] != '4') return ::testing::AssertionFailure() << id << ": version " << id[14];
  if (std::string_view("89ab").find(id[19]) == std::string_view::npos) {
    return ::testing::AssertionFailure() << id << ": variant " << id[19];
  }
  return ::testing::AssertionSuccess();
}

// Ids come from per-thread batches: across many refills and several threads
// each one is well-formed and none repeats.
TEST(NewUUID, WellFormedAndUniqueAcrossBatchesAndThreads) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&made, t] {
      for (int i = 0; i < kPerThread; ++i) made[t].push_back(NewUUID());
    });
  }
  for (std::thread& th : threads) th.join();
  std::set<std::string> seen;
  std::array<int, 16> version_free_nibbles{};  // every other nibble must vary
  for (const auto& ids : made) {
    for (const std::string& id : ids) {
      ASSERT_TRUE(WellFormedUUID(id));
      EXPECT_TRUE(seen.insert(id).second) << "repeated " << id;
      ++version_free_nibbles[id[0] <= '9' ? id[0] - '0' : id[0] - 'a' + 10];
    }
  }
  for (int n : version_free_nibbles) EXPECT_GT(n, 0) << "a first digit never occurs: not random";
}

// A forked child must not hand out the bytes its parent already drew into
// its batch: the two would make the same ids.
TEST(NewUUID, ForkedChildDoesNotRepeatTheParent) {
  (void)NewUUID();  // the parent's batch now holds unused bytes
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::string id = NewUUID();
    ssize_t w = ::write(fds[1], id.data(), id.size());
    ::_exit(w == static_cast<ssize_t>(id.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  std::string child(36, '\0');
  size_t got = 0;
  while (got < child.size()) {
    ssize_t r = ::read(fds[0], child.data() + got, child.size() - got);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(got, child.size());
  EXPECT_TRUE(WellFormedUUID(child));
  EXPECT_NE(child, NewUUID());
}

TEST(RandomHex, TwoCharactersPerByte) {
  for (size_t n : {0u, 1u, 16u, 63u, 64u, 65u, 1000u}) {
    std::string hex = RandomHex(n);
    EXPECT_EQ(hex.size(), 2 * n);
    EXPECT_TRUE(IsLowerHex(hex)) << hex;
  }
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) EXPECT_TRUE(seen.insert(RandomHex(16)).second);
}

TEST(RandomBytes, FillsTheWholeBuffer) {
  // A buffer left zero in its tail would show as a run of zero bytes; 4 KiB
  // of random data has one of 32 bytes with probability about 2^-240.
  std::vector<unsigned char> buf(4096, 0);
  ASSERT_TRUE(RandomBytes(buf));
  for (size_t at = 0; at + 32 <= buf.size(); at += 32) {
    EXPECT_FALSE(std::all_of(buf.begin() + at, buf.begin() + at + 32, [](unsigned char b) { return b == 0; }))
        << "zero run at " << at;
  }
}

}  // namespace
}  // namespace quillon::base
