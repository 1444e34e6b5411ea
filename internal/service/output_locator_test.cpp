#include "internal/service/output_locator.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>

#include "common/base/temp_dir.h"

namespace quillon::service {
namespace {

namespace fs = std::filesystem;

// The index answers every task name exactly as a glob of "<dir>/<name>.*"
// does, pattern characters, hidden files and subfolders included.
TEST(FolderIndex, MatchesWhatGlobMatches) {
  quillon::testing::TempDir tmp;
  const std::string dir = (fs::path(tmp.path()) / "down[1]*").string();  // pattern characters in the folder
  fs::create_directories(dir + "/sub");
  for (const char* name : {"a.mp4", "a.b.mkv", ".a.mp4", "[x].mp4", "x.mp4", "a*b.mp4", "azb.mp4", "q1.txt",
                           "back\\slash.mp4", "b.", "sub/inner.mp4", "noext", "a-.mp4", "ab.mp4", "\xc3\xa9.mp4"}) {
    std::ofstream(dir + "/" + name) << "x";
  }
  ASSERT_EQ(::symlink("/nonexistent", (dir + "/gone.mp4").c_str()), 0);

  FolderIndex index;
  for (const char* name :
       {"a", "",          ".a",       "[x]",   "\\[x]",   "a*", "a\\*b", "q?",  "back\\slash", "back\\\\slash",
        "b", "sub/inner", "gone",     "noext", "missing", "[",  "a[.]b", "a.b", "a.",          "az",
        "x", "?.mp4",     "\xc3\xa9", "a-"}) {
    EXPECT_EQ(index.Matches(dir, name), base::Glob(base::GlobEscape(dir) + "/" + name + ".*")) << "name " << name;
  }
  EXPECT_EQ(index.Matches(dir + "/nowhere", "a"), std::vector<std::string>{});
}

// Sets dir's modification time seconds before now (0: now).
void SetMTime(const std::string& dir, int seconds_ago) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  now.tv_sec -= seconds_ago;
  const timespec times[2] = {now, now};
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.c_str(), times, 0), 0);
}

// A kept listing serves the next page only while the folder is unchanged,
// and one read just after a change is read again, even when a second
// change within the same clock tick leaves the folder's time as it was.
TEST(FolderListings, KeepOnlyWhatCannotHaveChanged) {
  quillon::testing::TempDir tmp;
  const std::string dir = (fs::path(tmp.path()) / "down").string();
  fs::create_directories(dir);
  std::ofstream(dir + "/a.mp4") << "x";
  SetMTime(dir, 10);
  FolderListings listings;
  using Names = std::vector<std::string>;
  EXPECT_EQ(*listings.Entries(dir), (Names{".", "..", "a.mp4"}));
  std::ofstream(dir + "/b.mp4") << "x";  // moves the folder's time
  EXPECT_EQ(*listings.Entries(dir), (Names{".", "..", "a.mp4", "b.mp4"}));

  // Just changed: read, not kept; a change that keeps the time is seen.
  SetMTime(dir, 0);
  struct stat before {};
  ASSERT_EQ(::stat(dir.c_str(), &before), 0);
  EXPECT_EQ(listings.Entries(dir)->size(), 4u);
  std::ofstream(dir + "/c.mp4") << "x";
  const timespec same[2] = {before.st_mtim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.c_str(), same, 0), 0);
  EXPECT_EQ(*listings.Entries(dir), (Names{".", "..", "a.mp4", "b.mp4", "c.mp4"}));

  // Through an index: one page sees what the folder holds.
  FolderIndex index(&listings);
  EXPECT_EQ(index.Matches(dir, "c"), Names{dir + "/c.mp4"});
  EXPECT_EQ(*listings.Entries(dir + "/nowhere"), Names{});
}

}  // namespace
}  // namespace quillon::service
