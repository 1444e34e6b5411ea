/*
 * Drives the console through a real server with hand-written HTTP requests. The fixture registers
 * the console next to a stub API route, and the tests then read the page, follow the asset names
 * found in it and check status, headers and bodies. Expected asset names are not listed here: they
 * come from the served page and scripts, so a changed file needs no edit in the tests.
 */
#include "internal/console/console.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <deque>
#include <set>
#include <string>

#include "common/httpx/test_support.h"
#include "re2/re2.h"

namespace quillon::console {
namespace {

using httpx::testing::Exchange;
using httpx::testing::TestServer;

class Console : public ::testing::Test {
 protected:
  // The API stub shares the router with the console, which lets LeavesTheApiAlone see which of
  // them answers.
  void SetUp() override {
    auto r = std::make_shared<httpx::Router>();
    r->Group("/api/v1").POST("/tasks/list",
                             [](httpx::Request&, httpx::ResponseWriter& w) { httpx::WriteText(w, 200, "api"); });
    Register(*r);
    server_ = std::make_unique<TestServer>(r);
  }
  // Text in extra lands between two header lines, so each header in it must end with its own
  // "\r\n". "Connection: close" has the server end the connection after one answer.
  httpx::testing::RawResponse Get(const std::string& path, const std::string& extra = "") {
    return Exchange(server_->addr(),
                    "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "Connection: close\r\n\r\n");
  }
  std::unique_ptr<TestServer> server_;
};

TEST_F(Console, PageAndEveryAssetCarryTheSecurityHeaders) {
  auto page = Get("/");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.headers["content-type"], "text/html; charset=utf-8");
  EXPECT_EQ(page.headers["cache-control"], "no-cache");
  // Every asset the page names is served, under its content-named path.
  std::set<std::string> refs;
  re2::StringPiece body(page.body);
  std::string ref;
  while (RE2::FindAndConsume(&body, R"re((?:src|href)="(/[^"]*)")re", &ref)) refs.insert(ref);
  // Guards against a pattern that matches nothing, which would leave the loop below with little to
  // check.
  ASSERT_GE(refs.size(), 3u) << page.body;
  refs.insert("/");
  // A name that is not in the tree, added so that the 404 answer is held to the same security
  // headers.
  refs.insert("/assets/none-00000000.js");
  for (const std::string& path : refs) {
    auto r = Get(path);
    SCOPED_TRACE(path);
    EXPECT_EQ(r.status, path == "/assets/none-00000000.js" ? 404 : 200);
    EXPECT_EQ(r.headers["content-security-policy"], std::string(kContentSecurityPolicy));
    EXPECT_EQ(r.headers["x-content-type-options"], "nosniff");
    EXPECT_EQ(r.headers["referrer-policy"], "no-referrer");
    // The icon and manifest keep fixed names, so the digest pattern and the year-long caching are
    // demanded only of files found under /assets/.
    if (path.starts_with("/assets/") && r.status == 200) {
      EXPECT_TRUE(RE2::FullMatch(path, R"(/assets/[a-z]+-[0-9a-f]{8}\.(js|css))")) << "content-named";
      EXPECT_EQ(r.headers["cache-control"], "public, max-age=31536000, immutable");
    }
  }
  // No inline script or style for the policy to refuse.
  EXPECT_FALSE(RE2::PartialMatch(page.body, R"((?i)<script(\s[^>]*)?>\s*[^<\s])"));
  EXPECT_FALSE(RE2::PartialMatch(page.body, R"((?i)\sstyle=|<style)"));
}

// Two lower-case hex digits per byte, high half first: 0xa7 becomes "a7". SHA-256 yields 32 bytes
// and so 64 digits.
std::string Sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// The page's script imports the views and helpers as modules; a browser
// keeps each of them for good, so every name must change with what it
// serves, its imports' names included, or an upgraded engine would pair a
// cached module with a fresh one.
TEST_F(Console, EveryModuleIsServedUnderTheDigestOfWhatItServes) {
  // Walks the import graph breadth first: pending holds paths still to fetch, seen those already
  // taken up. The walk starts from the page's script and grows with each import found in a served
  // body.
  auto page = Get("/");
  ASSERT_EQ(page.status, 200);
  std::deque<std::string> pending;
  std::set<std::string> seen;
  re2::StringPiece body(page.body);
  std::string ref;
  while (RE2::FindAndConsume(&body, R"re(src="(/assets/[^"]*)")re", &ref)) pending.push_back(ref);
  // With a single entry script, the other modules can be reached only through imports, which is
  // what the walk has to cover.
  ASSERT_EQ(pending.size(), 1u) << page.body;
  while (!pending.empty()) {
    std::string path = pending.front();
    pending.pop_front();
    // Modules may share an import or import each other; skipping known paths keeps the walk
    // finite.
    if (!seen.insert(path).second) continue;
    SCOPED_TRACE(path);
    auto r = Get(path);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["content-type"], "text/javascript; charset=utf-8");
    EXPECT_EQ(r.headers["content-security-policy"], std::string(kContentSecurityPolicy));
    EXPECT_EQ(r.headers["cache-control"], "public, max-age=31536000, immutable");
    std::string digest;
    ASSERT_TRUE(RE2::FullMatch(path, R"(/assets/[a-z]+-([0-9a-f]{8})\.js)", &digest));
    // The eight digits in the name are the first four bytes of the digest. The body is hashed as
    // received, with the import names it carries, so a renamed import must also rename its
    // importer.
    EXPECT_EQ(digest, Sha256Hex(r.body).substr(0, 8));
    re2::StringPiece script(r.body);
    // FindAndConsume moves script past each match, so the loop ends when no import is left.
    while (RE2::FindAndConsume(&script, R"re(\bfrom "([^"]*)")re", &ref)) {
      EXPECT_TRUE(ref.starts_with("/assets/")) << ref;
      pending.push_back(ref);
    }
  }
  EXPECT_GT(seen.size(), 1u) << "the page's script imports nothing";
}

TEST_F(Console, CompressedAndRevalidated) {
  auto page = Get("/", "Accept-Encoding: gzip\r\n");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.headers["content-encoding"], "gzip");
  // Repeats Accept-Encoding so that the tag is compared for the same gzip form it was issued with;
  // a tag may differ between encodings.
  auto again = Get("/", "Accept-Encoding: gzip\r\nIf-None-Match: " + page.headers["etag"] + "\r\n");
  EXPECT_EQ(again.status, 304);
}

TEST_F(Console, LeavesTheApiAlone) {
  auto api = Exchange(server_->addr(),
                      "POST /api/v1/tasks/list HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n"
                      "Connection: close\r\n\r\n");
  EXPECT_EQ(api.body, "api");
  EXPECT_EQ(Get("/api/v1/unknown").status, 404);
  // The path is sent exactly as written. A browser would fold the ".." before sending, and the
  // server would never see it.
  EXPECT_EQ(Get("/assets/../index.html").status, 404);
}

}  // namespace
}  // namespace quillon::console
