/*
 * Table tests for escaping and unescaping: which characters pass unchanged, that UTF-8 text yields
 * one escape per byte, that slashes between segments stay, and that decoding happens once and
 * refuses malformed escapes.
 */
#include "player/internal/video/url_path.h"

#include <gtest/gtest.h>

namespace quillon::player::video {
namespace {

TEST(EscapePathSegment, KeepsExactlyTheUnreservedSetAndSubDelimiters) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"$&+:=@", "$&+:=@"},
      {"a b", "a%20b"},
      {"/?;,#%", "%2F%3F%3B%2C%23%25"},
      {"\"'<>[]!*()", "%22%27%3C%3E%5B%5D%21%2A%28%29"},
      {"Été", "%C3%89t%C3%A9"},
      {"日本", "%E6%97%A5%E6%9C%AC"},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapePathSegment(c.in), c.want) << c.in;
}

TEST(EscapePath, EscapesEachSegmentAndKeepsTheSlashes) {
  EXPECT_EQ(EscapePath("my films/Été 2024/clip #1.mp4"), "my%20films/%C3%89t%C3%A9%202024/clip%20%231.mp4");
}

TEST(UnescapePath, DecodesOnceAndRefusesBrokenEscapes) {
  struct Case {
    const char* in;
    bool ok;
    const char* want;
  } cases[] = {
      {"a%20b", true, "a b"},     {"%2e%2E", true, ".."},  {"%252e", true, "%2e"}, {"a+b", true, "a+b"},
      {"%C3%A9", true, "é"},      {"%zz", false, ""},      {"%4", false, ""},      {"end%", false, ""},
  };
  for (const Case& c : cases) {
    auto got = UnescapePath(c.in);
    // A mismatch ends the test here, before *got is read from a result that may hold an error.
    ASSERT_EQ(got.has_value(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
  // The message quotes just the broken escape, at most three bytes, and not the text before it.
  EXPECT_EQ(UnescapePath("x%zz").error().Message(), "invalid URL escape \"%zz\"");
}

}  // namespace
}  // namespace quillon::player::video
