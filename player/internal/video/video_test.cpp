/*
 * Checks the title and link made from a relative path and the JSON text of a list.
 */
#include "player/internal/video/video.h"

#include <gtest/gtest.h>

namespace quillon::player::video {
namespace {

TEST(MakeVideo, EncodesEachSegmentByTheStreamCharacterSet) {
  struct Case {
    const char* rel;
    Video want;
  } cases[] = {
      {"AZaz09-_.~$&+:=@.mp4", {"AZaz09-_.~$&+:=@.mp4", "stream/AZaz09-_.~$&+:=@.mp4"}},
      {"a b/c d.mp4", {"c d.mp4", "stream/a%20b/c%20d.mp4"}},
      {"?;,#%'\"<>[]!*().mkv", {"?;,#%'\"<>[]!*().mkv", "stream/%3F%3B%2C%23%25%27%22%3C%3E%5B%5D%21%2A%28%29.mkv"}},
      {"Été/日本.webm", {"日本.webm", "stream/%C3%89t%C3%A9/%E6%97%A5%E6%9C%AC.webm"}},
  };
  // Video's defaulted == compares title and URL together.
  for (const Case& c : cases) EXPECT_EQ(MakeVideo(c.rel), c.want) << c.rel;
}

// Compares the dumped text, since the order of the keys is what matters.
TEST(ToJson, KeepsTitleBeforeUrl) {
  EXPECT_EQ(ToJson(std::vector<Video>{{"a.mp4", "stream/a.mp4"}}).dump(),
            R"([{"title":"a.mp4","url":"stream/a.mp4"}])");
  // An empty list must still be an array, not null.
  EXPECT_EQ(ToJson(std::vector<Video>{}).dump(), "[]");
}

}  // namespace
}  // namespace quillon::player::video
