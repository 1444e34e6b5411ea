#include "common/base/glob.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/base/temp_dir.h"

namespace quillon::base {
namespace {

namespace fs = std::filesystem;

TEST(GlobEscape, EscapesExactlyThePatternCharacters) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},         {"plain name.mp4", "plain name.mp4"}, {"a*b?c", "a\\*b\\?c"},
      {"[1]", "\\[1]"}, {"back\\slash", "back\\\\slash"},     {"x]y{z}!", "x]y{z}!"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(GlobEscape(in), want) << in;
}

// A folder whose name holds pattern characters, beside folders it would
// match as a pattern: the escaped folder finds its own files only, and
// the rest of the pattern keeps its wildcards.
TEST(Glob, EscapedFolderIsLiteral) {
  testing::TempDir tmp;
  const char* folders[] = {"a*b", "axxb", "a?b", "azb", "[ab]", "a", "b", "back\\slash", "backslash", "x]y", "x\\]y"};
  for (const char* folder : folders) {
    fs::create_directories(tmp / folder);
    std::ofstream(tmp / folder + "/clip.mp4") << "x";
    std::ofstream(tmp / folder + "/.clip.mp4") << "x";
  }
  for (const char* folder : folders) {
    SCOPED_TRACE(folder);
    const std::string dir = tmp / folder;
    EXPECT_EQ(Glob(GlobEscape(dir) + "/clip.*"), std::vector<std::string>{dir + "/clip.mp4"});
    EXPECT_EQ(Glob(GlobEscape(dir) + "/*"), std::vector<std::string>{dir + "/clip.mp4"}) << "hidden files stay hidden";
  }
  EXPECT_EQ(Glob(GlobEscape(tmp.path()) + "/a?b/clip.mp4"),
            (std::vector<std::string>{tmp / "a*b/clip.mp4", tmp / "a?b/clip.mp4", tmp / "azb/clip.mp4"}));
  EXPECT_EQ(Glob(tmp / "nowhere/*"), std::vector<std::string>{});
}

}  // namespace
}  // namespace quillon::base
