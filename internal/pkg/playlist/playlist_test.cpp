/*
 * Tests parsing on a playlist made by ffmpeg and on handwritten ones, then header handling, then
 * fetching from a local server. The parser tests feed text straight to ParseHLS and mostly compare
 * the JSON dump or the resolved URLs. The FetchHLSTest fixture starts a server for each test, and
 * its handlers record the host and agent they saw, which the test reads once the fetch has
 * returned. The ffmpeg test needs an ffmpeg binary with libx264 that can be run by name.
 */
#include "internal/pkg/playlist/playlist.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "common/base/temp_dir.h"
#include "common/httpx/client.h"
#include "common/httpx/router.h"
#include "common/httpx/test_support.h"
#include "common/netx/url.h"
#include "common/procx/procx.h"

namespace quillon::playlist {
namespace {

// A file that cannot be opened gives an empty string, so the caller's check on the contents is
// what fails.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Gives a failed result a printable form too, so a comparison shows the error message instead of
// reading a missing value.
std::string Json(const base::Result<HLSResult>& r) { return r ? ToJson(*r).dump() : "error: " + r.error().Message(); }

// The master playlist that ffmpeg's own HLS muxer writes for two video
// renditions and an audio group.
TEST(ParseHLSTest, FFmpegMasterPlaylist) {
  quillon::testing::TempDir dir;
  // The same video input is mapped twice and encoded at two sizes, with one audio stream beside
  // it. The stream map names the outputs hi, lo and audio, and these names replace %v in the file
  // names.
  auto r = procx::CombinedOutput(
      base::Background(), procx::Command{"ffmpeg",
                                         {"-v",
                                          "error",
                                          "-f",
                                          "lavfi",
                                          "-i",
                                          "testsrc=size=160x120:rate=10",
                                          "-f",
                                          "lavfi",
                                          "-i",
                                          "sine",
                                          "-t",
                                          "2",
                                          "-map",
                                          "0:v",
                                          "-map",
                                          "0:v",
                                          "-map",
                                          "1:a",
                                          "-c:v",
                                          "libx264",
                                          "-preset",
                                          "ultrafast",
                                          "-s:v:0",
                                          "160x120",
                                          "-s:v:1",
                                          "80x60",
                                          "-b:v:0",
                                          "200k",
                                          "-b:v:1",
                                          "100k",
                                          "-c:a",
                                          "aac",
                                          "-b:a",
                                          "64k",
                                          "-f",
                                          "hls",
                                          "-hls_time",
                                          "1",
                                          "-master_pl_name",
                                          "master.m3u8",
                                          "-var_stream_map",
                                          "v:0,agroup:aud,name:hi v:1,agroup:aud,name:lo a:0,agroup:aud,name:audio",
                                          dir.Join("out_%v.m3u8")},
                                         {},
                                         {}});
  // Stops here with ffmpeg's own output, since no later check means anything without its files.
  ASSERT_TRUE(r.ok()) << r.output;
  std::string master = ReadFile(dir.Join("master.m3u8"));
  // Makes sure the playlist really has an audio group line, which the parser must pass over
  // without taking it for a variant.
  ASSERT_NE(master.find("#EXT-X-MEDIA:TYPE=AUDIO"), std::string::npos) << master;

  auto parsed = ParseHLS("http://127.0.0.1:9/live/master.m3u8", master);
  ASSERT_TRUE(parsed) << parsed.error().Message();
  EXPECT_TRUE(parsed->IsMaster);
  // Two video renditions and the audio one: the audio stream gets a stream-info tag of its own
  // besides its media group line.
  ASSERT_EQ(parsed->Variants.size(), 3u) << master;
  const HLSVariant& hi = parsed->Variants[0];
  EXPECT_EQ(hi.URL, "http://127.0.0.1:9/live/out_hi.m3u8");
  EXPECT_EQ(hi.Resolution, "160x120");
  // Only a lower bound, as the exact figure depends on the encoder; the video alone was asked to
  // run at 200k.
  EXPECT_GT(hi.Bandwidth, 200000);
  // The muxer puts "group_" before the name given as agroup in the stream map.
  EXPECT_EQ(hi.AudioGroup, "group_aud");
  EXPECT_TRUE(hi.Codecs.starts_with("avc1.")) << hi.Codecs;
  EXPECT_NE(hi.Codecs.find(",mp4a.40.2"), std::string::npos) << "the quoted comma stays in the value";
  EXPECT_EQ(parsed->Variants[1].Resolution, "80x60");
  EXPECT_EQ(parsed->Variants[2].URL, "http://127.0.0.1:9/live/out_audio.m3u8");
  // The audio entry has no RESOLUTION attribute, so the field keeps its empty default.
  EXPECT_EQ(parsed->Variants[2].Resolution, "");

  // Its media playlists list segments only.
  auto media = ParseHLS("http://127.0.0.1:9/live/out_hi.m3u8", ReadFile(dir.Join("out_hi.m3u8")));
  ASSERT_TRUE(media);
  // Without a stream-info tag the segment lines are ignored and the playlist lists itself. Its
  // entry has only "url", because the other fields are zero or empty.
  EXPECT_EQ(Json(media), R"({"url":"http://127.0.0.1:9/live/out_hi.m3u8","isMaster":false,)"
                         R"("variants":[{"url":"http://127.0.0.1:9/live/out_hi.m3u8"}]})");
}

// A packager's master playlist: CRLF line ends, a byte-order mark, media
// groups, I-frame playlists, every kind of URI reference.
TEST(ParseHLSTest, PackagerShapes) {
  // Nine stream-info tags are followed by seven distinct usable or unusable addresses and one
  // repeat; what counts is which URI line each tag is paired with. The I-frame tag carries its URI
  // as an attribute and must not become pending, and the last line has no tag before it.
  const std::string text =
      "\xEF\xBB\xBF#EXTM3U\r\n"
      "#EXT-X-VERSION:6\r\n"
      "#EXT-X-INDEPENDENT-SEGMENTS\r\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aac-128\",LANGUAGE=\"en\",NAME=\"English\",DEFAULT=YES,"
      "AUTOSELECT=YES,CHANNELS=\"2\",URI=\"audio/en/index.m3u8\"\r\n"
      "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"subs\",NAME=\"English\",URI=\"subs/en.m3u8\"\r\n"
      "\r\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=7800000,AVERAGE-BANDWIDTH=6000000,RESOLUTION=1920x1080,"
      "FRAME-RATE=29.970,CODECS=\"avc1.640028,mp4a.40.2\",AUDIO=\"aac-128\",SUBTITLES=\"subs\","
      "CLOSED-CAPTIONS=NONE,NAME=\"1080p\"\r\n"
      "v1080/prog_index.m3u8?token=a%20b\r\n"
      "#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=190000,RESOLUTION=1920x1080,URI=\"v1080/iframe.m3u8\"\r\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=3500000,RESOLUTION=1280x720,CODECS=\"avc1.64001f,mp4a.40.2\"\r\n"
      "#EXT-X-SESSION-KEY:METHOD=NONE\r\n"  // another tag keeps the pending attributes
      "/root/v720.m3u8\r\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=1200000,RESOLUTION=640x360\r\n"
      "//cdn.example/v360.m3u8\r\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=600000,resolution=480x270 , name = low \r\n"
      "../up/v270.m3u8\r\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=99\r\n"
      "ftp://files.example/v.m3u8\r\n"  // not http: left out
      "#EXT-X-STREAM-INF:BANDWIDTH=5\r\n"
      "https://other.example/abs.m3u8\r\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=6\r\n"
      "/root/v720.m3u8\r\n"  // listed already
      "orphan-segment.ts\r\n";
  auto parsed = ParseHLS("https://media.example/show/ep1/master.m3u8", text);
  ASSERT_TRUE(parsed) << parsed.error().Message();
  // Comparing the whole dump checks order, omitted fields and number format together. "29.970"
  // comes out as 29.97, "//cdn.example/v360.m3u8" takes https from the base, and "../up/v270.m3u8"
  // climbs from /show/ep1/ to /show/up/. The repeated v720 keeps its first bandwidth, 3500000, and
  // not 6.
  EXPECT_EQ(
      ToJson(*parsed).dump(),
      R"({"url":"https://media.example/show/ep1/master.m3u8","isMaster":true,"variants":[)"
      R"({"url":"https://media.example/show/ep1/v1080/prog_index.m3u8?token=a%20b","name":"1080p",)"
      R"("resolution":"1920x1080","bandwidth":7800000,"averageBandwidth":6000000,"frameRate":29.97,)"
      R"("codecs":"avc1.640028,mp4a.40.2","audioGroup":"aac-128","subtitleGroup":"subs"},)"
      R"({"url":"https://media.example/root/v720.m3u8","resolution":"1280x720","bandwidth":3500000,)"
      R"("codecs":"avc1.64001f,mp4a.40.2"},)"
      R"({"url":"https://cdn.example/v360.m3u8","resolution":"640x360","bandwidth":1200000},)"
      R"({"url":"https://media.example/show/up/v270.m3u8","name":"low","resolution":"480x270","bandwidth":600000},)"
      R"({"url":"https://other.example/abs.m3u8","bandwidth":5}]})");
}

// Variant URIs resolve exactly as the general reference rules say, for the
// plain paths the reader joins directly and for everything else.
TEST(ParseHLSTest, VariantURIsFollowTheReferenceRules) {
  // The bases differ in what the directory prefix has to get right: no path at all, a bare root, a
  // port with query and fragment to drop, an escaped character in a directory, and user info
  // before the host.
  const char* bases[] = {"http://h", "http://h/", "https://h:8443/a/b/master.m3u8?token=x#f", "http://h/a%20b/m.m3u8",
                         "http://u:p@h/a/"};
  // "v.m3u8", "v1/x-y_z~.m3u8", "a//b.m3u8" and "v..m3u8" take the direct join. The others fail
  // IsPlainRelativePath through a leading "/" or ".", a "/." inside, or a character outside its
  // set, and go through resolveURL.
  const char* refs[] = {"v.m3u8",      "v1/x-y_z~.m3u8", "a//b.m3u8",  "v..m3u8",     "./v.m3u8", "../v.m3u8",
                        "/v.m3u8",     "//o/v.m3u8",     "v.m3u8?q=1", "v%41.m3u8",   "a b.m3u8", "x:y.m3u8",
                        "v.m3u8#frag", ".hidden.m3u8",   "a/./b.m3u8", "a/../b.m3u8", "é.m3u8",   "v+1.m3u8"};
  for (const char* b : bases) {
    auto base = netx::URL::Parse(b);
    ASSERT_TRUE(base) << b;
    for (const char* r : refs) {
      auto ref = netx::URL::Parse(r);
      ASSERT_TRUE(ref) << r;
      // The expected text comes from the URL type itself, without the shortcut, so any difference
      // between joining and resolving shows up here.
      std::string want = base->ResolveReference(*ref).String();
      auto parsed = ParseHLS(b, std::string("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\n") + r + "\n");
      ASSERT_TRUE(parsed) << b << " " << r;
      if (!want.starts_with("http")) {  // "x:y.m3u8" has the scheme x
        // The only variant was rejected, so the playlist counts as no master, while resolveURL
        // reports the same reference as an error.
        EXPECT_FALSE(parsed->IsMaster) << r;
        EXPECT_FALSE(resolveURL(*base, r)) << r;
        continue;
      }
      EXPECT_EQ(parsed->Variants.at(0).URL, want) << b << " " << r;
      auto direct = resolveURL(*base, r);
      ASSERT_TRUE(direct);
      // Ties the public function to the same expected text, so ParseHLS, resolveURL and the URL
      // type agree for each pair.
      EXPECT_EQ(*direct, want);
    }
  }
}

TEST(ParseHLSTest, Refusals) {
  struct Case {
    const char* url;
    std::string text;
    const char* error;
  };
  // Empty text never enters the line loop and blank lines never leave its first step, so both
  // reach the check after it. The next two have a first line that is not exactly "#EXTM3U". The
  // last two fail before any text is read, because the URL has no host or does not parse.
  const Case cases[] = {
      {"http://h/x.m3u8", "", "response is not an HLS playlist"},
      {"http://h/x.m3u8", "\n\n  \n", "response is not an HLS playlist"},
      {"http://h/x.m3u8", "#EXTINF:4.0,\nseg.ts\n", "response is not an HLS playlist"},
      {"http://h/x.m3u8", "<html>#EXTM3U</html>", "response is not an HLS playlist"},
      {"/x.m3u8", "#EXTM3U\n", "invalid playlist URL"},
      {"::", "#EXTM3U\n", "invalid playlist URL"},
  };
  for (const auto& c : cases) {
    auto r = ParseHLS(c.url, c.text);
    // An ASSERT, as the next line reads error(), which is there only on failure.
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Message(), c.error);
  }
  // A byte-order mark, blanks and CRLF before the header are fine.
  EXPECT_TRUE(ParseHLS("http://h/x.m3u8", "\xEF\xBB\xBF  #EXTM3U  \r\n"));
  // The mark is on the second line here, and the header has no line end at all.
  EXPECT_TRUE(ParseHLS("http://h/x.m3u8", "\r\n\xEF\xBB\xBF#EXTM3U"));
}

TEST(ParseHLSTest, AttributeLists) {
  struct Case {
    const char* text;
    std::map<std::string, std::string> want;
  };
  // Covers the edges of the reader: separators before the first name, spaces around "=", repeated
  // names, open quotes, missing names and empty values. An empty value still makes an entry, while
  // an empty name does not.
  const Case cases[] = {
      {R"(BANDWIDTH=1,CODECS="a,b",RESOLUTION=2x2)", {{"BANDWIDTH", "1"}, {"CODECS", "a,b"}, {"RESOLUTION", "2x2"}}},
      {R"( , ,bandwidth = 5 ,name="x" )", {{"BANDWIDTH", "5"}, {"NAME", "x"}}},
      {R"(A=1,A=2)", {{"A", "2"}}},
      {R"(A="unterminated,B=2)", {{"A", "unterminated,B=2"}}},
      {R"(A=1,FLAG,B=2)", {{"A", "1"}}},  // a name without "=" ends the list
      {R"(A=1,B)", {{"A", "1"}}},
      {R"(=5,C=3)", {{"C", "3"}}},
      {R"(A="",B=)", {{"A", ""}, {"B", ""}}},
      {R"(A="q"x,B=1)", {{"A", "q"}}},  // "x" has no "=" before the comma
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseAttributeList(c.text), c.want) << c.text;
}

TEST(ParseHLSTest, LargeMediaPlaylist) {
  std::string text = "#EXTM3U\n#EXT-X-TARGETDURATION:4\n";
  // Each round adds at most 32 bytes, so stopping 64 below the limit keeps the text just under it,
  // with some 65,000 segments.
  for (int i = 0; text.size() < kMaxPlaylistBytes - 64; ++i) {
    text += "#EXTINF:4.000,\nsegment-" + std::to_string(i) + ".ts\n";
  }
  auto parsed = ParseHLS("http://h/a/media.m3u8", text);
  ASSERT_TRUE(parsed);
  // No stream-info tag is ever pending, so each segment line is passed over and the list holds
  // just the playlist itself.
  EXPECT_FALSE(parsed->IsMaster);
  ASSERT_EQ(parsed->Variants.size(), 1u);
  EXPECT_EQ(parsed->Variants[0].URL, "http://h/a/media.m3u8");
}

// The block mixes CRLF and bare newlines on purpose of coverage: both end a line, but the single
// carriage return inside X-Bad does not, and it makes that value unusable.
TEST(ApplyHeadersTest, HostCookieAndSkippedLines) {
  httpx::ClientRequest req;
  applyHeaders(req,
               "Host: cdn.example\r\nCookie: a=1\r\nContent-Length: 9\nConnection: close\nbad name: x\n"
               "Accept-Encoding: br\nX-Empty:\nno colon\nCookie: a=2\nX-Bad: a\rb\n");
  EXPECT_EQ(req.headers.Get("Host"), "cdn.example");
  // The second Cookie line replaced the first; the two are not joined.
  EXPECT_EQ(req.headers.Get("Cookie"), "a=2");
  EXPECT_EQ(req.headers.Get("Content-Length"), "");
  EXPECT_EQ(req.headers.Get("Connection"), "");
  EXPECT_EQ(req.headers.Get("Accept-Encoding"), "");
  EXPECT_EQ(req.headers.Get("X-Bad"), "");
  // Asked with Has because Get would give an empty string for a missing header as well. A name
  // with no value is kept.
  EXPECT_TRUE(req.headers.Has("X-Empty"));
}

// A local server: a redirect chain to the master playlist, which it serves
// only with the cookie and the host of the header block.
class FetchHLSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto router = std::make_shared<httpx::Router>();
    // Both Location values are paths without a host, so the client has to resolve them against the
    // address it just asked. The two hops use different status codes, 302 and 301.
    router->GET("/start", [](httpx::Request&, httpx::ResponseWriter& w) {
      w.Header().Set("Location", "/moved/again");
      w.WriteHeader(302);
    });
    router->GET("/moved/again", [](httpx::Request&, httpx::ResponseWriter& w) {
      w.Header().Set("Location", "/streams/ep1/master.m3u8");
      w.WriteHeader(301);
    });
    router->GET("/streams/ep1/master.m3u8", [this](httpx::Request& req, httpx::ResponseWriter& w) {
      // Recorded before the cookie is checked, so a refused request leaves its values here too. A
      // later request overwrites them.
      seen_host_ = std::string(req.Header().Get("Host"));
      seen_agent_ = std::string(req.Header().Get("User-Agent"));
      // The cookie must survive both redirects to get past this, as the tests start at /start.
      if (req.Header().Get("Cookie") != "s=1") {
        w.WriteHeader(403);
        return;
      }
      (void)w.Write("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=10\n../ep1-hi/index.m3u8\n");
    });
    router->GET("/size/:n", [](httpx::Request& req, httpx::ResponseWriter& w) {
      size_t n = std::stoul(std::string(req.Param("n")));
      std::string body = "#EXTM3U\n";
      // Filling with "#" turns the rest into one long comment line, so the body stays a valid
      // playlist at exactly n bytes for any n of 8 or more.
      body.resize(n, '#');
      (void)w.Write(body);
    });
    // Without a declared length the head check has nothing to compare, so the limit is reached by
    // counting body pieces.
    router->GET("/chunked/:n", [](httpx::Request& req, httpx::ResponseWriter& w) {
      size_t n = std::stoul(std::string(req.Param("n")));
      std::string body = "#EXTM3U\n";
      body.resize(n, '#');
      // Flushing first sends the body chunked, without a declared length.
      (void)w.Flush();
      (void)w.Write(body);
    });
    // A normal 200 answer that is not a playlist, so the error has to come from the parser.
    router->GET("/page", [](httpx::Request&, httpx::ResponseWriter& w) { (void)w.Write("<html></html>"); });
    server_ = std::make_unique<httpx::testing::TestServer>(router);
  }

  std::unique_ptr<httpx::testing::TestServer> server_;
  std::string seen_host_, seen_agent_;
};

TEST_F(FetchHLSTest, FollowsRedirectsAndResolvesAgainstTheFinalURL) {
  auto r = FetchHLS(base::Background(), server_->url("/start"), "Cookie: s=1\r\nHost: " + server_->addr() + "\r\n");
  ASSERT_TRUE(r) << r.error().Message();
  // From the final URL, "../ep1-hi/index.m3u8" gives /streams/ep1-hi/index.m3u8; resolved against
  // /start it would have lost the /streams part.
  EXPECT_EQ(Json(r), R"({"url":")" + server_->url("/streams/ep1/master.m3u8") +
                         R"(","isMaster":true,"variants":[{"url":")" + server_->url("/streams/ep1-hi/index.m3u8") +
                         R"(","bandwidth":10}]})");
  // The block named no agent, so the default was sent.
  EXPECT_EQ(seen_agent_, "Quillon");
  EXPECT_EQ(seen_host_, server_->addr());

  // Fetches again with bare newlines in the block and an agent of its own, which must win over the
  // default.
  auto ua = FetchHLS(base::Background(), server_->url("/start"), "Cookie: s=1\nUser-Agent: Player/2");
  ASSERT_TRUE(ua);
  EXPECT_EQ(seen_agent_, "Player/2");
}

TEST_F(FetchHLSTest, Failures) {
  struct Case {
    std::string url;
    std::string headers;
    std::string error;
  };
  const Case cases[] = {
      {server_->url("/start"), "", "fetch playlist: unexpected HTTP status 403"},
      {server_->url("/nothing"), "", "fetch playlist: unexpected HTTP status 404"},
      {server_->url("/page"), "", "response is not an HLS playlist"},
      {server_->url("/size/2097153"), "", "playlist is too large"},
      {server_->url("/chunked/2097153"), "", "playlist is too large"},
      {"ftp://127.0.0.1/x.m3u8", "", "playlist URL must use http or https"},
      {"file:///etc/hosts", "", "playlist URL must use http or https"},
      {"http:///x.m3u8", "", "playlist URL must use http or https"},
  };
  for (const auto& c : cases) {
    auto r = FetchHLS(base::Background(), c.url, c.headers);
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().Message(), c.error) << c.url;
  }
  // Exactly 2 MiB is still accepted, by the declared length as well as by the running count.
  for (const char* path : {"/size/2097152", "/chunked/2097152"}) {
    auto exact = FetchHLS(base::Background(), server_->url(path), "");
    // The streamed message is evaluated only when the expectation fails, so error() is not read
    // from a successful result.
    EXPECT_TRUE(exact) << path << ": " << exact.error().Message();
  }
  // Relies on nothing listening on port 1 of the local machine. The connection fails before a
  // response head arrives, hence "fetch playlist" and not "read playlist".
  auto refused = FetchHLS(base::Background(), "http://127.0.0.1:1/x.m3u8", "");
  ASSERT_FALSE(refused);
  // Only the prefix is compared, as the rest is the client's own message.
  EXPECT_TRUE(refused.error().Message().starts_with("fetch playlist: ")) << refused.error().Message();
}

}  // namespace
}  // namespace quillon::playlist
