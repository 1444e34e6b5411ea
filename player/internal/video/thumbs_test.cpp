/*
 * Exercises duration parsing and Thumbnailer against real ffmpeg. The fixture gives each test a
 * temporary folder with a videos subfolder, a cache path and a shell wrapper around
 * /usr/bin/ffmpeg. The wrapper leaves its traces as files, so caching and serialisation are judged
 * by counting lines and looking for files instead of asking the object. Sample videos are made by
 * the ffmpeg found on PATH, outside the wrapper, and so add nothing to the run count.
 */
#include "player/internal/video/thumbs.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "common/base/temp_dir.h"
#include "common/httpx/test_support.h"
#include "common/procx/procx.h"
#include "player/internal/testsupport/files.h"

namespace quillon::player::video {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::WriteFile;

// Binary mode keeps the JPEG's bytes unchanged; a file that cannot be opened reads as an empty
// string.
std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A file that was never created counts as 0 lines.
int Lines(const fs::path& p) {
  int n = 0;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

TEST(ParseFFmpegDuration, ReadsTheInputsDuration) {
  struct Case {
    std::string output;
    std::optional<double> want;
  } cases[] = {
      {"Input #0, mov,mp4\n  Duration: 00:00:04.00, start: 0.000000, bitrate: 95 kb/s\n", 4.0},
      {"  Duration: 01:02:03.50, start: 0", 3723.5},
      {"  Duration: N/A, bitrate: N/A", std::nullopt},
      {"no such line", std::nullopt},
  };
  // Exact comparison works because the expected values have exact binary forms: 01:02:03.50 is
  // 3600 + 120 + 3.5 = 3723.5.
  for (const Case& c : cases) EXPECT_EQ(ParseFFmpegDuration(c.output), c.want) << c.output;
}

// Real ffmpeg behind a wrapper that notes each run (and any two runs at
// once) in files of the test.
class ThumbnailerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    fs::create_directories(root_ / "videos");
    // mkdir either creates the folder or fails, in one step, so a run that starts while another is
    // going finds "running" in place and notes an overlap. ffmpeg's status is saved before rmdir,
    // which would overwrite $?, and is then passed on.
    ffmpeg_ = WriteFile(root_ / "ffmpeg",
                        "#!/bin/sh\n"
                        "mkdir \"" +
                            (root_ / "running").string() + "\" 2>/dev/null || echo overlap >> \"" +
                            (root_ / "overlaps").string() +
                            "\"\n"
                            "echo run >> \"" +
                            (root_ / "runs").string() +
                            "\"\n"
                            "/usr/bin/ffmpeg \"$@\"; status=$?\n"
                            "rmdir \"" +
                            (root_ / "running").string() +
                            "\"\n"
                            "exit $status\n");
    // The wrapper is started as a program of its own, so it needs the execute bit.
    fs::permissions(ffmpeg_, fs::perms::owner_all);
  }
  // The -y lets a second call with the same name replace the first file, which the change test
  // relies on.
  fs::path MakeVideo(const std::string& name, int seconds) {
    fs::path out = root_ / "videos" / name;
    auto r = procx::RunCommand(
        60s, "ffmpeg",
        {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10", "-t",
         std::to_string(seconds), "-pix_fmt", "yuv420p", out.string()});
    EXPECT_TRUE(r.ok()) << r.output;
    return out;
  }
  // An empty ffmpeg stands for the fixture's wrapper. All Thumbnailers made within one test share
  // the same cache folder.
  Thumbnailer Make(std::chrono::milliseconds limit = 20s, std::string ffmpeg = "") {
    return Thumbnailer({ffmpeg.empty() ? ffmpeg_.string() : ffmpeg, (root_ / "cache").string(), limit});
  }

  quillon::testing::TempDir tmp_;
  fs::path root_, ffmpeg_;
};

TEST_F(ThumbnailerTest, MakesOneFrameOnceAndAgainWhenTheFileChanges) {
  fs::path video = MakeVideo("clip.mp4", 3);
  Thumbnailer thumbs = Make();
  auto first = thumbs.Get(video.string());
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(first->path.starts_with((root_ / "cache").string())) << first->path;
  EXPECT_EQ(Read(first->path).substr(0, 3), "\xFF\xD8\xFF") << "a JPEG";
  EXPECT_NEAR(first->duration, 3, 0.2);
  EXPECT_EQ(fs::directory_iterator(root_ / "videos")->path(), video) << "nothing is written beside the video";
  // The cache folder is open to its owner alone (mode 0700).
  EXPECT_EQ((fs::status(root_ / "cache").permissions() & fs::perms::all), fs::perms::owner_all);

  auto again = thumbs.Get(video.string());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->path, first->path);
  EXPECT_EQ(Lines(root_ / "runs"), 1) << "the cached frame is used";
  // Another Thumbnailer on the same cache (the next start) finds it too.
  ASSERT_TRUE(Make().Get(video.string()));
  EXPECT_EQ(Lines(root_ / "runs"), 1);

  // Same path, but new content: the cached frame has to be recognised as stale by the file's size
  // or modification time.
  MakeVideo("clip.mp4", 1);  // replaced by a shorter one
  auto changed = thumbs.Get(video.string());
  ASSERT_TRUE(changed);
  EXPECT_NEAR(changed->duration, 1, 0.2);
  EXPECT_GE(Lines(root_ / "runs"), 2);
}

TEST_F(ThumbnailerTest, FilesWithoutAFrameAreRememberedAsSuch) {
  fs::path text = WriteFile(root_ / "videos/fake.mp4", "not a video at all");
  Thumbnailer thumbs = Make();
  auto got = thumbs.Get(text.string());
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrNoThumbnail()));
  // The count is taken after the first failure instead of being fixed, so the test does not
  // prescribe how many runs a failing file may cost, only that a second request adds none.
  const int runs = Lines(root_ / "runs");
  EXPECT_FALSE(thumbs.Get(text.string()));
  EXPECT_EQ(Lines(root_ / "runs"), runs) << "ffmpeg is not asked again for the same file";
  EXPECT_FALSE(thumbs.Get((root_ / "videos/missing.mp4").string()));
}

// A file named like a video that is a playlist of a private one (or of a
// port that never answers) gets no thumbnail and no duration: nothing of the
// other file reaches the network.
TEST_F(ThumbnailerTest, PlaylistsUnderAVideosNameShowNothing) {
  fs::create_directories(root_ / "private");
  // The private file is a playable 3-second video, so following the playlist would produce a real
  // frame and duration.
  fs::path secret = root_ / "private/secret.mp4";
  {
    auto r = procx::RunCommand(60s, "ffmpeg",
                               {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                "testsrc=size=160x120:rate=10", "-t", "3", "-pix_fmt", "yuv420p", secret.string()});
    ASSERT_TRUE(r.ok()) << r.output;
  }
  // Its port goes into the body of hang.mp4, so the listener has to live until the loop is over.
  httpx::testing::LoopbackListener silent;
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"hostile.mp4", "#EXTM3U\n#EXT-X-TARGETDURATION:3\n#EXTINF:3,\nfile://" + secret.string() + "\n#EXT-X-ENDLIST\n"},
      {"hang.mp4", "#EXTM3U\n#EXT-X-TARGETDURATION:3\n#EXTINF:3,\ntcp://127.0.0.1:" + std::to_string(silent.port()) +
                       "/x.ts\n#EXT-X-ENDLIST\n"},
      {"list.mkv", "ffconcat version 1.0\nfile '" + secret.string() + "'\n"},
  };
  // The limit is 10 s but each file must be answered within 5 s: being cut off at the limit does
  // not count as a refusal.
  Thumbnailer thumbs = Make(10s);
  for (const auto& c : cases) {
    fs::path path = WriteFile(root_ / "videos" / c.name, c.body);
    auto started = std::chrono::steady_clock::now();
    auto got = thumbs.Get(path.string());
    EXPECT_FALSE(got) << c.name << " showed a frame, duration " << got->duration;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << c.name;
  }
}

TEST_F(ThumbnailerTest, OneFFmpegAtATime) {
  std::vector<fs::path> videos;
  for (int i = 0; i < 4; ++i) videos.push_back(MakeVideo("v" + std::to_string(i) + ".mp4", 2));
  Thumbnailer thumbs = Make();
  std::vector<std::thread> threads;
  std::atomic<int> made{0};
  // Each thread asks for a different video, so none can be served from another's cached frame and
  // all four need ffmpeg.
  for (const auto& v : videos) threads.emplace_back([&, v] { made += thumbs.Get(v.string()).has_value(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(made.load(), 4);
  EXPECT_FALSE(fs::exists(root_ / "overlaps")) << Read(root_ / "overlaps");
}

TEST_F(ThumbnailerTest, ASlowFFmpegIsEndedAtTheLimitAndAMissingOneTurnsThumbnailsOff) {
  fs::path video = MakeVideo("clip.mp4", 1);
  // $$ is the shell's process id, and exec keeps it for sleep, so the id in slow.pid is that of
  // the process that has to be ended.
  fs::path slow = WriteFile(root_ / "slow-ffmpeg",
                            "#!/bin/sh\necho $$ > \"" + (root_ / "slow.pid").string() + "\"\nexec sleep 30\n");
  fs::permissions(slow, fs::perms::owner_all);
  Thumbnailer slow_thumbs = Make(300ms, slow.string());
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(slow_thumbs.Get(video.string()));
  // The bound is loose for slow machines but still below the 30 s after which sleep would end by
  // itself.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  pid_t pid = std::stoi(Read(root_ / "slow.pid"));
  // Signal 0 delivers nothing and only asks whether the process exists. An ended child nobody has
  // waited for still exists, so it must also have been reaped.
  EXPECT_NE(::kill(pid, 0), 0) << "ffmpeg left running";

  Thumbnailer missing = Make(20s, (root_ / "no-such-ffmpeg").string());
  // A missing program is noticed at the first attempt to run it, not at construction.
  EXPECT_TRUE(missing.Available());
  // A video not asked for before, so nothing kept in the shared cache folder can answer in place
  // of ffmpeg.
  EXPECT_FALSE(missing.Get(MakeVideo("other.mp4", 1).string()));
  EXPECT_FALSE(missing.Available());
}

}  // namespace
}  // namespace quillon::player::video
