/*
 * Checks the request guard at two levels, and the CORS step beside it. The table tests call
 * HostAllowed, OriginListed and CheckCrossSite directly on hand-built values, so each row pins one
 * branch of the rules. The GuardServer tests then send raw HTTP text to a running router with
 * Guard installed, which shows the order of guard, route look-up and handler. The last test does
 * the same with Cors, where a foreign origin is still answered but gets no permission headers.
 */
#include "common/web/guard.h"

#include <gtest/gtest.h>

#include "common/httpx/test_support.h"
#include "common/web/cors.h"

namespace quillon::web {
namespace {

using httpx::testing::Exchange;
using httpx::testing::TestServer;

TEST(HostRule, LoopbackListenHostAndListedNames) {
  // The second entry is written with brackets and a port on purpose: EntryHost reduces it to
  // "fd00::7", so a Host of "[fd00::7]" matches although it has no port. allow_ip_literals stays
  // false, so an address passes only when it is loopback, the listen host or listed.
  HostRule rule{.listen_host = "192.168.1.20", .allowed_hosts = {"quillon.lan", "[fd00::7]:9000"}};
  struct Case {
    std::string_view host;
    bool allowed;
  } cases[] = {
      {"localhost", true},
      {"LOCALHOST:59673", true},
      {"localhost.:80", true},
      {"127.0.0.1:59673", true},
      {"127.8.9.10", true},
      {"[::1]:59673", true},
      {"[0:0::1]", true},
      {"", true},  // HTTP/1.0 programs send none
      {"192.168.1.20:59673", true},
      {"Quillon.LAN:1", true},
      {"[fd00::7]", true},
      {"evil.example:59673", false},
      {"localhost.evil.example", false},
      {"127.0.0.1.evil.example", false},
      {"128.0.0.1", false},
      {"[::2]:1", false},
      {"::1", false},  // colons need brackets
      {"localhost:80:80", false},
      {"localhost:x", false},
      {"[::1", false},
      {"[::1]x", false},
      {"0.0.0.0", false},
  };
  // The host is streamed into the message because the loop runs every row from one source line,
  // which alone would not tell which row failed.
  for (const Case& c : cases) EXPECT_EQ(HostAllowed(c.host, rule), c.allowed) << c.host;

  // A wildcard listen address names no host.
  for (std::string_view wildcard : {"0.0.0.0", "::", ""}) {
    HostRule open{.listen_host = std::string(wildcard), .allowed_hosts = {}};
    EXPECT_FALSE(HostAllowed("0.0.0.0:8080", open)) << wildcard;
    EXPECT_FALSE(HostAllowed("10.0.0.1", open)) << wildcard;
    // Loopback is accepted before the listen host is looked at, so a wildcard does not shut local
    // programs out.
    EXPECT_TRUE(HostAllowed("127.0.0.1:8080", open)) << wildcard;
  }
}

// Fills a request without a network. The host goes in through SetHost because CheckCrossSite reads
// it from Host() and compares it with Origin.
void Build(httpx::Request& req, std::string_view method, std::string_view host,
           std::vector<std::pair<std::string_view, std::string_view>> headers) {
  req.SetMethod(std::string(method));
  req.SetHost(std::string(host));
  for (auto [k, v] : headers) req.MutableHeader().Add(k, v);
}

TEST(CrossSiteRule, DecidesByMethodListSecFetchSiteAndOrigin) {
  const std::vector<std::string> listed = {"http://127.0.0.1:3000/", "app://shell"};
  struct Case {
    std::string_view method;
    std::vector<std::pair<std::string_view, std::string_view>> headers;
    std::string_view reason;  // empty: allowed
  } cases[] = {
      // Reads always pass.
      {"GET", {{"Sec-Fetch-Site", "cross-site"}, {"Origin", "http://evil"}}, ""},
      {"HEAD", {{"Origin", "http://evil"}}, ""},
      {"OPTIONS", {{"Sec-Fetch-Site", "cross-site"}}, ""},
      // Browsers that send Sec-Fetch-Site.
      {"POST", {{"Sec-Fetch-Site", "same-origin"}, {"Origin", "http://127.0.0.1:59673"}}, ""},
      {"POST", {{"Sec-Fetch-Site", "none"}}, ""},
      {"POST", {{"Sec-Fetch-Site", "same-site"}, {"Origin", "http://127.0.0.1:4000"}}, kSecFetchSiteRefusal},
      {"DELETE", {{"Sec-Fetch-Site", "cross-site"}, {"Origin", "http://evil"}}, kSecFetchSiteRefusal},
      {"POST", {{"Sec-Fetch-Site", "cross-site"}}, kSecFetchSiteRefusal},
      // A listed origin passes even as another site.
      {"POST", {{"Sec-Fetch-Site", "same-site"}, {"Origin", "http://127.0.0.1:3000"}}, ""},
      {"PATCH", {{"Sec-Fetch-Site", "cross-site"}, {"Origin", "APP://shell"}}, ""},
      // Without Sec-Fetch-Site: Origin against Host.
      {"POST", {}, ""},
      {"POST", {{"Origin", "http://127.0.0.1:59673"}}, ""},
      {"POST", {{"Origin", "https://127.0.0.1:59673"}}, ""},
      {"POST", {{"Origin", "http://127.0.0.1:4000"}}, kOriginRefusal},
      {"POST", {{"Origin", "null"}}, kOriginRefusal},
      {"POST", {{"Origin", ""}}, kOriginRefusal},
      {"PUT", {{"Sec-Fetch-Site", ""}, {"Origin", "http://evil"}}, kOriginRefusal},
      {"POST", {{"Origin", "http://127.0.0.1:59673.evil"}}, kOriginRefusal},
  };
  for (const Case& c : cases) {
    httpx::Request req;
    Build(req, c.method, "127.0.0.1:59673", c.headers);
    CrossSiteVerdict v = CheckCrossSite(req, listed);
    // The label is the method and the value of the first header, for example "POST same-site";
    // rows that agree in both share a label.
    std::string label = std::string(c.method) + (c.headers.empty() ? "" : " " + std::string(c.headers[0].second));
    EXPECT_EQ(v.allowed, c.reason.empty()) << label;
    // This holds for allowed rows too, because an allowing verdict is default-built and its reason
    // is empty.
    EXPECT_EQ(v.reason, c.reason) << label;
  }
}

TEST(CrossSiteRule, NullIsNeverListed) {
  // The entry is the very text "null", so a plain comparison would match; the early return in
  // OriginListed is what refuses it.
  EXPECT_FALSE(OriginListed("null", std::vector<std::string>{"null"}));
  EXPECT_TRUE(OriginListed("http://a:1", std::vector<std::string>{" http://A:1/ "}));
  // A blank entry in the configuration must match no origin.
  EXPECT_FALSE(OriginListed("http://a:1", std::vector<std::string>{""}));
}

class GuardServer : public ::testing::Test {
 protected:
  // Builds a router with Guard in front of two routes on one path. The handler's only output is
  // "ran", so that body proves a request got past the guard.
  static std::shared_ptr<httpx::Router> Make(GuardOptions opts) {
    auto r = std::make_shared<httpx::Router>();
    r->Use(Guard(std::move(opts)));
    auto ok = [](httpx::Request&, httpx::ResponseWriter& w) { httpx::WriteText(w, 200, "ran"); };
    r->GET("/thing", ok);
    r->POST("/thing", ok);
    return r;
  }
};

// "/nowhere" has no route, so its 403 shows that the guard answers before the router looks for
// one. The rows with status 200 show that a listed origin outweighs "cross-site", that a program
// sending no Origin may post, and that a GET passes with a foreign Origin.
TEST_F(GuardServer, RefusesBeforeAnyHandlerAndRouteLookUp) {
  GuardOptions opts;
  opts.host.allowed_hosts = {"quillon.lan"};
  opts.allowed_origins = {"http://shell.local"};
  TestServer s(Make(opts));
  struct Case {
    std::string request;
    int status;
    std::string body;
  } cases[] = {
      {"GET /thing HTTP/1.1\r\nHost: rebound.example:1\r\n\r\n", 403, "host not allowed\n"},
      {"GET /nowhere HTTP/1.1\r\nHost: rebound.example\r\n\r\n", 403, "host not allowed\n"},
      {"POST /thing HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://evil\r\nContent-Type: text/plain\r\n"
       "Content-Length: 2\r\n\r\n{}",
       403, std::string(kOriginRefusal) + "\n"},
      {"POST /thing HTTP/1.1\r\nHost: quillon.lan\r\nSec-Fetch-Site: cross-site\r\nContent-Length: 0\r\n\r\n", 403,
       std::string(kSecFetchSiteRefusal) + "\n"},
      {"POST /thing HTTP/1.1\r\nHost: localhost\r\nOrigin: http://shell.local\r\nSec-Fetch-Site: cross-site\r\n"
       "Content-Length: 0\r\n\r\n",
       200, "ran"},
      {"POST /thing HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n", 200, "ran"},
      {"GET /thing HTTP/1.1\r\nHost: quillon.lan:8080\r\nOrigin: http://evil\r\n\r\n", 200, "ran"},
  };
  for (const Case& c : cases) {
    auto resp = Exchange(s.addr(), c.request);
    EXPECT_EQ(resp.status, c.status) << c.request;
    // The expected refusal bodies end in the line feed that Refuse adds to the reason.
    EXPECT_EQ(resp.body, c.body) << c.request;
  }
}

// Turning one rule off must leave the other working. With the default options this Host would be
// refused, since nothing but loopback is named.
TEST_F(GuardServer, HostRuleCanBeOff) {
  GuardOptions opts;
  opts.check_host = false;
  TestServer s(Make(opts));
  auto resp = Exchange(s.addr(), "GET /thing HTTP/1.1\r\nHost: anything.example\r\n\r\n");
  EXPECT_EQ(resp.status, 200);
  // The Host is accepted now, but "evil" is not "anything.example", so the cross-site rule still
  // refuses the post.
  auto cross = Exchange(s.addr(),
                        "POST /thing HTTP/1.1\r\nHost: anything.example\r\nOrigin: http://evil\r\n"
                        "Content-Length: 0\r\n\r\n");
  EXPECT_EQ(cross.status, 403);
}

TEST(CorsAllowedOrigins, OnlyListedOriginsMayRead) {
  CorsConfig cfg;
  cfg.allow_all_origins = false;
  cfg.allowed_origins = {"http://shell.local"};
  cfg.allow_methods = {"GET", "POST"};
  cfg.allow_credentials = true;
  auto r = std::make_shared<httpx::Router>();
  r->Use(Cors(cfg));
  r->GET("/thing", [](httpx::Request&, httpx::ResponseWriter& w) { httpx::WriteText(w, 200, "thing"); });
  TestServer s(r);

  // The reply names the one origin that asked, not "*", which browsers reject for requests with
  // credentials. Vary tells caches that the answer depends on Origin.
  auto listed = Exchange(s.addr(), "GET /thing HTTP/1.1\r\nHost: h\r\nOrigin: http://shell.local\r\n\r\n");
  EXPECT_EQ(listed.headers["access-control-allow-origin"], "http://shell.local");
  EXPECT_EQ(listed.headers["access-control-allow-credentials"], "true");
  EXPECT_EQ(listed.headers["vary"], "Origin");

  // The handler still runs and the body is sent; it is the absent header that makes a browser
  // withhold the response from the page.
  auto other = Exchange(s.addr(), "GET /thing HTTP/1.1\r\nHost: h\r\nOrigin: http://evil\r\n\r\n");
  EXPECT_EQ(other.body, "thing");
  // Counting tells a header that is absent from one that is present but empty.
  EXPECT_EQ(other.headers.count("access-control-allow-origin"), 0u);
  EXPECT_EQ(other.headers.count("access-control-allow-credentials"), 0u);

  // A preflight from a foreign origin gets the same 204 as any other, although only GET is
  // registered; the refusal lies in the missing headers.
  auto pre = Exchange(s.addr(), "OPTIONS /thing HTTP/1.1\r\nHost: h\r\nOrigin: http://evil\r\n\r\n");
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.headers.count("access-control-allow-origin"), 0u);
  EXPECT_EQ(pre.headers.count("access-control-allow-methods"), 0u);
  auto pre_listed = Exchange(s.addr(), "OPTIONS /thing HTTP/1.1\r\nHost: h\r\nOrigin: http://shell.local\r\n\r\n");
  EXPECT_EQ(pre_listed.headers["access-control-allow-origin"], "http://shell.local");
  // The methods appear in configured order, joined by a comma without a space.
  EXPECT_EQ(pre_listed.headers["access-control-allow-methods"], "GET,POST");
}

}  // namespace
}  // namespace quillon::web
