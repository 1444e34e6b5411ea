#include "player/internal/video/folder_service.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "player/internal/testsupport/temp_dir.h"

namespace quillon::player::video {
namespace {

namespace fs = std::filesystem;

using testsupport::TempDir;

TEST(NewService, RefusesAnEmptyOrMissingFolder) {
  EXPECT_EQ(NewService("", ":8080").error().Message(), "video directory not configured");
  EXPECT_EQ(NewService("/no/such/videos", ":8080").error().Message(), "video directory does not exist: /no/such/videos");
}

TEST(FolderService, ListsVideosInWalkOrderWithEncodedUrls) {
  TempDir dir;
  dir.Write("b.mp4", "x");
  dir.Write("A Film.MKV", "x");
  dir.Write("notes.txt", "x");
  dir.Write("Été/clip #1.webm", "x");
  dir.Write("Été/sub/deep.ts", "x");
  dir.Write("a/x.mov", "x");
  dir.Write("elsewhere/linked.mp4", "x");
  fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "dirlink");
  fs::create_symlink(dir.path() / "b.mp4", dir.path() / "c-link.mp4");
  fs::create_symlink(dir.path() / "gone.mp4", dir.path() / "dangling.mp4");

  auto service = NewService(dir.path().string(), ":8080");
  ASSERT_TRUE(service.has_value());
  EXPECT_EQ((*service)->GetVideoDir(), dir.path().string());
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
  TempDir dir;
  auto service = NewService(dir.path().string(), "");
  ASSERT_TRUE(service.has_value());
  EXPECT_TRUE((*service)->GetVideoFiles()->empty());
  EXPECT_EQ(ToJson(*(*service)->GetVideoFiles()).dump(), "[]");

  fs::remove_all(dir.path());
  auto videos = (*service)->GetVideoFiles();
  ASSERT_FALSE(videos.has_value());
  EXPECT_EQ(videos.error().Message(),
            "failed to scan video directory: open " + dir.path().string() + ": no such file or directory");
}

}  // namespace
}  // namespace quillon::player::video
