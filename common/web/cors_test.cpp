/*
 * Sends raw HTTP requests to a test server whose router runs the CORS step in front of a small
 * route, and checks which headers come back and whether the route's handler ran. The body "handler
 * ran" is the sign that an OPTIONS request got through. The two normalising functions are checked
 * directly.
 */
#include "common/web/cors.h"

#include <gtest/gtest.h>

#include "common/httpx/test_support.h"

namespace quillon::web {
namespace {

using httpx::testing::Exchange;
using httpx::testing::TestServer;

TEST(Cors, NormalisesNamesAndMethods) {
  // The first spelling fixes the position and the canonical form fixes the letters:
  // "MCP-Session-Id" and "Mcp-Session-Id" merge into the latter, and the empty name leaves no
  // stray comma.
  EXPECT_EQ(NormalizeHeaderNames(
                {" Origin", "content-type ", "ORIGIN", "x-auth-apikey", "", "MCP-Session-Id", "Mcp-Session-Id"}),
            "Origin,Content-Type,X-Auth-Apikey,Mcp-Session-Id");
  EXPECT_EQ(NormalizeMethods({"get", " POST ", "GET", "options"}), "GET,POST,OPTIONS");
  EXPECT_EQ(NormalizeHeaderNames({}), "");
}

class CorsServer : public ::testing::Test {
 protected:
  // The step is installed with Use rather than on one route, so it also covers paths that have no
  // route. GET and OPTIONS answer differently to show which handler was reached.
  static std::shared_ptr<httpx::Router> Make(const CorsConfig& cfg) {
    auto r = std::make_shared<httpx::Router>();
    r->Use(Cors(cfg));
    r->GET("/thing", [](httpx::Request&, httpx::ResponseWriter& w) { httpx::WriteText(w, 200, "thing"); });
    r->OPTIONS("/thing", [](httpx::Request&, httpx::ResponseWriter& w) { httpx::WriteText(w, 200, "handler ran"); });
    return r;
  }
};

TEST_F(CorsServer, PreflightIsAnsweredBeforeAnyRouteOrHandler) {
  CorsConfig cfg;
  cfg.allow_methods = {"GET", "POST"};
  cfg.allow_headers = {"content-type", "Content-Type", "x-auth-apikey"};
  cfg.expose_headers = {"Content-Length"};
  cfg.allow_credentials = true;
  cfg.max_age = std::chrono::hours(12);
  TestServer s(Make(cfg));
  // The second path has no route, yet must get the same 204 as the first instead of a 404.
  for (const char* path : {"/thing", "/not/registered"}) {
    auto resp = Exchange(s.addr(), std::string("OPTIONS ") + path +
                                       " HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://app.example\r\n\r\n");
    EXPECT_EQ(resp.status, 204) << path;
    EXPECT_EQ(resp.body, "");
    EXPECT_EQ(resp.headers["access-control-allow-origin"], "*");
    EXPECT_EQ(resp.headers["access-control-allow-credentials"], "true");
    EXPECT_EQ(resp.headers["access-control-allow-methods"], "GET,POST");
    EXPECT_EQ(resp.headers["access-control-allow-headers"], "Content-Type,X-Auth-Apikey");
    // 12 hours times 3600 seconds.
    EXPECT_EQ(resp.headers["access-control-max-age"], "43200");
    // Exposed headers are configured above but belong on the actual answer, not on the preflight.
    EXPECT_EQ(resp.headers.count("access-control-expose-headers"), 0u);
    EXPECT_EQ(resp.headers.count("content-length"), 0u);
  }
}

TEST_F(CorsServer, SimpleRequestsAndSameOrigin) {
  CorsConfig cfg;
  cfg.expose_headers = {"Content-Length", "mcp-session-id"};
  cfg.allow_credentials = true;
  TestServer s(Make(cfg));

  // The origin differs from the host "h:1", so the request counts as cross-origin and still
  // reaches the handler.
  auto cross = Exchange(s.addr(), "GET /thing HTTP/1.1\r\nHost: h:1\r\nOrigin: http://other\r\n\r\n");
  EXPECT_EQ(cross.body, "thing");
  EXPECT_EQ(cross.headers["access-control-allow-origin"], "*");
  EXPECT_EQ(cross.headers["access-control-allow-credentials"], "true");
  EXPECT_EQ(cross.headers["access-control-expose-headers"], "Content-Length,Mcp-Session-Id");

  // Same origin (either scheme) and no Origin at all: untouched, and an
  // OPTIONS request reaches its handler.
  for (const char* origin : {"Origin: http://h:1\r\n", "Origin: https://h:1\r\n", ""}) {
    // With the empty string no Origin line is sent at all; the final "\r\n" then closes the header
    // block in all three cases.
    auto resp = Exchange(s.addr(), std::string("OPTIONS /thing HTTP/1.1\r\nHost: h:1\r\n") + origin + "\r\n");
    EXPECT_EQ(resp.body, "handler ran") << origin;
    EXPECT_EQ(resp.headers.count("access-control-allow-origin"), 0u);
  }
}

// Settings left at their defaults must leave their headers out entirely, not send them empty or as
// "false" or "0". The preflight shows this for credentials and max age, the GET for exposed
// headers.
TEST_F(CorsServer, WithoutCredentialsOrExposedHeadersThoseHeadersStayAway) {
  CorsConfig cfg;  // the player's kind of settings
  cfg.allow_methods = {"GET"};
  cfg.allow_headers = {"Origin"};
  TestServer s(Make(cfg));
  auto pre = Exchange(s.addr(), "OPTIONS /x HTTP/1.1\r\nHost: h\r\nOrigin: http://o\r\n\r\n");
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.headers.count("access-control-allow-credentials"), 0u);
  EXPECT_EQ(pre.headers.count("access-control-max-age"), 0u);
  auto get = Exchange(s.addr(), "GET /thing HTTP/1.1\r\nHost: h\r\nOrigin: http://o\r\n\r\n");
  EXPECT_EQ(get.headers.count("access-control-expose-headers"), 0u);
  EXPECT_EQ(get.headers["access-control-allow-origin"], "*");
}

}  // namespace
}  // namespace quillon::web
