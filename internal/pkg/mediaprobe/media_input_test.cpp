/*
 * Runs the real ffmpeg on small files made on the spot to check how local inputs are refused,
 * converted and reported. MakeInputVideo writes a source clip, LocalInputArgs or hand-written
 * arguments go through RunFFmpeg, and the FFmpegOutput it fills is then asked directly or passed
 * to ExplainFFmpegFailure. The playlist table and the colour test need no ffmpeg, since they feed
 * fixed text to the parsers.
 */
#include "internal/pkg/mediaprobe/media_input.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "common/base/strings.h"
#include "common/base/temp_dir.h"
#include "common/procx/procx.h"

namespace quillon::mediaprobe {
namespace {

// Runs ffmpeg with args, feeding its console to an FFmpegOutput line by line.
struct Ran {
  procx::RunResult result;
  FFmpegOutput output;
};
Ran RunFFmpeg(std::vector<std::string> args) {
  // The finished order is "-nostdin", the log options, then args, so the global options stand
  // ahead of the first "-i". Without "-nostdin" ffmpeg would read the test runner's standard input
  // for key commands.
  std::vector<std::string> all = FFmpegLogArgs();
  all.insert(all.begin(), "-nostdin");
  all.insert(all.end(), args.begin(), args.end());
  Ran ran{procx::CombinedOutput(base::Background(), procx::Command{"ffmpeg", all, {}, {}}), {}};
  std::string text = ran.result.output;
  // ffmpeg ends its progress lines with a bare carriage return, so without this a whole run's
  // progress would reach Feed as one line. The change is made on a copy; ran.result.output keeps
  // the raw console for failure messages.
  for (char& c : text)
    if (c == '\r') c = '\n';
  for (const auto& line : base::Split(text, "\n")) ran.output.Feed(line);
  return ran;
}

// Writes both a picture and a tone, because the conversions below use "-vn" and need a sound track
// to keep. A failed ASSERT here leaves only this helper, not the calling test.
void MakeInputVideo(const std::string& path, const char* seconds = "2") {
  auto r = procx::CombinedOutput(
      base::Background(),
      procx::Command{"ffmpeg",
                     {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-f", "lavfi", "-i",
                      "sine=frequency=440", "-t", seconds, "-c:v", "mpeg4", "-c:a", "aac", path},
                     {},
                     {}});
  ASSERT_TRUE(r.ok()) << r.output;
}

// Gives -1 for a file that is not there, so "at most 0" below accepts both an output never created
// and one left empty.
int64_t SizeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? int64_t(st.st_size) : -1;
}

TEST(MediaInputTest, PlaylistsAreToldByTheirFirstBytes) {
  struct Case {
    const char* head;
    bool playlist;
  };
  // The XML declaration alone decides nothing: it counts before "<MPD" and not before "<svg/>". A
  // byte order mark, blanks and lower case do not hide "#extm3u".
  const Case cases[] = {
      {"#EXTM3U\n#EXTINF:5,\nfile:///home/user/private/secret.ts\n", true},
      {"\xEF\xBB\xBF  #extm3u\n", true},
      {"#EXTINF:5,\nsecret.ts\n", true},
      {"ffconcat version 1.0\nfile /etc/passwd\n", true},
      {"[playlist]\nFile1=/home/user/a.mp3\n", true},
      {"<?xml version=\"1.0\"?>\n<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\">", true},
      {"<smil><body><video src=\"file:///x\"/></body></smil>", true},
      {"<asx version=\"3.0\">", true},
      {"v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\n", true},
      {"<?xml version=\"1.0\"?><svg/>", false},
      {"\x00\x00\x00\x18" "ftypmp42", false},
      {"\x1a\x45\xdf\xa3", false},
      {"ID3\x04", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(LooksLikePlaylist(c.head), c.playlist) << c.head;
}

// The fixtures of a hostile download: a playlist named like a video that
// points at a private file, and one that points at a port that never
// answers. ffmpeg given LocalInputArgs reads neither, even without the
// first-bytes check, and a real video still converts.
TEST(MediaInputTest, FFmpegReadsOnlyTheMediaFileItself) {
  quillon::testing::TempDir dir;
  const std::string secret = dir.Join("secret.mp4");
  MakeInputVideo(secret);
  const std::string evil = dir.Join("evil.mp4");
  // The playlist points at a real, convertible video. If ffmpeg followed it the conversion would
  // succeed, so a failed run is evidence that the other file was not used.
  std::ofstream(evil) << "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\nfile://" << secret << "\n#EXT-X-ENDLIST\n";
  const std::string concat = dir.Join("list.mkv");
  std::ofstream(concat) << "ffconcat version 1.0\nfile '" << secret << "'\n";
  EXPECT_TRUE(base::Is(CheckLocalInput(evil).error(), ErrPlaylistInput()));
  EXPECT_TRUE(base::Is(CheckLocalInput(concat).error(), ErrPlaylistInput()));
  EXPECT_TRUE(CheckLocalInput(secret));
  EXPECT_TRUE(CheckLocalInput(dir.Join("missing.mp4")));  // ffmpeg says why
  // A pipe with no writer blocks a plain open for reading, so a check that waited would hang the
  // test here.
  ASSERT_EQ(::mkfifo(dir.Join("pipe.mp4").c_str(), 0600), 0);
  EXPECT_TRUE(CheckLocalInput(dir.Join("pipe.mp4")));  // returns at once: no writer is waited for

  for (const std::string& input : {evil, concat}) {
    const std::string out = dir.Join("out.wav");
    // CheckLocalInput has already refused both files above; its verdict is left aside here so that
    // the arguments alone have to stop ffmpeg.
    auto args = LocalInputArgs(input);
    args.insert(args.end(), {"-y", "-vn", out});
    Ran ran = RunFFmpeg(args);
    EXPECT_FALSE(ran.result.ok()) << input << " converted:\n" << ran.result.output;
    EXPECT_LE(SizeOf(out), 0) << input;
    // Either refusal will do: what matters is that the console is recognised as a refused input
    // and not passed on as a bare exit status.
    auto why = ExplainFFmpegFailure(base::Error::New("exit status 1"), ran.output);
    EXPECT_TRUE(base::Is(why, ErrPlaylistInput()) || base::Is(why, ErrNotMediaInput())) << why.Message();
  }

  auto args = LocalInputArgs(secret);
  args.insert(args.end(), {"-y", "-vn", dir.Join("good.wav")});
  Ran good = RunFFmpeg(args);
  ASSERT_TRUE(good.result.ok()) << good.result.output;
  // Two seconds of 16-bit mono sound at 44100 Hz are about 176,000 bytes, so 1000 tells real sound
  // from a WAV header alone.
  EXPECT_GT(SizeOf(dir.Join("good.wav")), 1000);
  ASSERT_TRUE(good.output.Duration().has_value());
  EXPECT_NEAR(*good.output.Duration(), 2.0, 0.1);
  EXPECT_EQ(good.output.Percent(), 100);
  EXPECT_EQ(good.output.ErrorLine(), "");
}

// What a failed run reports is ffmpeg's own line naming the cause.
TEST(MediaInputTest, FailureNamesFFmpegsCause) {
  quillon::testing::TempDir dir;
  const std::string video = dir.Join("v.mp4");
  MakeInputVideo(video, "1");
  std::ofstream(dir.Join("broken.mp4")) << std::string(200, '\0');
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string error;
  };
  // These cases use a plain "-i" instead of LocalInputArgs, so each run fails for its own cause
  // and not over the whitelist. "-vn -an" drops both streams, and /dev/full fails every write for
  // lack of space; it has no extension, hence "-f wav".
  const Case cases[] = {
      {"not a video", {"-i", dir.Join("broken.mp4"), "-y", dir.Join("a.wav")}, "moov atom not found"},
      {"no stream left", {"-i", video, "-y", "-vn", "-an", dir.Join("b.wav")}, "Output file #0 does not contain any stream"},
      {"full disk", {"-i", video, "-y", "-vn", "-f", "wav", "/dev/full"}, "no space left on device: "},
  };
  for (const auto& c : cases) {
    Ran ran = RunFFmpeg(c.args);
    // The run's status is not asserted, because ffmpeg may exit with 0 after a failed write; the
    // explanation is built from the console either way.
    auto why = ExplainFFmpegFailure(base::Error::New("exit status 1"), ran.output);
    EXPECT_NE(why.Message().find(c.error), std::string::npos) << c.name << ": " << why.Message() << "\n"
                                                              << ran.result.output;
    EXPECT_EQ(why.Message().find('\x1b'), std::string::npos) << c.name;
  }
  // Without an error line the run's own error stands.
  auto plain = base::Error::New("exit status 1");
  EXPECT_TRUE(ExplainFFmpegFailure(plain, FFmpegOutput{}).SameAs(plain));
}

TEST(MediaInputTest, ConsoleLinesAreReadWithoutColours) {
  FFmpegOutput out;
  // The duration is 100 seconds and the first time is 25, hence 25 percent; the "N/A" and negative
  // times that follow must not disturb it. Of the two error lines the earlier one is expected to
  // win, without its colours, level tag and the address after "mp3".
  for (const char* line : {
           "\x1b[0;33m[info] \x1b[0m  Duration: 00:01:40.00, start: 0.000000, bitrate: 1 kb/s",
           "[info] size=     512kB time=00:00:25.00 bitrate= 1.0kbits/s speed=50x",
           "[info] size=     512kB time=N/A bitrate=N/A speed=N/A",
           "[info] size=     512kB time=-00:00:00.02 bitrate=N/A speed=N/A",
           "[mp3 @ 0x55d0c0ffee00] \x1b[1;31m[error] \x1b[0mInvalid frame\x1b[0m",
           "[error] clip.mp4: Invalid data found when processing input",
       })
    out.Feed(line);
  EXPECT_EQ(out.Duration(), 100.0);
  EXPECT_EQ(out.Percent(), 25);
  EXPECT_EQ(out.ErrorLine(), "[mp3] Invalid frame");
  EXPECT_EQ(CleanFFmpegLine("\x1b[0;36m[info] \x1b[0mStream mapping:"), "Stream mapping:");
  // The lone escape at the end starts no full sequence and still has to go, while the blank before
  // it stays.
  EXPECT_EQ(StripColor("\x1b[1;31mred\x1b[0m \x1b"), "red ");
  EXPECT_EQ(FFmpegOutput{}.Percent(), std::nullopt);
}

}  // namespace
}  // namespace quillon::mediaprobe
