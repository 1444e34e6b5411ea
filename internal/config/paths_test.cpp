/*
 * Pins the results of cleaning, joining and taking the parent of a path as exact strings, with no
 * files involved.
 */
#include "internal/config/paths.h"

#include <gtest/gtest.h>

namespace quillon::config {
namespace {

TEST(PathsTest, CleanJoinAndParent) {
  // In "../a/../../b" the "a" cancels against the ".." after it; the other two have nothing left
  // to cancel and stay.
  const std::pair<std::string, std::string> clean[] = {
      {"", "."},
      {"a//b/./c/", "a/b/c"},
      {"/a/../..", "/"},
      {"../a/../../b", "../../b"},
      {"./plugins", "plugins"},
      {"/x/bin/./data", "/x/bin/data"},
      {"a/..", "."},
  };
  for (const auto& [in, want] : clean) EXPECT_EQ(CleanPath(in), want) << in;
  EXPECT_EQ(JoinPath("/opt/q/bin", "./data"), "/opt/q/bin/data");
  EXPECT_EQ(JoinPath("/opt/q/bin", "../plugins"), "/opt/q/plugins");
  // An empty base must not turn the result into an absolute "/x".
  EXPECT_EQ(JoinPath("", "./x"), "x");
  EXPECT_EQ(ParentDir("/opt/q/bin/server"), "/opt/q/bin");
  EXPECT_EQ(ParentDir("/server"), "/");
  EXPECT_EQ(ParentDir("server"), ".");
}

}  // namespace
}  // namespace quillon::config
