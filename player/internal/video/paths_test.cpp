/*
 * Checks the path helpers with tables of inputs and expected results; none of the paths needs to
 * exist on disk, and only AbsolutePath depends on the working directory.
 */
#include "player/internal/video/paths.h"

#include <gtest/gtest.h>

namespace quillon::player::video {
namespace {

// "/a/b/../../.." stops at the root, while the relative "a/../../b" keeps the ".." that has
// nothing left to remove.
TEST(CleanPath, ResolvesDotsAndSlashes) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"a//b/./c/", "a/b/c"},
      {"/a/b/../../..", "/"},
      {"a/../../b", "../b"},
      {"../../x", "../../x"},
      {"/../etc", "/etc"},
      {"./", "."},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

// The "/videos-old" row shows that whole elements are compared, not prefixes. "../a" to "b" is
// refused because the name of the directory that ".." leaves is unknown.
TEST(RelativePath, FollowsTheLexicalRules) {
  struct Case {
    const char* base;
    const char* target;
    const char* want;  // nullptr: an error
  } cases[] = {
      {"/videos", "/videos/a/b.mp4", "a/b.mp4"},
      {"/videos/", "/videos", "."},
      {"/videos", "/other/x.mp4", "../other/x.mp4"},
      {"/videos", "/videos-old/x.mp4", "../videos-old/x.mp4"},
      {"/a/b/c", "/a/x", "../../x"},
      {"videos", "videos/x.mp4", "x.mp4"},
      {".", "x.mp4", "x.mp4"},
      {"/videos", "videos/x.mp4", nullptr},
      {"videos", "/videos/x.mp4", nullptr},
      {"../a", "b", nullptr},
  };
  for (const Case& c : cases) {
    auto got = RelativePath(c.base, c.target);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.base << " " << c.target;
    } else {
      ASSERT_TRUE(got.has_value()) << c.base << " " << c.target << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// A dot in a directory name does not count, but a leading dot does, so ".hidden" is all extension.
TEST(ExtensionOf, TakesTheLastDotOfTheLastElement) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"a.mp4", ".mp4"}, {"dir.v/a", ""}, {"x/y/archive.tar.gz", ".gz"}, {".hidden", ".hidden"}, {"plain", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ExtensionOf(c.name), c.want) << c.name;
}

// The working directory varies, so the first result is checked by its ends only.
TEST(AbsolutePath, JoinsTheWorkingDirectory) {
  auto abs = AbsolutePath("x/../y");
  ASSERT_TRUE(abs.has_value());
  EXPECT_TRUE(abs->starts_with("/"));
  EXPECT_TRUE(abs->ends_with("/y"));
  EXPECT_EQ(*AbsolutePath("/a/./b/"), "/a/b");
}

}  // namespace
}  // namespace quillon::player::video
