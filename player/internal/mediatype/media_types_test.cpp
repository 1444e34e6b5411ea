/*
 * Checks how a table is built from text, how lookups treat letter case and unknown extensions, and
 * how an extension is cut from a name. The parsing test brings its own text, while the system test
 * reads the machine's real file.
 */
#include "player/internal/mediatype/media_types.h"

#include <gtest/gtest.h>

namespace quillon::player::mediatype {
namespace {

TEST(MediaTypeTable, ReadsMimeTypesText) {
  MediaTypeTable table = MediaTypeTable::FromText(
      "# comment line\n"
      "video/x-test\t\tqqv QQW  # trailing comment\n"
      "text/x-note\t\tnote\n"
      "application/x-lonely\n"
      "image/png\t\tpng\n");
  // ".lonely" comes from a line with a type but no extension, and ".comment" from words after a
  // "#"; neither may enter the table.
  struct Case {
    const char* ext;
    const char* want;
  } cases[] = {
      {".qqv", "video/x-test"},
      {".QQV", "video/x-test"},
      {".qqw", "video/x-test"},
      {".note", "text/x-note; charset=utf-8"},
      {".png", "image/png"},
      {".css", "text/css; charset=utf-8"},  // built in, absent from the text
      {".lonely", ""},
      {".comment", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(table.TypeByExtension(c.ext), c.want) << c.ext;
}

TEST(MediaTypeTable, SystemTableKnowsVideoAndWebTypes) {
  const MediaTypeTable& table = MediaTypeTable::System();
  // The video types are not in the built-in list, so these three checks need an /etc/mime.types
  // that has them.
  EXPECT_EQ(table.TypeByExtension(".mp4"), "video/mp4");
  EXPECT_EQ(table.TypeByExtension(".MKV"), "video/x-matroska");
  EXPECT_EQ(table.TypeByExtension(".webm"), "video/webm");
  EXPECT_EQ(table.TypeByExtension(".html"), "text/html; charset=utf-8");
  EXPECT_EQ(table.TypeByExtension(".no-such-extension"), "");
}

TEST(ExtensionOf, TakesTheLastDotOfTheLastElement) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"a.mp4", ".mp4"}, {"dir.v/a", ""}, {"x/y/archive.tar.gz", ".gz"}, {".hidden", ".hidden"}, {"plain", ""}, {"end.", "."},
  };
  for (const Case& c : cases) EXPECT_EQ(ExtensionOf(c.name), c.want) << c.name;
}

}  // namespace
}  // namespace quillon::player::mediatype
