#include "internal/api/handler/capture_handler.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/base/temp_dir.h"
#include "common/httpx/client.h"
#include "common/httpx/router.h"
#include "common/httpx/test_support.h"
#include "internal/pkg/apperror/apperror.h"

namespace quillon::handler {
namespace {

class CaptureRoutesTest : public ::testing::Test {
 protected:
  void Start(bool enabled) {
    apperror::Init();
    capture::Options o;
    o.DataDir = dir_ / "app-capture";
    o.Enabled = enabled;
    o.ConfigureSystemProxy = true;
    capture::SystemProxyOptions sp;
    sp.GOOS = "plan9";  // nothing to switch on this machine
    o.SystemProxy = sp;
    o.Emit = [this](std::string_view name, const base::OrderedJson& data) {
      std::lock_guard lock(mu_);
      events_.emplace_back(std::string(name), data);
    };
    service_ = std::make_unique<capture::Service>(std::move(o));
    handler_ = std::make_unique<CaptureHandler>(service_.get());
    auto router = std::make_shared<httpx::Router>();
    handler_->Register(router->Group("/api/v1"));
    server_ = std::make_unique<httpx::testing::TestServer>(router);
  }
  void TearDown() override {
    server_.reset();
    service_.reset();
  }

  base::OrderedJson Call(const std::string& method, const std::string& path, const std::string& body = "",
                         const std::string& content_type = "application/json") {
    httpx::ClientRequest req;
    req.method = method;
    req.url = server_->url("/api/v1/capture" + path);
    if (!body.empty()) {
      req.headers.Set("Content-Type", content_type);
      req.body = body;
    }
    auto resp = client_.Do(req);
    EXPECT_TRUE(resp) << path;
    if (!resp) return nullptr;
    EXPECT_EQ(resp->status, 200) << path;
    last_body_ = resp->body;
    last_headers_ = resp->headers;
    auto j = base::ParseOrderedJson(resp->body);
    return j ? *j : base::OrderedJson(resp->body);
  }

  quillon::testing::TempDir dir_;
  std::unique_ptr<capture::Service> service_;
  std::unique_ptr<CaptureHandler> handler_;
  std::unique_ptr<httpx::testing::TestServer> server_;
  httpx::Client client_;
  std::mutex mu_;
  std::vector<std::pair<std::string, base::OrderedJson>> events_;
  std::string last_body_;
  httpx::Headers last_headers_;
};

TEST_F(CaptureRoutesTest, ServerModeRefusesStartAndStatusMakesTheCA) {
  Start(false);
  auto status = Call("GET", "/status");
  EXPECT_EQ(status["code"], "0");
  EXPECT_TRUE(status["data"]["certificate"]["available"].get<bool>());
  EXPECT_TRUE(std::filesystem::exists(dir_ / "app-capture/certificates/quillon-app-capture-ca.crt"));

  auto start = Call("POST", "/start");
  EXPECT_EQ(start["code"], "10005");
  EXPECT_EQ(start["message"], "app capture is only available in desktop mode");
  EXPECT_TRUE(start["data"].is_null());
  auto after = Call("GET", "/status");
  EXPECT_EQ(after["data"]["error"], "app capture is only available in desktop mode");
  EXPECT_FALSE(after["data"]["running"].get<bool>());
  std::lock_guard lock(mu_);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].first, "app-capture:error");
  EXPECT_EQ(events_[0].second["message"], "app capture is only available in desktop mode");
}

TEST_F(CaptureRoutesTest, StartStatusStop) {
  Start(true);
  auto started = Call("POST", "/browser/start");
  ASSERT_EQ(started["code"], "0") << started;
  int port = started["data"]["port"].get<int>();
  EXPECT_EQ(started["data"]["proxyUrl"], "http://127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(Call("GET", "/browser/status")["data"]["port"], port);
  EXPECT_FALSE(Call("GET", "/status")["data"]["running"].get<bool>());
  auto stopped = Call("POST", "/browser/stop");
  EXPECT_EQ(stopped["code"], "0");
  EXPECT_FALSE(stopped["data"].contains("port"));
  EXPECT_FALSE(stopped["data"].contains("proxyUrl"));
}

TEST_F(CaptureRoutesTest, SourceRoutes) {
  Start(true);
  auto only_url = Call("POST", "/sources", R"({"url":"https://x.test/a.m3u8"})");
  EXPECT_EQ(only_url["code"], "10005");
  EXPECT_EQ(only_url["message"], "source type is required");
  auto bad = Call("POST", "/sources", R"({"url":)");
  EXPECT_EQ(bad["code"], "10005");

  auto stored = Call("POST", "/sources", R"({"url":"https://x.test/a.m3u8?t=1","type":"quillon-core"})");
  ASSERT_EQ(stored["code"], "0") << stored;
  EXPECT_EQ(stored["data"]["captureMode"], "browser");
  EXPECT_EQ(stored["data"]["name"], stored["data"]["displayUrl"]);
  std::string id = stored["data"]["id"];
  auto app = Call("POST", "/sources", R"({"url":"https://x.test/b.mp4","type":"aria2","captureMode":"app"})");
  ASSERT_EQ(app["code"], "0");

  auto meta = Call("PATCH", "/sources/" + id + "/meta", R"({"duration":"01:00","fps":30})");
  ASSERT_EQ(meta["code"], "0");
  EXPECT_EQ(meta["data"]["duration"], "01:00");
  auto missing = Call("PATCH", "/sources/nope/meta", R"({"duration":"01:00"})");
  EXPECT_EQ(missing["code"], "10005");
  EXPECT_EQ(missing["message"], "capture source not found");

  // Bodies of another type, as a cross-site form sends them, change nothing.
  for (const char* type : {"text/plain", "application/x-www-form-urlencoded"}) {
    auto plain = Call("POST", "/sources", R"({"url":"https://x.test/c.mp4","type":"aria2"})", type);
    EXPECT_EQ(plain["code"], "10005") << type;
    auto plain_meta = Call("PATCH", "/sources/" + id + "/meta", R"({"duration":"09:00"})", type);
    EXPECT_EQ(plain_meta["code"], "10005") << type;
  }
  EXPECT_EQ(Call("PATCH", "/sources/" + id + "/meta", R"({})")["data"]["duration"], "01:00");

  auto listed = Call("GET", "/sources?mode=browser");
  ASSERT_EQ(listed["data"].size(), 1u);
  EXPECT_EQ(listed["data"][0]["id"], id);
  EXPECT_EQ(Call("GET", "/sources")["data"].size(), 2u);

  EXPECT_EQ(Call("DELETE", "/sources?mode=app")["data"]["deleted"], 1);
  EXPECT_EQ(Call("DELETE", "/sources/nope")["data"]["deleted"], false);
  EXPECT_EQ(Call("DELETE", "/sources/" + id)["data"]["deleted"], true);
  auto empty = Call("GET", "/sources");
  EXPECT_TRUE(empty["data"].is_array());
  EXPECT_TRUE(empty["data"].empty());
}

// A download never creates the authority: without one it is 404 in plain
// text and nothing is written; once capture has made it, it is served.
TEST_F(CaptureRoutesTest, CertificateDownloadServesTheCA) {
  Start(true);
  const auto ca = dir_ / "app-capture/certificates/quillon-app-capture-ca.crt";
  {
    httpx::ClientRequest req;
    req.method = "GET";
    req.url = server_->url("/api/v1/capture/certificate/download");
    auto none = client_.Do(req);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->status, 404);
    EXPECT_TRUE(none->headers.Get("Content-Type").starts_with("text/plain")) << none->headers.Get("Content-Type");
    EXPECT_EQ(none->body.find("BEGIN"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(ca));
    const auto folder = dir_ / "app-capture/certificates";
    EXPECT_TRUE(!std::filesystem::exists(folder) || std::filesystem::is_empty(folder)) << "a key or certificate made";
  }
  (void)Call("GET", "/status");  // makes the authority, as before
  ASSERT_TRUE(std::filesystem::exists(ca));
  auto j = Call("GET", "/certificate/download");
  (void)j;
  EXPECT_TRUE(last_body_.starts_with("-----BEGIN CERTIFICATE-----")) << last_body_;
  EXPECT_NE(last_headers_.Get("Content-Disposition").find("quillon-app-capture-ca.crt"), std::string_view::npos);
  EXPECT_EQ(last_body_.find("PRIVATE KEY"), std::string::npos);
}

}  // namespace
}  // namespace quillon::handler
