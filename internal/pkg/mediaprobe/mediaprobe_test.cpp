/*
 * Checks the summary of ffprobe's output from the text helpers up to whole runs against a local
 * HTTP server. The format and header tests call the helpers with fixed text and start no process.
 * The others have MakeVideo encode a clip with ffmpeg, serve it or a playlist from a router, and
 * let Probe run ffprobe on the address. Listeners that never answer stand in for dead hosts, so a
 * connection that should not happen, or a process that is not killed, shows up as lost time.
 */
#include "internal/pkg/mediaprobe/mediaprobe.h"
#include "internal/pkg/mediaprobe/media_input.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "common/base/temp_dir.h"
#include "common/httpx/router.h"
#include "common/httpx/static.h"
#include "common/httpx/test_support.h"
#include "common/procx/procx.h"
#include "common/procx/test_support.h"

namespace quillon::mediaprobe {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A 2-second 160x120 video at 25 frames per second with a tone.
void MakeVideo(const std::string& path) {
  // The picture size, rate and length are what the tests below expect back as "160x120", 25 and
  // "00:02". The odd little resolution also serves as a mark: a probe that reports it must have
  // read this clip.
  auto r = procx::CombinedOutput(base::Background(), procx::Command{"ffmpeg",
                                                                    {"-v",
                                                                     "error",
                                                                     "-y",
                                                                     "-f",
                                                                     "lavfi",
                                                                     "-i",
                                                                     "testsrc=size=160x120:rate=25",
                                                                     "-f",
                                                                     "lavfi",
                                                                     "-i",
                                                                     "sine=frequency=440",
                                                                     "-t",
                                                                     "2",
                                                                     "-c:v",
                                                                     "libx264",
                                                                     "-preset",
                                                                     "ultrafast",
                                                                     "-c:a",
                                                                     "aac",
                                                                     path},
                                                                    {},
                                                                    {}});
  ASSERT_TRUE(r.ok()) << r.output;
}

TEST(MediaProbeFormatTest, DurationSizeAndFrameRate) {
  struct Duration {
    double seconds;
    const char* want;
  };
  // The values sit on either side of each step: 59.4 rounds down, 59.5 carries into the minutes,
  // 3599.4 is still below an hour and 3600 is the first to show hours. The last is 90061 seconds,
  // whose 25 hours do not wrap into a day.
  for (const auto& c : std::initializer_list<Duration>{{0, "00:00"},
                                                       {59.4, "00:59"},
                                                       {59.5, "01:00"},
                                                       {3599.4, "59:59"},
                                                       {3600, "01:00:00"},
                                                       {25 * 3600 + 61, "25:01:01"}}) {
    EXPECT_EQ(FormatDuration(c.seconds), c.want) << c.seconds;
  }
  struct Size {
    int64_t bytes;
    const char* want;
  };
  // Each unit is tried at its first value and one byte below it. 1048575 bytes are 1023.999 KiB,
  // which prints as "1024.0KB" because the unit is picked before the rounding.
  for (const auto& c : std::initializer_list<Size>{{0, "0B"},
                                                   {1023, "1023B"},
                                                   {1024, "1.0KB"},
                                                   {1048575, "1024.0KB"},
                                                   {1048576, "1.0MB"},
                                                   {1610612736, "1.5GB"}}) {
    EXPECT_EQ(FormatSize(c.bytes), c.want) << c.bytes;
  }
  struct Rate {
    const char* text;
    double want;
  };
  // 23.976 becomes 2397.6, then 2398, then 23.98. A zero on either side, text and an empty string
  // all give 0, so a bad rate cannot be told from a missing one.
  for (const auto& c : std::initializer_list<Rate>{
           {"30000/1001", 29.97}, {"25/1", 25}, {"0/0", 0}, {"24000/0", 0}, {"x/1", 0}, {"23.976", 23.98}, {"", 0}}) {
    EXPECT_DOUBLE_EQ(ParseFrameRate(c.text), c.want) << c.text;
  }
}

TEST(MediaProbeFormatTest, SummaryOfFFprobeOutput) {
  struct Case {
    const char* json;
    const char* want;  // ToJson of the summary
  };
  // The first case has an audio stream ahead of the video and a 1x1 video after it: the first must
  // be skipped and the last ignored. In the third, a width of 0 voids the resolution although the
  // height is good, and the unreadable texts leave nothing but "{}".
  const Case cases[] = {
      {R"({"format": {"duration": "59.5", "size": "1048576"},
           "streams": [{"codec_type": "audio"}, {"codec_type": "video", "width": 1920, "height": 1080,
                        "r_frame_rate": "30000/1001"}, {"codec_type": "video", "width": 1, "height": 1}]})",
       R"({"duration":"01:00","resolution":"1920x1080","fps":29.97,"size":"1.0MB"})"},
      {R"({"format": {"duration": "12.0", "size": "1023"}, "streams": [{"codec_type": "audio"}]})",
       R"({"duration":"00:12","size":"1023B"})"},
      {R"({"format": {"duration": "N/A", "size": "big"},
           "streams": [{"codec_type": "video", "width": 0, "height": 720, "r_frame_rate": "0/0"}]})",
       R"({})"},
      {R"({})", R"({})"},
  };
  for (const auto& c : cases) {
    auto info = Summarize(c.json);
    ASSERT_TRUE(info) << c.json;
    // Comparing the dumped text checks the order of the keys as well as their values, since the
    // ordered JSON keeps them as ToJson inserted them.
    EXPECT_EQ(ToJson(*info).dump(), c.want) << c.json;
  }
  // Text that is not JSON at all must be an error, unlike the "{}" above, which is a valid summary
  // with nothing in it.
  auto bad = Summarize("Input #0, mov");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("failed to parse ffprobe output: ")) << bad.error().Message();
}

TEST(MediaProbeHeadersTest, OnlySafeHeadersAreReplayed) {
  EXPECT_EQ(formatHeaders("Host: a.example\r\nContent-Length: 3\r\nCookie: a=1; b=2\r\n"), "Cookie: a=1; b=2\r\n");
  // Only the first and last lines survive. The four between them have no colon, an empty name, an
  // empty value and a leading colon. The input's bare "\n" endings, and the missing one at the
  // end, all come out as "\r\n".
  EXPECT_EQ(formatHeaders("  Referer :  https://a.example/x  \nnocolon\n: novalue\nEmpty:\n:authority: a\n"
                          "User-Agent: UA/1.0"),
            "Referer: https://a.example/x\r\nUser-Agent: UA/1.0\r\n");
  // A carriage return inside a line would end the header early for ffprobe.
  EXPECT_EQ(formatHeaders("Cookie: a=1\rX-Injected: 1\nAccept: */*"), "Accept: */*\r\n");
  EXPECT_EQ(formatHeaders(""), "");
  // Covers every refused name in mixed case, plus the empty name and a pseudo-header.
  for (const char* name :
       {"host", "TE", "Trailer", "upgrade", "Connection", "keep-alive", "content-length", "Accept-Encoding",
        "proxy-connection", "Transfer-Encoding", "Proxy-Authenticate", "PROXY-AUTHORIZATION", "", ":path"}) {
    EXPECT_FALSE(shouldReplayHeader(name)) << name;
  }
  // "X-Te" ends in the refused name "te" and must still pass, which a search for part of a name
  // would get wrong.
  for (const char* name : {"Cookie", "Referer", "Authorization", "Origin", "X-Te"}) {
    EXPECT_TRUE(shouldReplayHeader(name)) << name;
  }
}

TEST(MediaProbeTest, ServedFile) {
  quillon::testing::TempDir dir;
  std::string video = dir.Join("v.mp4");
  MakeVideo(video);
  auto router = std::make_shared<httpx::Router>();
  // The handler holds video by reference. The server is declared after it and so is destroyed
  // first, which keeps the path and the folder alive while requests can arrive.
  router->GET("/v.mp4", [&](httpx::Request& req, httpx::ResponseWriter& w) { httpx::ServeFile(req, w, video); });
  httpx::testing::TestServer server(router);
  auto info = Probe(base::Background(), "ffprobe", server.url("/v.mp4"), "");
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->Duration, "00:02");
  EXPECT_EQ(info->Resolution, "160x120");
  EXPECT_EQ(info->FPS, 25);
  // Only the unit is checked, since the exact byte count depends on the encoder.
  EXPECT_TRUE(info->Size.ends_with("KB")) << info->Size;

  // The router has no such path, so ffprobe fails on the server's answer; the call after it names
  // a program that does not exist. Both have to come back as errors, not as empty summaries.
  auto missing = Probe(base::Background(), "ffprobe", server.url("/none.mp4"), "");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("ffprobe failed")) << missing.error().Message();
  EXPECT_FALSE(Probe(base::Background(), dir.Join("no-ffprobe"), server.url("/v.mp4"), ""));
}

// Probe is for media URLs. A local path, a name starting with "-" and the
// protocols that read other files or open sockets are refused before
// ffprobe runs; a served playlist cannot lead ffprobe to a local file.
TEST(MediaProbeTest, OnlyHTTPURLsReachFFprobe) {
  quillon::testing::TempDir dir;
  std::string secret = dir.Join("secret.mp4");
  MakeVideo(secret);
  MakeVideo(dir.Join("-clip.mp4"));
  // A connection to this port would hang, so an address that got through would run into the
  // 10-second limit below instead of failing quickly.
  httpx::testing::LoopbackListener silent;  // accepts nothing, never answers
  std::string tcp = "tcp://127.0.0.1:" + std::to_string(silent.port());
  // ffprobe run from the folder, so relative names would find the files.
  std::string wrapper = dir.Join("ffprobe-here");
  // "$@" hands the arguments on unchanged and exec puts ffprobe in the shell's place. The
  // temporary stream is closed at the end of the statement, so the script is complete before it is
  // run.
  std::ofstream(wrapper) << "#!/bin/sh\ncd \"$(dirname \"$0\")\" && exec ffprobe \"$@\"\n";
  // A newly written file is not executable, and without this Probe could not start the wrapper.
  fs::permissions(wrapper, fs::perms::owner_all);
  // Many of these would lead ffprobe to the clip or the silent port if they reached it.
  // "http:v.mp4" has an accepted scheme but no host, and the empty string has neither.
  for (const std::string& url :
       {secret, std::string("-clip.mp4"), "file:" + secret, "concat:" + secret + "|" + secret,
        "subfile:,,start,0,end,0,,:" + secret, tcp, tcp + "/x.mp4", std::string("data:video/mp4;base64,AAAA"),
        std::string("ftp://127.0.0.1/v.mp4"), std::string("http:v.mp4"), std::string("")}) {
    // A new deadline for each address, so one that hangs cannot use up the time of the next.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 10s);
    auto start = std::chrono::steady_clock::now();
    auto info = Probe(ctx, wrapper, url, "");
    auto took = std::chrono::steady_clock::now() - start;
    cancel();
    // The message reads info->Duration, which exists only when the probe succeeded; gtest builds
    // the message only in that case.
    ASSERT_FALSE(info) << url << " was probed: " << info->Duration;
    EXPECT_TRUE(base::Is(info.error(), ErrProbeURLRefused())) << url << ": " << info.error().Message();
    // Well below the 10-second deadline, so a refusal cannot be mistaken for a connection that
    // timed out.
    EXPECT_LT(took, 2s) << url;
  }

  auto router = std::make_shared<httpx::Router>();
  // The content type is the one for HLS, so ffprobe has good reason to treat the body as a
  // playlist and try its entry.
  router->GET("/evil.m3u8", [&](httpx::Request&, httpx::ResponseWriter& w) {
    w.Header().Set("Content-Type", "application/vnd.apple.mpegurl");
    w.WriteHeader(200);
    (void)w.Write("#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\nfile://" + secret + "\n#EXT-X-ENDLIST\n");
  });
  httpx::testing::TestServer server(router);
  auto led = Probe(base::Background(), "ffprobe", server.url("/evil.m3u8"), "");
  // The probe may fail or return a summary without the clip's size; both pass. Only the 160x120 of
  // the local file would show that the entry was followed.
  EXPECT_FALSE(led && led->Resolution == "160x120") << "the served playlist read the local file";
}

// The media answers only when the replayed header block carried the cookie.
TEST(MediaProbeTest, ReplaysTheCookieToTheServer) {
  quillon::testing::TempDir dir;
  std::string video = dir.Join("v.mp4");
  MakeVideo(video);
  auto router = std::make_shared<httpx::Router>();
  router->GET("/v.mp4", [&](httpx::Request& req, httpx::ResponseWriter& w) {
    // One condition checks both directions: the cookie must arrive unchanged, and the "Host:
    // evil.example" line of the same block must not. Either slip ends in 403, which makes ffprobe
    // and the probe fail.
    if (req.Header().Get("Cookie") != "session=abc" || req.Header().Get("Host").find("evil") != std::string::npos) {
      w.WriteHeader(403);
      return;
    }
    httpx::ServeFile(req, w, video);
  });
  httpx::testing::TestServer server(router);
  std::string url = server.url("/v.mp4");

  auto with = Probe(base::Background(), "ffprobe", url, "Cookie: session=abc\r\nHost: evil.example\r\n");
  ASSERT_TRUE(with) << with.error().Message();
  EXPECT_EQ(with->Resolution, "160x120");
  EXPECT_EQ(with->Duration, "00:02");

  // The Referer is kept by the filter but carries no cookie, so the server refuses. This shows
  // that the success above came from the replayed cookie and not from an open handler.
  auto without = Probe(base::Background(), "ffprobe", url, "Referer: " + url);
  ASSERT_FALSE(without);
  EXPECT_TRUE(without.error().Message().starts_with("ffprobe failed")) << without.error().Message();
}

TEST(MediaProbeTest, ContextEndKillsFFprobe) {
  httpx::testing::LoopbackListener silent;  // accepts nothing, never answers
  std::string url = silent.url("/never.m3u8");
  // The listener never replies, so only this deadline can end the run.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 1s);
  auto start = std::chrono::steady_clock::now();
  auto info = Probe(ctx, "ffprobe", url, "");
  auto took = std::chrono::steady_clock::now() - start;
  cancel();
  ASSERT_FALSE(info);
  // The deadline has to stay recognisable through the "ffprobe failed" wrapping, so that callers
  // can tell a timeout from bad media.
  EXPECT_TRUE(base::Is(info.error(), base::ErrDeadlineExceeded())) << info.error().Message();
  // The three seconds beyond the deadline leave room for the kill on a slow machine.
  EXPECT_LT(took, 4s);
  // The address holds the port of the listener, which is still open here, so the search does not
  // catch an ffprobe working for another test. The check comes after Probe has returned, when its
  // process must be gone.
  EXPECT_EQ(procx::testing::ProcessesMentioning(url), std::vector<std::string>{}) << "ffprobe left running";
}

}  // namespace
}  // namespace quillon::mediaprobe
