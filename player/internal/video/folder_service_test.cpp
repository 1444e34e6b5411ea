/*
 * Checks folder mode against real temporary directories: which folders are refused, which files
 * are listed and in what order, and what happens when the folder disappears. The listing tests
 * build their own tree and read it through the service from NewService.
 */
#include "player/internal/video/folder_service.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/base/temp_dir.h"
#include "player/internal/testsupport/files.h"

namespace quillon::player::video {
namespace {

namespace fs = std::filesystem;

using testsupport::WriteFile;

TEST(NewService, RefusesAnEmptyOrMissingFolder) {
  EXPECT_EQ(NewService("", ":8080").error().Message(), "video directory not configured");
  EXPECT_EQ(NewService("/no/such/videos", ":8080").error().Message(),
            "video directory does not exist: /no/such/videos");
}

// Names sort by byte value, so "A Film.MKV" (0x41) precedes directory "a" (0x61), and "Été" (first
// byte 0xC3) comes last. Directory "a" sorts before "b.mp4", which puts x.mov between the two.
TEST(FolderService, ListsVideosInWalkOrderWithEncodedUrls) {
  quillon::testing::TempDir tmp;
  const fs::path dir(tmp.path());
  WriteFile(dir / "b.mp4", "x");
  WriteFile(dir / "A Film.MKV", "x");
  WriteFile(dir / "notes.txt", "x");
  WriteFile(dir / "Été/clip #1.webm", "x");
  WriteFile(dir / "Été/sub/deep.ts", "x");
  WriteFile(dir / "a/x.mov", "x");
  WriteFile(dir / "elsewhere/linked.mp4", "x");
  fs::create_directory_symlink(dir / "elsewhere", dir / "dirlink");
  // A link to a file is listed under its own name; dirlink and dangling.mp4 give no entry, so
  // linked.mp4 appears once.
  fs::create_symlink(dir / "b.mp4", dir / "c-link.mp4");
  fs::create_symlink(dir / "gone.mp4", dir / "dangling.mp4");

  auto service = NewService(dir.string(), ":8080");
  ASSERT_TRUE(service.has_value());
  EXPECT_EQ((*service)->GetVideoDir(), dir.string());
  auto videos = (*service)->GetVideoFiles();
  ASSERT_TRUE(videos.has_value()) << videos.error().Message();
  std::vector<Video> want = {
      {"A Film.MKV", "stream/A%20Film.MKV"},
      {"x.mov", "stream/a/x.mov"},
      {"b.mp4", "stream/b.mp4"},
      {"c-link.mp4", "stream/c-link.mp4"},
      {"linked.mp4", "stream/elsewhere/linked.mp4"},
      {"clip #1.webm", "stream/%C3%89t%C3%A9/clip%20%231.webm"},
      {"deep.ts", "stream/%C3%89t%C3%A9/sub/deep.ts"},
  };
  EXPECT_EQ(*videos, want);
}

TEST(FolderService, EmptyFolderGivesAnEmptyListAndAVanishedOneAnError) {
  quillon::testing::TempDir tmp;
  const fs::path dir(tmp.path());
  auto service = NewService(dir.string(), "");
  ASSERT_TRUE(service.has_value());
  EXPECT_TRUE((*service)->GetVideoFiles()->empty());
  EXPECT_EQ(ToJson(*(*service)->GetVideoFiles()).dump(), "[]");

  // The service holds a path and no open directory, so the removal shows up at the next listing.
  fs::remove_all(dir);
  auto videos = (*service)->GetVideoFiles();
  ASSERT_FALSE(videos.has_value());
  EXPECT_EQ(videos.error().Message(),
            "failed to scan video directory: open " + dir.string() + ": no such file or directory");
}

}  // namespace
}  // namespace quillon::player::video
