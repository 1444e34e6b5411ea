/*
 * Checks the path rule and directory creation. The rule is tested mostly on plain strings, then on
 * a path whose meaning changes once a directory is made there. The MakeDirs tests work in
 * temporary directories and read modes and errors back.
 */
#include "common/dbx/path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "common/base/strings.h"
#include "common/dbx/test_support.h"

namespace quillon::dbx {
namespace {

TEST(PathRule, FileOrDirectoryByTheDotInTheLastElement) {
  struct Case {
    std::string path;
    std::string file;
  };
  // The rule also consults the filesystem, so the rows with a dotted last element expect that no
  // directory of that name exists.
  const Case cases[] = {
      {"/data", "/data/data.db"},
      {"/data/", "/data/data.db"},
      {"/data/engine.sqlite", "/data/engine.sqlite"},
      {"./logs", "./logs/data.db"},
      {"/srv/v1.2/db", "/srv/v1.2/db/data.db"},  // a dot in an earlier element does not count
      {"/srv/v1.2/", "/srv/v1.2/data.db"},
      {"/srv/.hidden", "/srv/.hidden"},
      {"store", "store/data.db"},
      {"", "data.db"},
      {".", "./data.db"},
      {"/srv/..", "/srv/../data.db"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResolveFile(c.path), c.file) << c.path;
  }
}

TEST(PathRule, AnExistingDirectoryWithADotIsADirectory) {
  testing::TempDir tmp;
  const std::string app_dir = tmp.Join("com.example.quillon");
  EXPECT_EQ(ResolveFile(app_dir), app_dir) << "not there yet: a file name";
  ASSERT_TRUE(MakeDirs(app_dir, 0700));
  EXPECT_EQ(ResolveFile(app_dir), app_dir + "/data.db");
}

TEST(PathRule, ParentDir) {
  EXPECT_EQ(ParentDir("/a/b/c.db"), "/a/b");
  EXPECT_EQ(ParentDir("/c.db"), "/");
  EXPECT_EQ(ParentDir("c.db"), ".");
}

TEST(MakeDirs, CreatesMissingAncestorsWithTheModeAndKeepsExistingOnes) {
  testing::TempDir tmp;
  ::chmod(tmp.path().c_str(), 0751);
  const std::string deep = tmp.Join("a/b/c");
  ASSERT_TRUE(MakeDirs(deep, 0700));
  for (const std::string& dir : {tmp.Join("a"), tmp.Join("a/b"), deep}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
    // The mask drops the file type bits. Mode 0700 grants nothing to group or others, so a usual
    // umask such as 022 leaves it unchanged.
    EXPECT_EQ(st.st_mode & 07777, 0700u) << dir;
  }
  struct stat st {};
  ::stat(tmp.path().c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0751u) << "an existing directory keeps its mode";
  EXPECT_TRUE(MakeDirs(deep, 0700)) << "a second call finds everything in place";
}

TEST(MakeDirs, AFileInTheWayIsAnError) {
  testing::TempDir tmp;
  std::ofstream(tmp.Join("plain")) << "x";
  // The two paths fail at different points. "plain" is found by the first stat in MakeDirs. For
  // "plain/sub" that stat fails, and the walk then reaches "plain", where mkdir reports EEXIST and
  // MakeOneDir finds a file.
  for (const std::string& dir : {tmp.Join("plain"), tmp.Join("plain/sub")}) {
    auto st = MakeDirs(dir, 0755);
    ASSERT_FALSE(st) << dir;
    EXPECT_TRUE(base::ContainsFold(st.error().Message(), "not a directory")) << st.error().Message();
  }
}

}  // namespace
}  // namespace quillon::dbx
