/*
 * Checks replacement on real files in a temporary folder, by content, permission bits and the
 * names left behind. Listing the folder is what reveals a leftover temporary file, since its
 * random suffix cannot be known in advance. Failures are provoked at both ends: at the rename and
 * at creating the temporary file.
 */
#include "common/base/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/base/temp_dir.h"

namespace quillon::base {
namespace {

namespace fs = std::filesystem;

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Names in the folder besides the ones a test made on purpose.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(WriteFileAtomic, ReplacesTheFileWholeWithTheModeAskedForWhateverTheUmask) {
  struct Case {
    const char* name;
    bool existing;
    mode_t mode;
    mode_t umask;
  };
  // Passing 0644 at creation under umask 077 would give 0600; fchmod ignores the umask, so the
  // full mode must appear.
  const Case cases[] = {
      {"new key", false, 0600, 022},
      {"new certificate", false, 0644, 077},
      {"replaced record", true, 0600, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    std::string path = dir / "file";
    if (c.existing) std::ofstream(path) << "the old text, longer than the new one";
    // The distinct tail makes 100003 bytes, so a write cut short shows up in the comparison.
    std::string data(100000, 'x');
    data += "end";
    // The umask belongs to the whole process, so it is put back before an assertion can leave the
    // test.
    mode_t old_mask = ::umask(c.umask);
    auto st = WriteFileAtomic(path, data, c.mode);
    ::umask(old_mask);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(Read(path), data);
    struct stat sb {};
    ASSERT_EQ(::stat(path.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, c.mode);
    EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"file"}) << "a temporary file was left behind";
  }
}

TEST(WriteFileAtomic, AFailureLeavesTheOldFileAndNoTemporaryOne) {
  testing::TempDir dir;
  // A folder in the way of the rename: everything up to it succeeds.
  std::string in_the_way = dir / "busy";
  // rename does not put a regular file over a folder, so cleanup has a fully written temporary
  // file to remove.
  fs::create_directory(in_the_way);
  std::ofstream(in_the_way + "/keep") << "kept";
  auto st = WriteFileAtomic(in_the_way, "new", 0600);
  EXPECT_FALSE(st);
  EXPECT_EQ(Read(in_the_way + "/keep"), "kept");
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"busy"});
  // No folder at all.
  EXPECT_FALSE(WriteFileAtomic(dir / "missing/file", "new", 0600));
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"busy"});
}

}  // namespace
}  // namespace quillon::base
