#include "player/internal/video/video_files.h"

#include <gtest/gtest.h>

namespace quillon::player::video {
namespace {

TEST(IsAllowedExt, ByMediaTypeOrByTheExtensionList) {
  struct Case {
    const char* name;
    bool want;
  } cases[] = {
      {"a.mp4", true},       {"A.MKV", true},       {"clip.ts", true},         // ".ts" is not a video type in the table
      {"old.mpeg", true},    {"x.ogv", true},       {"dir.mp4/notes", false},  // by media type only
      {"a.mp4.part", false}, {"readme.txt", false}, {"noext", false},         {".mp4", true},
  };
  for (const Case& c : cases) EXPECT_EQ(IsAllowedExt(c.name), c.want) << c.name;
}

TEST(VideoContentType, OverridesOnlyNonVideoTypesOfKnownContainers) {
  EXPECT_EQ(VideoContentType("a.TS"), "video/mp2t");
  EXPECT_EQ(VideoContentType("a.mp4"), "");  // the table already says video/mp4
  EXPECT_EQ(VideoContentType("a.txt"), "");
}

}  // namespace
}  // namespace quillon::player::video
