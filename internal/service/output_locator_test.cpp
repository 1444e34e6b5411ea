#include "internal/service/output_locator.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/base/temp_dir.h"

namespace quillon::service {
namespace {

namespace fs = std::filesystem;

// The index answers every task name exactly as a glob of "<dir>/<name>.*"
// does, pattern characters, hidden files and subfolders included.
TEST(FolderIndex, MatchesWhatGlobMatches) {
  testing::TempDir tmp;
  const std::string dir = (fs::path(tmp.path()) / "down[1]*").string();  // pattern characters in the folder
  fs::create_directories(dir + "/sub");
  for (const char* name : {"a.mp4", "a.b.mkv", ".a.mp4", "[x].mp4", "x.mp4", "a*b.mp4", "azb.mp4", "q1.txt",
                           "back\\slash.mp4", "b.", "sub/inner.mp4", "noext", "a-.mp4", "ab.mp4", "\xc3\xa9.mp4"}) {
    std::ofstream(dir + "/" + name) << "x";
  }
  ASSERT_EQ(::symlink("/nonexistent", (dir + "/gone.mp4").c_str()), 0);

  FolderIndex index;
  for (const char* name : {"a", "", ".a", "[x]", "\\[x]", "a*", "a\\*b", "q?", "back\\slash", "back\\\\slash", "b",
                           "sub/inner", "gone", "noext", "missing", "[", "a[.]b", "a.b", "a.", "az", "x", "?.mp4",
                           "\xc3\xa9", "a-"}) {
    EXPECT_EQ(index.Matches(dir, name), base::Glob(base::GlobEscape(dir) + "/" + name + ".*")) << "name " << name;
  }
  EXPECT_EQ(index.Matches(dir + "/nowhere", "a"), std::vector<std::string>{});
}

}  // namespace
}  // namespace quillon::service
