/*
 * Drives the media routes over a real loopback server with a real ffprobe. The fixture's server
 * plays two parts: it hosts the handler's API routes, and it serves the video and the playlist
 * those routes are asked to inspect. The tests cover the success answers, the shared failure code
 * and message, and the probe's time limit.
 */
#include "internal/api/handler/media_handler.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "common/base/temp_dir.h"
#include "common/httpx/static.h"
#include "common/procx/test_support.h"
#include "internal/api/handler/route_test_support.h"
#include "internal/pkg/apperror/apperror.h"
#include "internal/service/media_test_support.h"

namespace quillon::handler {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class MediaRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    apperror::Init();
    // The handler holds a pointer to cfg_, so a test can change this path later and the next
    // request sees it.
    ASSERT_TRUE(cfg_.Update([](config::Settings& s) {
      s.FFprobePath = "/usr/bin/ffprobe";
      return base::Ok();
    }));
    handler_ = std::make_unique<MediaHandler>(&cfg_);
    // The media side: a video behind a cookie and a master playlist.
    server_ = std::make_unique<testing::RouteServer>(
        std::initializer_list<Family*>{handler_.get()}, [this](httpx::Router& router) {
          // Answers 403 without the exact cookie, so a successful probe proves that the request's
          // headers reached ffprobe's own fetch.
          router.GET("/files/v.mp4", [this](httpx::Request& req, httpx::ResponseWriter& w) {
            if (req.Header().Get("Cookie") != "k=v") {
              w.WriteHeader(403);
              return;
            }
            httpx::ServeFile(req, w, tmp_.Join("v.mp4"));
          });
          router.GET("/hls/master.m3u8", [](httpx::Request&, httpx::ResponseWriter& w) {
            (void)w.Write("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=800000,RESOLUTION=640x360\nlow/index.m3u8\n");
          });
        });
  }

  base::OrderedJson Post(const std::string& route, const std::string& body) {
    return server_->Post("/media/" + route, body);
  }

  quillon::testing::TempDir tmp_;
  config::AppConfig cfg_;
  std::unique_ptr<MediaHandler> handler_;
  // Declared last and so destroyed first: its routes use handler_ and tmp_, which must still exist
  // while it runs.
  std::unique_ptr<testing::RouteServer> server_;
};

TEST_F(MediaRoutesTest, ProbeAndPlaylist) {
  service::testing::MakeMedia(tmp_.Join("v.mp4"), {.seconds = 2, .sample_rate = 44100, .channels = 2});
  // Two header lines in one string, split by a newline.
  base::OrderedJson body = {{"url", server_->url("/files/v.mp4")}, {"headers", "Cookie: k=v\nConnection: close"}};
  auto probe = Post("probe", body.dump());
  ASSERT_EQ(probe["code"], "0") << probe.dump();
  EXPECT_EQ(probe["data"]["resolution"], "64x48");
  // The two seconds asked of MakeMedia, written as minutes and seconds.
  EXPECT_EQ(probe["data"]["duration"], "00:02");
  EXPECT_EQ(probe["data"]["fps"], 10);

  auto list = Post("playlist", base::OrderedJson{{"url", server_->url("/hls/master.m3u8")}}.dump());
  ASSERT_EQ(list["code"], "0") << list.dump();
  EXPECT_EQ(list["data"]["isMaster"], true);
  // The playlist's relative "low/index.m3u8" is resolved against /hls/master.m3u8, which gives
  // /hls/low/index.m3u8.
  EXPECT_EQ(list["data"]["variants"][0]["url"], server_->url("/hls/low/index.m3u8"));
  EXPECT_EQ(list["data"]["variants"][0]["resolution"], "640x360");
}

TEST_F(MediaRoutesTest, FailuresAnswer10005WithTheCatalogueText) {
  // A body without the required url yields the generic text for the code, which the cases below
  // are compared with.
  std::string catalogue = Post("probe", "{}")["message"];
  EXPECT_FALSE(catalogue.empty());
  struct Case {
    const char* route;
    std::string body;
  };
  // Covers bodies that do not bind, a scheme that is not fetched, and upstream refusals. This test
  // never creates v.mp4, but both requests for it stop at the cookie check.
  const Case cases[] = {
      {"probe", "not json"},
      {"probe", R"({"headers": "A: b"})"},
      {"probe", base::OrderedJson{{"url", server_->url("/files/v.mp4")}}.dump()},  // no cookie: 403
      {"playlist", R"({"url": ""})"},
      {"playlist", R"({"url": "file:///etc/passwd"})"},
      {"playlist", base::OrderedJson{{"url", server_->url("/files/v.mp4")}}.dump()},
  };
  for (const auto& c : cases) {
    auto r = Post(c.route, c.body);
    EXPECT_EQ(r["code"], "10005") << c.route << " " << c.body;
    EXPECT_EQ(r["message"], catalogue) << "the error's own text stays in the log";
  }
  // With no ffprobe path the handler answers before it tries the URL.
  ASSERT_TRUE(cfg_.Update([](config::Settings& s) {
    s.FFprobePath.clear();
    return base::Ok();
  }));
  EXPECT_EQ(Post("probe", R"({"url": "http://127.0.0.1:1/x"})")["code"], "10005");
}

// A server that accepts and never answers: the probe is cut off after 5 s
// and its ffprobe is gone.
TEST_F(MediaRoutesTest, ProbeIsCutOffAfterFiveSeconds) {
  // Must stay alive until the answer is in; closing it sooner would end the connection and the
  // probe before the limit.
  auto silent = std::make_unique<httpx::testing::LoopbackListener>();
  std::string url = silent->url("/silent.mp4");

  auto start = std::chrono::steady_clock::now();
  auto r = Post("probe", base::OrderedJson{{"url", url}}.dump());
  auto took = std::chrono::steady_clock::now() - start;
  silent.reset();
  EXPECT_EQ(r["code"], "10005");
  // The lower bound shows that the limit ended the probe and not an early failure; the upper one
  // leaves three seconds for stopping ffprobe.
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 8s);
  // The URL serves as the mark by which a leftover process is found.
  EXPECT_EQ(procx::testing::ProcessesMentioning(url), std::vector<std::string>{}) << "ffprobe left running";
}

}  // namespace
}  // namespace quillon::handler
