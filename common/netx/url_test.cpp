#include "common/netx/url.h"

#include <gtest/gtest.h>

#include "common/netx/escape.h"
#include "common/netx/hostport.h"

namespace quillon::netx {
namespace {

TEST(Escape, PathSegmentKeepsOnlyItsSafeSet) {
  EXPECT_EQ(PathEscape("a-b_c.d~e$f&g+h:i=j@k"), "a-b_c.d~e$f&g+h:i=j@k");
  EXPECT_EQ(PathEscape("my video/part?1;2,3#4%5\"'"), "my%20video%2Fpart%3F1%3B2%2C3%234%255%22%27");
  EXPECT_EQ(PathEscape("f\xc3\xbcr.mp4"), "f%C3%BCr.mp4");
  EXPECT_EQ(QueryEscape("a b&c=d"), "a+b%26c%3Dd");
}

TEST(Unescape, DecodesAndRejectsBrokenEscapes) {
  EXPECT_EQ(*PathUnescape("a%20b%2Fc+d"), "a b/c+d");
  EXPECT_EQ(*QueryUnescape("a+b%2B"), "a b+");
  for (const char* bad : {"%", "%2", "%zz", "abc%g1"}) {
    auto r = PathUnescape(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().Message().find("invalid URL escape"), std::string::npos);
  }
  EXPECT_EQ(PathUnescape("%zzz").error().Message(), "invalid URL escape \"%zz\"");
}

TEST(ParseQuery, PairsInOrder) {
  auto q = ParseQuery("a=1&b=x%20y&a=2&&c&d=%zz");
  ASSERT_EQ(q.pairs.size(), 4u);
  EXPECT_EQ(q.Get("a"), "1");
  EXPECT_EQ(q.pairs[2].second, "2");
  EXPECT_EQ(q.Get("b"), "x y");
  EXPECT_TRUE(q.Has("c"));
  EXPECT_FALSE(q.Has("d"));
  EXPECT_FALSE(q.first_error.empty());
}

TEST(URL, ParseAndWriteBack) {
  struct Case {
    const char* in;
    const char* scheme;
    const char* host;
    const char* path;
    const char* query;
    const char* out;
  } cases[] = {
      {"http://example.com/a/b?x=1#frag", "http", "example.com", "/a/b", "x=1", "http://example.com/a/b?x=1#frag"},
      {"HTTPS://Example.com:8443", "https", "Example.com:8443", "", "", "https://Example.com:8443"},
      {"http://[::1]:8080/p%20q", "http", "[::1]:8080", "/p q", "", "http://[::1]:8080/p%20q"},
      {"http://h/a%2Fb", "http", "h", "/a/b", "", "http://h/a%2Fb"},
      {"/only/path?q", "", "", "/only/path", "q", "/only/path?q"},
      {"http://h/x?", "http", "h", "/x", "", "http://h/x?"},
      {"mailto:someone@example.com", "mailto", "", "", "", "mailto:someone@example.com"},
      {"file:/etc/hosts", "file", "", "/etc/hosts", "", "file:/etc/hosts"},
      {"http://user:p%40ss@h/", "http", "h", "/", "", "http://user:p%40ss@h/"},
  };
  for (const auto& c : cases) {
    auto u = URL::Parse(c.in);
    ASSERT_TRUE(u) << c.in << ": " << u.error().Message();
    EXPECT_EQ(u->scheme, c.scheme) << c.in;
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->path, c.path) << c.in;
    EXPECT_EQ(u->raw_query, c.query) << c.in;
    EXPECT_EQ(u->String(), c.out) << c.in;
  }
}

TEST(URL, HostPartsAndRequestURI) {
  auto u = *URL::Parse("http://[fe80::1]:9000/a b?x=1");
  EXPECT_EQ(u.Hostname(), "fe80::1");
  EXPECT_EQ(u.Port(), "9000");
  EXPECT_EQ(u.RequestURI(), "/a%20b?x=1");
  EXPECT_EQ(URL::Parse("http://h")->RequestURI(), "/");
  auto user = *URL::Parse("https://me@h.example/");
  ASSERT_TRUE(user.user);
  EXPECT_EQ(user.user->username, "me");
  EXPECT_FALSE(user.user->password_set);
}

TEST(URL, Errors) {
  struct Case {
    const char* in;
    bool request;
    const char* want;
  } cases[] = {
      {"://x", false, "parse \"://x\": missing protocol scheme"},
      {"http://h:port/", false, "parse \"http://h:port/\": invalid port \":port\" after host"},
      {"http://[::1/", false, "parse \"http://[::1/\": missing ']' in host"},
      {"a:b/c", false, ""},  // a scheme "a" with opaque "b/c"
      {"1a:b", false, "parse \"1a:b\": first path segment in URL cannot contain colon"},
      {"http://h/\x01", false, "parse \"http://h/\\x01\": net/url: invalid control character in URL"},
      {"relative/path", true, "parse \"relative/path\": invalid URI for request"},
      {"", true, "parse \"\": empty url"},
      {"http://h/%zz", false, "parse \"http://h/%zz\": invalid URL escape \"%zz\""},
  };
  for (const auto& c : cases) {
    auto u = c.request ? URL::ParseRequestURI(c.in) : URL::Parse(c.in);
    if (*c.want == 0) {
      EXPECT_TRUE(u) << c.in;
      continue;
    }
    ASSERT_FALSE(u) << c.in;
    EXPECT_EQ(u.error().Message(), c.want);
  }
}

TEST(SplitHostPort, Cases) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
    const char* err;
    bool missing_port = false;
  } cases[] = {
      {"example.com:443", "example.com", "443", ""},
      {"[::1]:8443", "::1", "8443", ""},
      {":80", "", "80", ""},
      {"example.com", "", "", "address example.com: missing port in address", true},
      {"[::1]", "", "", "address [::1]: missing port in address", true},
      {"[::1]x:80", "", "", "address [::1]x:80: missing port in address", true},
      {"::1:80", "", "", "address ::1:80: too many colons in address"},
      {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
      {"a]:80", "", "", "address a]:80: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.in);
    if (*c.err) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Message(), c.err);
      EXPECT_EQ(base::Is(r.error(), ErrMissingPort()), c.missing_port) << c.in;
    } else {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(r->first, c.host);
      EXPECT_EQ(r->second, c.port);
    }
  }
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("h", "80"), "h:80");
}

// The examples of RFC 3986 section 5.4, plus the forms playlists use.
TEST(URLTest, ResolveReference) {
  auto base = URL::Parse("http://a/b/c/d;p?q");
  ASSERT_TRUE(base);
  struct Case {
    const char* ref;
    const char* want;
  };
  const Case cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      // Abnormal examples.
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      {"http:g", "http:g"},
      // Playlist shapes.
      {"https://cdn.example/v/720.m3u8", "https://cdn.example/v/720.m3u8"},
      {"//cdn.example:8443/v.m3u8?t=1", "http://cdn.example:8443/v.m3u8?t=1"},
      {"hi/index%20a.m3u8", "http://a/b/c/hi/index%20a.m3u8"},
  };
  for (const auto& c : cases) {
    auto ref = URL::Parse(c.ref);
    ASSERT_TRUE(ref) << c.ref;
    EXPECT_EQ(base->ResolveReference(*ref).String(), c.want) << c.ref;
  }
}

}  // namespace
}  // namespace quillon::netx
