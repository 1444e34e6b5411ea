/*
 * Tests the summary of yt-dlp's JSON, the search for its error line and the building of its
 * arguments on fixed texts, then Extract on pages from a local server. The parsing test compares
 * whole dumped strings, so the order of keys and the omission of empty ones are checked along with
 * the values. The ExtractPages tests need yt-dlp on PATH, because they pass its bare name.
 */
#include "internal/pkg/mediaformats/mediaformats.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/httpx/router.h"
#include "common/httpx/static.h"
#include "common/httpx/test_support.h"

namespace quillon::mediaformats {
namespace {

using namespace std::chrono_literals;

// Shapes yt-dlp prints with -J: a page with an HLS master, one with a
// plain file (the format's fields in the video's), a playlist page.
struct ParseCase {
  std::string label;
  std::string json;
  std::string want;  // ToJson of the result
};

// In the first case the audio format's null fps disappears and its 40000.7 bytes become 40000 with
// sizeApprox, while 29.97002997 frames become 29.97. Durations and bitrates are dumped as doubles
// (5.0, 64.0), sizes as whole numbers.
TEST(ParseInfoJSON, SummarisesWhatThePageOffers) {
  const std::vector<ParseCase> cases = {
      {"formats of an HLS master",
       R"j({"title":"HLS page","duration":5.0,"thumbnail":"http://h/t.jpg","extractor_key":"Generic",
           "formats":[{"format_id":"hls-185","ext":"mp4","width":80,"height":60,"resolution":"80x60",
                       "vcodec":"avc1.42c00c","acodec":"mp4a.40.2","tbr":185.9,"protocol":"m3u8_native",
                       "http_headers":{"Referer":"x"}},
                      {"format_id":"audio","ext":"m4a","vcodec":"none","acodec":"mp4a.40.2","tbr":64,
                       "filesize_approx":40000.7,"fps":null},
                      {"format_id":"v","ext":"mp4","width":1280,"height":720,"fps":29.97002997,
                       "vcodec":"vp9","acodec":"none","filesize":123456}]})j",
       R"j({"title":"HLS page","duration":5.0,"thumbnail":"http://h/t.jpg","extractor":"Generic","isLive":false,)j"
       R"j("formats":[{"id":"hls-185","ext":"mp4","resolution":"80x60","width":80,"height":60,"vcodec":"avc1.42c00c",)j"
       R"j("acodec":"mp4a.40.2","bitrate":185.9,"audioOnly":false,"videoOnly":false,"protocol":"m3u8_native"},)j"
       R"j({"id":"audio","ext":"m4a","resolution":"audio only","acodec":"mp4a.40.2","bitrate":64.0,"size":40000,)j"
       R"j("sizeApprox":true,"audioOnly":true,"videoOnly":false},)j"
       R"j({"id":"v","ext":"mp4","resolution":"1280x720","width":1280,"height":720,"fps":29.97,"vcodec":"vp9",)j"
       R"j("size":123456,"audioOnly":false,"videoOnly":true}],"playlist":false})j"},
      {"one plain file",
       R"j({"title":"OG Title","url":"http://h/clip.mp4","ext":"mp4","format_id":"0","protocol":"http",
           "is_live":false})j",
       R"j({"title":"OG Title","isLive":false,"formats":[{"id":"0","ext":"mp4","audioOnly":false,)j"
       R"j("videoOnly":false,"protocol":"http"}],"playlist":false})j"},
      {"a playlist page",
       R"j({"_type":"playlist","title":"Two clips","entries":[
           {"title":"Two clips (1)","duration":3,"webpage_url":"http://h/pl.html","formats":[{"format_id":"0"}]},
           {"title":"Two clips (2)","url":"http://h/2.mp4"}, 7]})j",
       R"j({"title":"Two clips","isLive":false,"formats":[],"playlist":true,"entries":[)j"
       R"j({"title":"Two clips (1)","duration":3.0,"url":"http://h/pl.html"},{"title":"Two clips (2)","url":"http://h/2.mp4"}]})j"},
      {"a live stream", R"j({"title":"Now","is_live":true,"formats":[]})j",
       R"j({"title":"Now","isLive":true,"formats":[],"playlist":false})j"},
      {"fields of the wrong kind are left out",
       R"j({"title":5,"duration":-4,"formats":[{"format_id":7,"width":-3,"tbr":"fast","filesize":1e30},"x"]})j",
       R"j({"title":"","isLive":false,"formats":[{"id":"","audioOnly":false,"videoOnly":false}],"playlist":false})j"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto info = ParseInfoJSON(c.json);
    // Must be an ASSERT, since the next line dereferences the result.
    ASSERT_TRUE(info) << info.error().Message();
    EXPECT_EQ(ToJson(*info).dump(), c.want);
  }
  // The empty and the cut-off text fail in the JSON parser, the other three at the check for an
  // object; both paths must give the same prefix.
  for (const char* bad : {"", "null", "[1]", "{\"title\":", "\"text\""}) {
    auto info = ParseInfoJSON(bad);
    ASSERT_FALSE(info) << bad;
    EXPECT_TRUE(info.error().Message().starts_with("failed to parse yt-dlp output")) << info.error().Message();
  }
}

// The second input has a CRLF line end and a last line without any, and its "[generic]" tag must
// survive. Output without an error line gives an empty reason, on which Extract falls back to the
// error of the run.
TEST(ErrorReason, TakesTheLastErrorLine) {
  EXPECT_EQ(ErrorReason("WARNING: [generic] Falling back\nERROR: Unsupported URL: http://h/p\n"),
            "Unsupported URL: http://h/p");
  EXPECT_EQ(ErrorReason("ERROR: first\r\nERROR: [generic] p: Unable to download webpage: HTTP Error 403: Forbidden"),
            "[generic] p: Unable to download webpage: HTTP Error 403: Forbidden");
  EXPECT_EQ(ErrorReason("all fine\n"), "");
}

TEST(ExtractArgs, ReplaysOnlySafeHeaders) {
  // Host, the value with a control byte and the line without a colon are dropped, and both LF and
  // CRLF end a line. The literal is split after \x01 because the b that follows is a hex digit and
  // would be taken into the escape.
  EXPECT_EQ(ExtractArgs("Referer: http://h/page\nHost: evil\nCookie: a=1\r\nX-Bad: a\x01" "b\nnocolon\n"),
            (std::vector<std::string>{"--ignore-config", "--no-warnings", "--no-progress", "-J", "--add-header",
                                      "Referer: http://h/page", "--add-header", "Cookie: a=1"}));
}

TEST(Extract, RefusesWhatIsNotAnHttpPage) {
  // Besides other schemes and a plain path, the list has texts that look like yt-dlp options and
  // an http URL without a host. The same message for each shows that the URL check itself refused
  // them.
  for (const char* url : {"file:///etc/passwd", "ftp://h/x", "-J", "--exec=touch /tmp/x", "/etc/passwd", "http://",
                          "javascript:alert(1)"}) {
    auto info = Extract(base::Background(), "yt-dlp", url, "");
    ASSERT_FALSE(info) << url;
    EXPECT_EQ(info.error().Message(), "only http and https URLs can be read for formats") << url;
  }
}

// Pages on a loopback server, read by the real yt-dlp.
class ExtractPages : public ::testing::Test {
 protected:
  void SetUp() override {
    auto router = std::make_shared<httpx::Router>();
    auto page = [](std::string html) {
      // The handler keeps its own copy of html, because it is called long after the parameter of
      // page is gone.
      return [html](httpx::Request&, httpx::ResponseWriter& w) {
        w.Header().Set("Content-Type", "text/html; charset=utf-8");
        (void)w.Write(html);
      };
    };
    router->GET("/video.html", page("<html><head><title>Clip page</title></head><body>"
                                    "<video src=\"/clip.mp4\"></video></body></html>"));
    router->GET("/nothing.html", page("<html><head><title>Nothing</title></head><body>text</body></html>"));
    router->GET("/clip.mp4", [](httpx::Request&, httpx::ResponseWriter& w) {
      w.Header().Set("Content-Type", "video/mp4");
      (void)w.Write("not really a video");
    });
    // Answers only a caller that names its page.
    router->GET("/private.html", [](httpx::Request& req, httpx::ResponseWriter& w) {
      // Lets the test see whether the header block given to Extract really reached the request:
      // without exactly this Referer the caller gets a 403.
      if (req.Header().Get("Referer") != "http://portal/") return httpx::Error(w, "Forbidden", 403);
      w.Header().Set("Content-Type", "text/html");
      (void)w.Write("<html><head><title>Private</title></head><body><video src=\"/clip.mp4\"></video></body></html>");
    });
    // Created after the routes are registered, so no request can meet a half-filled router.
    server_ = std::make_unique<httpx::testing::TestServer>(router);
  }

  // Each test gets its own server, since SetUp runs anew for each one.
  std::unique_ptr<httpx::testing::TestServer> server_;
};

TEST_F(ExtractPages, ReadsThePageOrSaysWhyNot) {
  struct Case {
    std::string label, path, headers;
    std::string title;   // when it succeeds
    std::string reason;  // a part of the failure's text
  } cases[] = {
      {"video tag", "/video.html", "", "Clip page", ""},
      {"no video", "/nothing.html", "", "", "Unsupported URL"},
      {"refused without its Referer", "/private.html", "", "", "HTTP Error 403"},
      {"with its Referer", "/private.html", "Referer: http://portal/", "Private", ""},
  };
  // An empty reason marks a case that must succeed; otherwise title is unused and reason must
  // occur in the message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The two minutes only bound a run that hangs, and a case that fails this way would not show
    // the expected reason.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 120s);
    auto info = Extract(ctx, "yt-dlp", server_->url(c.path), c.headers);
    cancel();
    if (c.reason.empty()) {
      ASSERT_TRUE(info) << info.error().Message();
      // Only the start of the title is fixed, so text that yt-dlp adds after it does no harm.
      EXPECT_TRUE(info->Title.starts_with(c.title)) << info->Title;
      ASSERT_EQ(info->Formats.size(), 1u);
      EXPECT_EQ(info->Formats[0].Ext, "mp4");
    } else {
      ASSERT_FALSE(info);
      EXPECT_NE(info.error().Message().find(c.reason), std::string::npos) << info.error().Message();
    }
  }
}

TEST_F(ExtractPages, ADeadlineEndsIt) {
  // One millisecond is over before yt-dlp can start and fetch a page, so the context ends the run.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 1ms);
  auto info = Extract(ctx, "yt-dlp", server_->url("/video.html"), "");
  cancel();
  ASSERT_FALSE(info);
  // Is has to find the deadline error beneath the "did not answer in time" text that Extract wraps
  // around it.
  EXPECT_TRUE(base::Is(info.error(), base::ErrDeadlineExceeded())) << info.error().Message();
}

}  // namespace
}  // namespace quillon::mediaformats
