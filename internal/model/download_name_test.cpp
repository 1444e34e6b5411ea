#include "internal/model/download_name.h"

#include <gtest/gtest.h>

namespace quillon::model {
namespace {

TEST(DownloadName, PlainFileNamesOnly) {
  struct Case {
    std::string_view in;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"  clip.mp4 ", "clip.mp4"},
      {"", ""},
      {"...", "..."},
      {"a..b", "a..b"},
      {"Été – live", "Été – live"},
      {".", nullptr},
      {" .. ", nullptr},
      {"../x", nullptr},
      {"a/b", nullptr},
      {"/abs", nullptr},
      {"a\\b", nullptr},
      {"a\rb", nullptr},
      {"a\nb", nullptr},
      {std::string_view("a\0b", 3), nullptr},
  };
  for (const Case& c : cases) {
    auto got = NormalizeDownloadName(c.in);
    if (c.want == nullptr) {
      ASSERT_FALSE(got) << c.in;
      EXPECT_TRUE(base::Is(got.error(), ErrDownloadName()));
      EXPECT_EQ(got.error().Message(), "download name must be a plain file name");
    } else {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(DownloadName, TitlesAreMadePlain) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"AC/DC: Live", "AC_DC: Live"},
      {" ../../etc/passwd ", "_.._etc_passwd"},
      {"..", ""},
      {" . ", ""},
      {"a\tb\x7f", "a_b_"},
      {"Film...", "Film"},
  };
  for (const Case& c : cases) {
    std::string got = SanitizeDownloadName(c.in);
    EXPECT_EQ(got, c.want) << c.in;
    if (!got.empty()) {
      EXPECT_TRUE(NormalizeDownloadName(got)) << got;
    }
  }
}

}  // namespace
}  // namespace quillon::model
