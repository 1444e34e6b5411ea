#include "internal/pkg/capture/proxy_helpers.h"

#include <gtest/gtest.h>

namespace quillon::capture {
namespace {

TEST(ProxyHelpers, SplitAuthority) {
  struct Case {
    std::string in, host, port;
    bool ok;
  };
  const Case cases[] = {
      {"example.test:443", "example.test", "443", true},
      {"example.test", "example.test", "443", true},
      {"[::1]:8443", "::1", "8443", true},
      {"[::1]", "::1", "443", true},
      {"example.test:abc", "example.test", "abc", true},  // the caller refuses the port
      {"a:b:c", "", "", false},
      {"[::1", "", "", false},
  };
  for (const auto& c : cases) {
    auto r = splitAuthority(c.in, "443");
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    if (!c.ok) continue;
    EXPECT_EQ(r->first, c.host) << c.in;
    EXPECT_EQ(r->second, c.port) << c.in;
  }
}

TEST(ProxyHelpers, RemoteAddrAndMitmAuthority) {
  EXPECT_EQ(splitRemoteAddr("127.0.0.1:5000"), (std::pair<std::string, int>{"127.0.0.1", 5000}));
  EXPECT_EQ(splitRemoteAddr("[::1]:80"), (std::pair<std::string, int>{"::1", 80}));
  EXPECT_EQ(splitRemoteAddr("127.0.0.1:x"), (std::pair<std::string, int>{"127.0.0.1", 0}));
  EXPECT_EQ(splitRemoteAddr("garbage"), (std::pair<std::string, int>{"garbage", 0}));
  EXPECT_EQ(MitmAuthority("cdn.test", "443"), "cdn.test");
  EXPECT_EQ(MitmAuthority("cdn.test", "8443"), "cdn.test:8443");
  EXPECT_EQ(MitmAuthority("::1", "8443"), "[::1]:8443");
}

TEST(ProxyHelpers, HeaderFilters) {
  for (const char* name : {"TE", "Trailer", "Upgrade", "Connection", "Keep-Alive", "Proxy-Connection",
                           "Transfer-Encoding", "Proxy-Authenticate", "Proxy-Authorization"}) {
    EXPECT_TRUE(isHopByHopHeader(name)) << name;
    EXPECT_FALSE(isReusableRequestHeader(name)) << name;
  }
  for (const char* name : {"Range", "If-Range", "Host", "Content-Length", "Accept-Encoding", ":authority", " "}) {
    EXPECT_FALSE(isReusableRequestHeader(name)) << name;
  }
  for (const char* name : {"Cookie", "Referer", "User-Agent", "Authorization", "X-Custom"}) {
    EXPECT_TRUE(isReusableRequestHeader(name)) << name;
  }

  httpx::Headers in;
  in.AddRaw("connection", "close, x-named");
  in.AddRaw("x-named", "kept");  // named by Connection but not one of the nine
  in.AddRaw("keep-alive", "5");
  in.AddRaw("range", "bytes=0-9");
  in.AddRaw("accept-encoding", "gzip");
  in.AddRaw("cookie", "a=1");
  in.AddRaw("cookie", "b=2");
  auto out = cloneForwardHeaders(in);
  EXPECT_FALSE(out.Has("Connection"));
  EXPECT_FALSE(out.Has("Keep-Alive"));
  EXPECT_EQ(out.Get("X-Named"), "kept");
  EXPECT_EQ(out.Get("Range"), "bytes=0-9");
  EXPECT_EQ(out.Get("Accept-Encoding"), "gzip");
  EXPECT_EQ(out.Values("Cookie").size(), 2u);
  for (const auto& [name, value] : out) EXPECT_NE(name, "cookie");  // canonical names
}

TEST(ProxyHelpers, CaptureHeadersAndTargets) {
  httpx::Request req;
  req.SetMethod("GET");
  ASSERT_TRUE(req.SetTarget("/live/index.m3u8?x=1"));
  req.SetHost("media.test:8080");
  req.MutableHeader().AddRaw("User-Agent", "UA/1");
  req.MutableHeader().AddRaw("Range", "bytes=0-");
  req.MutableHeader().AddRaw("Accept-Encoding", "gzip");
  req.MutableHeader().AddRaw("Referer", "https://page.test/");
  req.MutableHeader().AddRaw("Proxy-Authorization", "Basic secret");
  EXPECT_EQ(formatCaptureHeaders(req), "user-agent:UA/1\nreferer:https://page.test/");
  EXPECT_EQ(resolveProxyTargetURL(req), "http://media.test:8080/live/index.m3u8?x=1");
  EXPECT_EQ(requestDocumentURL(req, "fallback"), "https://page.test/");
  EXPECT_EQ(mitmRequestPath(req), "/live/index.m3u8?x=1");

  httpx::Request abs;
  abs.SetMethod("GET");
  ASSERT_TRUE(abs.SetTarget("http://cdn.test/a%20b.mp4?q=1"));
  EXPECT_EQ(resolveProxyTargetURL(abs), "http://cdn.test/a%20b.mp4?q=1");
  EXPECT_EQ(mitmRequestPath(abs), "/a%20b.mp4?q=1");
  EXPECT_EQ(requestDocumentURL(abs, "fallback"), "fallback");

  httpx::Request none;
  none.SetMethod("GET");
  ASSERT_TRUE(none.SetTarget("/x"));
  EXPECT_EQ(resolveProxyTargetURL(none), "");

  EXPECT_EQ(sourceName("https://cdn.test:8443/a"), "cdn.test");
  EXPECT_EQ(sourceName("::nonsense"), "::nonsense");
}

}  // namespace
}  // namespace quillon::capture
