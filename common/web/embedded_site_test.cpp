/*
 * Checks header parsing directly, and serving through a test server that has three small files in
 * memory. The fixture builds the site and its routes anew for each test, and requests go out as
 * raw text so that each header is under the test's control. Together the tests cover the choice
 * between plain and gzip copies, revalidation by tag, and names that must not be found.
 */
#include "common/web/embedded_site.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "common/httpx/test_support.h"

namespace quillon::web {
namespace {

using httpx::testing::Exchange;
using httpx::testing::TestServer;

// Reports failure through marker strings instead of an assertion, so a broken body shows up as a
// mismatch in the caller's comparison. Output beyond 1 MiB would also read as corrupt, since
// inflate must finish in one call.
std::string Gunzip(const std::string& in) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return "<init>";
  std::string out(1 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&z, Z_FINISH);
  out.resize(z.total_out);
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : "<corrupt>";
}

TEST(AcceptsGzip, ReadsTheHeaderAsBrowsersAndProxiesWriteIt) {
  struct Case {
    const char* header;
    bool gzip;
  } cases[] = {
      {"", false},
      {"gzip", true},
      {"gzip, deflate, br, zstd", true},
      {"br;q=1.0, GZIP;q=0.5", true},
      {"deflate", false},
      {"gzip;q=0", false},
      {"gzip; q=0.000", false},
      {"*;q=0", false},
      {"*", true},
      {"identity, gzip;q=0.001", true},
      {"x-gzip", false},
  };
  // A q of 0 refuses in any spelling, while 0.001 still accepts. The coding name must match as a
  // whole, so "x-gzip" does not count.
  for (const Case& c : cases) EXPECT_EQ(AcceptsGzip(c.header), c.gzip) << c.header;
}

class Site : public ::testing::Test {
 protected:
  void SetUp() override {
    // Long runs of one character, so that the gzip copy is clearly smaller and is kept.
    page_ = "<!doctype html><title>t</title>" + std::string(4000, 'x');
    script_ = "console.log(1);" + std::string(2000, ' ');
    // These are views into page_ and script_, which must not change or go away while the site is
    // in use.
    files_ = {{"index.html", page_}, {"assets/app-1234abcd.js", script_}, {"assets/icon.png", "\x89PNG..."}};
    // The immutable prefix keeps its default "assets/", so the script and the icon may be cached
    // for good and index.html may not.
    site_ = std::make_unique<EmbeddedSite>(files_, SiteOptions{.headers = {{"X-Content-Type-Options", "nosniff"}}});
    auto r = std::make_shared<httpx::Router>();
    r->GET("/*path", [this](httpx::Request& req, httpx::ResponseWriter& w) {
      // The wildcard value begins with a slash, while the site's paths have none.
      std::string_view p = req.Param("path").substr(1);
      if (!site_->Serve(p, req, w)) httpx::WriteText(w, 404, "none");
    });
    r->HEAD("/*path", [this](httpx::Request& req, httpx::ResponseWriter& w) {
      if (!site_->Serve(req.Param("path").substr(1), req, w)) httpx::WriteText(w, 404, "none");
    });
    server_ = std::make_unique<TestServer>(r);
  }
  httpx::testing::RawResponse Get(const std::string& path, const std::string& extra = "") {
    return Exchange(server_->addr(),
                    "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "Connection: close\r\n\r\n");
  }
  std::string page_, script_;
  std::vector<SiteFile> files_;
  std::unique_ptr<EmbeddedSite> site_;
  // Declared last and so destroyed first: its handlers use site_, which in turn refers to the
  // strings above.
  std::unique_ptr<TestServer> server_;
};

TEST_F(Site, CompressedWhenAskedAndIdenticalOnceInflated) {
  auto plain = Get("/index.html");
  ASSERT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body, page_);
  EXPECT_EQ(plain.headers.count("content-encoding"), 0u);
  EXPECT_EQ(plain.headers["content-type"], "text/html; charset=utf-8");
  // Present although this answer is plain, because a gzip copy of the page exists.
  EXPECT_EQ(plain.headers["vary"], "Accept-Encoding");
  EXPECT_EQ(plain.headers["x-content-type-options"], "nosniff");
  EXPECT_EQ(plain.headers["cache-control"], "no-cache");

  auto zipped = Get("/index.html", "Accept-Encoding: gzip, br\r\n");
  ASSERT_EQ(zipped.status, 200);
  EXPECT_EQ(zipped.headers["content-encoding"], "gzip");
  EXPECT_LT(zipped.body.size(), page_.size() / 4);
  EXPECT_EQ(Gunzip(zipped.body), page_);
  // Two representations, two tags: a cache must not hand one for the other.
  EXPECT_NE(zipped.headers["etag"], plain.headers["etag"]);

  auto png = Get("/assets/icon.png", "Accept-Encoding: gzip\r\n");
  EXPECT_EQ(png.headers.count("content-encoding"), 0u) << "images are not compressed again";
  EXPECT_EQ(png.headers["cache-control"], "public, max-age=31536000, immutable");
}

TEST_F(Site, RevalidatesByETag) {
  // All requests in the loop ask for gzip as well, so they are compared with the tag of the gzip
  // copy taken here.
  auto first = Get("/assets/app-1234abcd.js", "Accept-Encoding: gzip\r\n");
  ASSERT_EQ(first.status, 200);
  std::string tag = first.headers["etag"];
  ASSERT_FALSE(tag.empty());
  struct Case {
    std::string none_match;
    int status;
  } cases[] = {
      {tag, 304}, {"W/" + tag, 304}, {"\"other\", " + tag, 304}, {"*", 304}, {"\"other\"", 200},
  };
  // Only the row without the current tag gets the file again. A weak mark, a list and "*" all
  // count as a match.
  for (const Case& c : cases) {
    auto again = Get("/assets/app-1234abcd.js", "Accept-Encoding: gzip\r\nIf-None-Match: " + c.none_match + "\r\n");
    EXPECT_EQ(again.status, c.status) << c.none_match;
    if (c.status == 304) {
      EXPECT_EQ(again.body, "");
      EXPECT_EQ(again.headers["etag"], tag);
      EXPECT_EQ(again.headers["x-content-type-options"], "nosniff");
    }
  }
  // The uncompressed tag does not validate the compressed copy.
  auto plain = Get("/assets/app-1234abcd.js");
  // Offers the plain copy's tag while asking for gzip, so the chosen copy has a different tag and
  // is sent in full.
  auto cross =
      Get("/assets/app-1234abcd.js", "Accept-Encoding: gzip\r\nIf-None-Match: " + plain.headers["etag"] + "\r\n");
  EXPECT_EQ(cross.status, 200);
}

TEST_F(Site, HeadAndUnknownNames) {
  httpx::testing::RawClient c(server_->addr());
  ASSERT_TRUE(c.Send("HEAD /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  // The reader must be told that no body follows, since the answer still announces the page's
  // length.
  auto head = c.Read(std::chrono::seconds(20), /*no_body=*/true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.headers["content-length"], std::to_string(page_.size()));
  // Names are compared byte for byte: a path with "..", a script name without its digest and a
  // different letter case must all miss.
  for (const char* path : {"/missing.js", "/assets/../index.html", "/assets/app.js", "/ASSETS/icon.png"}) {
    EXPECT_EQ(Get(path).status, 404) << path;
  }
}

}  // namespace
}  // namespace quillon::web
