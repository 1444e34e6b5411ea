/*
 * Sends real HTTP requests to the router built by NewWithConfig and compares status, headers and
 * body. FolderModeTest gives the streaming tests a shared tree of small files with a secret folder
 * beside the video folder; the other tests build the folders, links and databases they need. Many
 * checks run as tables of cases against one live server. Where a database is used, it is filled in
 * an inner scope that ends before the server reading it starts.
 */
#include "player/internal/http/router.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <fstream>

#include "common/httpx/static.h"
#include "common/procx/procx.h"
#include "common/httpx/test_support.h"
#include "internal/repository/db.h"
#include "internal/repository/download_task_repository.h"
#include "player/internal/testsupport/http_client.h"
#include "common/base/temp_dir.h"
#include "player/internal/testsupport/files.h"
#include "re2/re2.h"

namespace quillon::player::http {
namespace {

namespace fs = std::filesystem;
using testsupport::Answer;
using testsupport::Send;

// The player's router behind a real server on 127.0.0.1.
class PlayerServer {
 public:
  explicit PlayerServer(const Config& cfg) : server_(NewWithConfig(cfg)) {}
  const std::string& addr() const { return server_.addr(); }

 private:
  httpx::testing::TestServer server_;
};

// Steps through the alphabet by 7: 'a', 'h', 'o', 'v', 'c' and so on. As 7 and 26 share no factor,
// all 26 letters appear before the pattern repeats, so a slice taken a few bytes off its place
// does not compare equal.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
  return s;
}

using testsupport::WriteFile;

// The size matters to the range tests: the last valid offset is 9999, and a range starting at
// 10000 lies just outside.
const std::string kFilm = Pattern(10000);

class FolderModeTest : public ::testing::Test {
 protected:
  FolderModeTest() {
    WriteFile(tree_ / "videos/Été film.mp4", kFilm);
    WriteFile(tree_ / "videos/sub/clip.webm", "webm");
    WriteFile(tree_ / "videos/sub/notes.txt", "notes");
    WriteFile(tree_ / "videos/capture.ts", "ts");
    // The length is given because the literal holds zero bytes: 8 of signature, 4 of chunk length
    // and 4 of "IHDR" make 16. With no extension on the name, the type can only come from the
    // content.
    WriteFile(tree_ / "videos/snapshot", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
    // The neighbour's name begins with the video folder's own, so a check that compared bare path
    // prefixes would take it for a part of "videos".
    WriteFile(tree_ / "videos-secret/secret.mp4", "secret");
    // ServerAddr only configures the router here; requests go to the address that server_->addr()
    // reports.
    server_ = std::make_unique<PlayerServer>(Config{(tree_ / "videos").string(), "", "127.0.0.1:0"});
  }
  Answer Get(const std::string& target, const std::vector<std::string>& headers = {}) {
    return Send(server_->addr(), "GET", target, headers);
  }
  // The order of the members counts: tree_ is built from tmp_, and server_, declared last, is
  // destroyed before the folder it serves.
  quillon::testing::TempDir tmp_;
  const fs::path tree_{tmp_.path()};
  std::unique_ptr<PlayerServer> server_;
};

// With no video folder ChooseService returns null, so only the health route and a fixed empty list
// are registered. Other requests reach NoRoute: paths under the excluded prefixes get the JSON
// 404, the rest get the interface. That is why HEAD and POST on /healthy are 404 while POST on /
// still gets the shell.
TEST(Router, AnswersWithoutAVideoService) {
  PlayerServer server(Config{});
  struct Case {
    std::string method, target;
    int status;
    std::string content_type;  // prefix
    std::string body;          // exact, or empty to skip
  } cases[] = {
      {"GET", "/healthy", 200, "text/plain", "ok"},
      {"GET", "/api/v1/getVideosList", 200, "application/json", "[]"},
      {"GET", "/stream/x.mp4", 404, "application/json", "{\"error\":\"not found\"}"},
      {"GET", "/stream/", 404, "application/json", "{\"error\":\"not found\"}"},
      {"GET", "/api/v1/nothing", 404, "application/json", "{\"error\":\"not found\"}"},
      {"GET", "/docs", 404, "application/json", "{\"error\":\"not found\"}"},
      {"HEAD", "/healthy", 404, "application/json", ""},
      {"POST", "/healthy", 404, "application/json", "{\"error\":\"not found\"}"},
      {"GET", "/", 200, "text/html; charset=utf-8", ""},
      {"GET", "/watch/some/client/route", 200, "text/html; charset=utf-8", ""},
      {"POST", "/", 200, "text/html; charset=utf-8", ""},
      {"GET", "/manifest.json", 200, "application/json; charset=utf-8", ""},
      {"GET", "/icon-192.png", 200, "image/png", ""},
      {"GET", "/a/../favicon.ico", 200, "image/", ""},
  };
  for (const Case& c : cases) {
    Answer r = Send(server.addr(), c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    // A missing header becomes an empty text, which none of the prefixes in the table matches, so
    // its absence fails the check. "image/" leaves the exact image type of the icon open.
    EXPECT_TRUE(r.Header("Content-Type").value_or("").starts_with(c.content_type))
        << c.method << " " << c.target << ": " << r.Header("Content-Type").value_or("");
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
    }
    // RequestID runs as middleware ahead of the handlers, so the 404 answers carry the header as
    // well.
    EXPECT_TRUE(r.Header("X-Request-ID").has_value()) << c.method << " " << c.target;
  }
  Answer shell = Send(server.addr(), "GET", "/");
  EXPECT_NE(shell.body.find("/manifest.json"), std::string::npos);
  // The shell's script and stylesheet are served with one charset each.
  std::string script;
  // The script's name holds eight hex digits that go with its content, so the name is taken from
  // the page instead of being written here.
  ASSERT_TRUE(RE2::PartialMatch(shell.body, R"re(src="(/assets/index-[0-9a-f]{8}\.js)")re", &script));
  Answer js = Send(server.addr(), "GET", script);
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.Header("Content-Type"), "text/javascript; charset=utf-8");
}

// The interface goes out compressed and is revalidated by its tag; the
// content-named assets may be kept for good, the shell may not.
TEST(Router, InterfaceIsCompressedAndRevalidated) {
  PlayerServer server(Config{});
  Answer shell = Send(server.addr(), "GET", "/", {"Accept-Encoding: gzip"});
  ASSERT_EQ(shell.status, 200);
  EXPECT_EQ(shell.Header("Content-Encoding"), "gzip");
  EXPECT_EQ(shell.Header("Cache-Control"), "no-cache");
  std::string etag = shell.Header("ETag").value_or("");
  ASSERT_FALSE(etag.empty());
  // The tag came from the gzip answer, so the repeated request asks for gzip too; the plain form
  // may have a tag of its own.
  EXPECT_EQ(Send(server.addr(), "GET", "/", {"Accept-Encoding: gzip", "If-None-Match: " + etag}).status, 304);
  // A client route revalidates against the same shell.
  EXPECT_EQ(Send(server.addr(), "GET", "/watch/x", {"Accept-Encoding: gzip", "If-None-Match: " + etag}).status, 304);

  // Fetched without Accept-Encoding so that the page arrives as text that can be searched for the
  // script's name.
  Answer plain = Send(server.addr(), "GET", "/");
  EXPECT_FALSE(plain.Header("Content-Encoding").has_value());
  std::string script;
  ASSERT_TRUE(RE2::PartialMatch(plain.body, R"re(src="(/assets/index-[0-9a-f]{8}\.js)")re", &script));
  Answer js = Send(server.addr(), "GET", script, {"Accept-Encoding: gzip", "Origin: http://elsewhere.test"});
  EXPECT_EQ(js.Header("Content-Encoding"), "gzip");
  // 31536000 seconds are 365 days of 86400 seconds.
  EXPECT_EQ(js.Header("Cache-Control"), "public, max-age=31536000, immutable");
  EXPECT_FALSE(js.Header("Access-Control-Allow-Origin").has_value()) << "another page may not read the player";
}

TEST(Router, RequestIDIsEchoedOrMadeUp) {
  PlayerServer server(Config{});
  EXPECT_EQ(Send(server.addr(), "GET", "/healthy", {"X-Request-ID: abc-123"}).Header("X-Request-ID"), "abc-123");
  // The fixed 4 is the UUID version, and the digit 8, 9, a or b that opens the fourth group is its
  // variant. An echoed or shortened value would not match.
  const RE2 uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::string first;
  for (const char* target : {"/healthy", "/nothing/here", "/api/v1/x"}) {
    // The header is sent but empty, which must count as missing and lead to a new identifier.
    std::string id = Send(server.addr(), "GET", target, {"X-Request-ID: "}).Header("X-Request-ID").value_or("");
    EXPECT_TRUE(RE2::FullMatch(id, uuid)) << target << ": " << id;
    // Each identifier is compared with the one before it; in the first round that is the empty
    // text.
    EXPECT_NE(id, first);
    first = id;
  }
}

// Pages of other origins get no CORS answer, so a browser keeps them from
// reading the list, the videos and the thumbnails; a listed origin gets its
// own origin back.
TEST(Router, CorsOnlyForListedOrigins) {
  PlayerServer closed(Config{});
  for (const char* target : {"/api/v1/getVideosList", "/healthy"}) {
    Answer pre = Send(closed.addr(), "OPTIONS", target,
                      {"Origin: http://elsewhere.test", "Access-Control-Request-Method: GET"});
    // The preflight gets 204 for an unlisted origin as well. What stops the other page is the
    // missing allow-origin header, not the status.
    EXPECT_EQ(pre.status, 204);
    EXPECT_FALSE(pre.Header("Access-Control-Allow-Origin").has_value()) << target;
    Answer get = Send(closed.addr(), "GET", target, {"Origin: http://elsewhere.test"});
    EXPECT_FALSE(get.Header("Access-Control-Allow-Origin").has_value()) << target;
  }

  Config cfg;
  cfg.AllowedOrigins = {"http://desk.test:3000"};
  PlayerServer server(cfg);
  EXPECT_FALSE(Send(server.addr(), "GET", "/healthy", {"Origin: http://elsewhere.test"})
                   .Header("Access-Control-Allow-Origin")
                   .has_value());
  Answer pre = Send(server.addr(), "OPTIONS", "/api/v1/getVideosList",
                    {"Origin: http://desk.test:3000", "Access-Control-Request-Method: GET"});
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.Header("Access-Control-Allow-Origin"), "http://desk.test:3000");
  EXPECT_EQ(pre.Header("Access-Control-Allow-Methods"), "GET,POST,PUT,PATCH,DELETE,OPTIONS");
  EXPECT_EQ(pre.Header("Access-Control-Allow-Headers"), "Origin,Content-Type,Accept,Authorization");
  // PlayerCORS sets 12 hours, and 12 × 3600 gives 43200 seconds.
  EXPECT_EQ(pre.Header("Access-Control-Max-Age"), "43200");
  EXPECT_FALSE(pre.Header("Access-Control-Allow-Credentials").has_value());
  // The preflight is answered by the CORS middleware without reaching a route; the identifier is
  // there because RequestID is registered before it.
  EXPECT_TRUE(pre.Header("X-Request-ID").has_value());

  Answer cross = Send(server.addr(), "GET", "/healthy", {"Origin: http://desk.test:3000"});
  EXPECT_EQ(cross.status, 200);
  EXPECT_EQ(cross.Header("Access-Control-Allow-Origin"), "http://desk.test:3000");
  EXPECT_FALSE(cross.Header("Access-Control-Allow-Credentials").has_value());
  EXPECT_FALSE(cross.Header("Access-Control-Expose-Headers").has_value());

  // This origin names the player's own address and is not in the list. It gets no header, and a
  // browser needs none to let a page read answers of its own origin.
  Answer same = Send(server.addr(), "GET", "/healthy", {"Origin: http://127.0.0.1"});
  EXPECT_FALSE(same.Header("Access-Control-Allow-Origin").has_value());
}

TEST_F(FolderModeTest, ListsTheFolder) {
  Answer r = Get("/api/v1/getVideosList");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  // The order follows the paths: capture.ts, sub/clip.webm, then the accented name, whose first
  // UTF-8 byte C3 lies above ASCII. The URLs are relative and percent-encoded, while titles are
  // bare file names. The notes, the snapshot without an extension and the neighbouring secret must
  // not appear.
  EXPECT_EQ(r.body, R"([{"title":"capture.ts","url":"stream/capture.ts"},)"
                    R"({"title":"clip.webm","url":"stream/sub/clip.webm"},)"
                    R"({"title":"Été film.mp4","url":"stream/%C3%89t%C3%A9%20film.mp4"}])");
}

TEST_F(FolderModeTest, StreamsWholeFilesWithTheirTypes) {
  Answer r = Get("/stream/%C3%89t%C3%A9%20film.mp4");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kFilm);
  EXPECT_EQ(r.Header("Content-Type"), "video/mp4");
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(kFilm.size()));
  EXPECT_EQ(r.Header("Accept-Ranges"), "bytes");
  struct stat st {};
  stat((tree_ / "videos/Été film.mp4").c_str(), &st);
  // Compared with the file's time on disk, which an HTTP date carries in whole seconds.
  EXPECT_EQ(r.Header("Last-Modified"), httpx::FormatHTTPTime(st.st_mtime));

  // In this folder ".ts" means an MPEG transport stream, not a TypeScript source.
  EXPECT_EQ(Get("/stream/capture.ts").Header("Content-Type"), "video/mp2t");
  EXPECT_EQ(Get("/stream/snapshot").Header("Content-Type"), "image/png");  // sniffed
  EXPECT_EQ(Get("/stream/sub/notes.txt").Header("Content-Type"), "text/plain; charset=utf-8");
  // Routes are GET only: a HEAD request is not a stream request.
  EXPECT_EQ(Send(server_->addr(), "HEAD", "/stream/capture.ts").status, 404);
}

TEST_F(FolderModeTest, AnswersByteRanges) {
  const std::string url = "/stream/%C3%89t%C3%A9%20film.mp4";
  const std::string size = std::to_string(kFilm.size());
  // Both ends of a range are inclusive, so 0-99 is 100 bytes. "-10" asks for the last ten, from
  // 10000 - 10 = 9990. "10000-" starts one past the last byte and gets 416 with the size, so the
  // client can correct itself; a range that cannot be parsed gets 416 without Content-Range.
  struct Case {
    std::string range;
    int status;
    std::string content_range;  // empty: no such header expected
    std::string body;
  } cases[] = {
      {"bytes=0-99", 206, "bytes 0-99/" + size, kFilm.substr(0, 100)},
      {"bytes=-10", 206, "bytes 9990-9999/" + size, kFilm.substr(9990)},
      {"bytes=9000-", 206, "bytes 9000-9999/" + size, kFilm.substr(9000)},
      {"bytes=10000-", 416, "bytes */" + size, "invalid range: failed to overlap\n"},
      {"bytes=oops", 416, "", "invalid range\n"},
  };
  for (const Case& c : cases) {
    Answer r = Get(url, {"Range: " + c.range});
    EXPECT_EQ(r.status, c.status) << c.range;
    // An absent header is read as empty text, which is what the malformed case expects.
    EXPECT_EQ(r.Header("Content-Range").value_or(""), c.content_range) << c.range;
    EXPECT_EQ(r.body, c.body) << c.range;
  }

  Answer multi = Get(url, {"Range: bytes=0-4,100-109"});
  EXPECT_EQ(multi.status, 206);
  std::string boundary;
  // The boundary is not known beforehand, so it is captured here and used below to build the exact
  // body expected.
  ASSERT_TRUE(RE2::FullMatch(multi.Header("Content-Type").value_or(""), "multipart/byteranges; boundary=([0-9a-f]+)",
                             &boundary));
  // Each part repeats the boundary, its own range and the file's type, then an empty line and the
  // bytes: 5 for 0-4 and 10 for 100-109. The final boundary ends in two more dashes.
  EXPECT_EQ(multi.body, "--" + boundary + "\r\nContent-Range: bytes 0-4/" + size +
                            "\r\nContent-Type: video/mp4\r\n\r\n" + kFilm.substr(0, 5) + "\r\n--" + boundary +
                            "\r\nContent-Range: bytes 100-109/" + size + "\r\nContent-Type: video/mp4\r\n\r\n" +
                            kFilm.substr(100, 10) + "\r\n--" + boundary + "--\r\n");
  // The length covers the part headers and boundaries too, not just the 15 bytes of film.
  EXPECT_EQ(multi.Header("Content-Length"), std::to_string(multi.body.size()));
}

TEST_F(FolderModeTest, HundredsOfOverlappingRangesGetTheFileOnce) {
  // Builds 401 ranges that each cover the whole file. Answering them one by one would send over
  // 4,010,000 bytes for a file of 10000; the server must ignore the header and send the file once
  // with 200.
  std::string range = "Range: bytes=0-9999";
  for (int i = 0; i < 400; ++i) range += ",0-9999";
  Answer r = Get("/stream/%C3%89t%C3%A9%20film.mp4", {range});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(kFilm.size()));
  EXPECT_EQ(r.body, kFilm);
}

TEST_F(FolderModeTest, HonoursConditionalRequests) {
  const std::string url = "/stream/%C3%89t%C3%A9%20film.mp4";
  std::string modified = Get(url).Header("Last-Modified").value_or("");
  ASSERT_FALSE(modified.empty());
  // The fixture has just written the file, so any date in 2000 is before its last change.
  std::string older = "Sat, 01 Jan 2000 00:00:00 GMT";

  // The server's own Last-Modified sent back means nothing has changed: 304 and no body. The older
  // date asks for the file if it changed since 2000, which it has, so 200 follows.
  Answer not_modified = Get(url, {"If-Modified-Since: " + modified});
  EXPECT_EQ(not_modified.status, 304);
  EXPECT_EQ(not_modified.body, "");
  EXPECT_EQ(Get(url, {"If-Modified-Since: " + older}).status, 200);
  // The opposite condition: the file must be unchanged since 2000, and as it is newer the request
  // fails with 412.
  EXPECT_EQ(Get(url, {"If-Unmodified-Since: " + older}).status, 412);
  // If-Range lets a client resume a download. A matching date yields the requested part; an
  // outdated one makes the server drop the range and send the whole file, so that pieces of two
  // versions are never joined.
  EXPECT_EQ(Get(url, {"Range: bytes=0-9", "If-Range: " + modified}).status, 206);
  Answer stale = Get(url, {"Range: bytes=0-9", "If-Range: " + older});
  EXPECT_EQ(stale.status, 200);
  EXPECT_EQ(stale.body, kFilm);
}

TEST_F(FolderModeTest, DirectoriesRedirectAndList) {
  Answer redirect = Get("/stream/sub?x=1");
  EXPECT_EQ(redirect.status, 301);
  // The location is relative and keeps the query: against /stream/sub it resolves to
  // /stream/sub/?x=1. The final slash matters, because the listing's links, such as "clip.webm",
  // resolve against it.
  EXPECT_EQ(redirect.Header("Location"), "sub/?x=1");
  Answer listing = Get("/stream/sub/");
  EXPECT_EQ(listing.status, 200);
  EXPECT_EQ(listing.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(listing.body.find("<a href=\"clip.webm\">clip.webm</a>"), std::string::npos) << listing.body;

  // This plain text 404 comes from the stream handler. Without a video service the same kind of
  // path gets the JSON 404 of NoRoute instead.
  Answer missing = Get("/stream/none.mp4");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  EXPECT_EQ(missing.Header("Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(FolderModeTest, RefusesPathsOutsideTheFolder) {
  const std::string invalid = "{\"error\":\"Invalid file path\"}";
  // Paths that climb get 400 whether the dots and slashes are literal or encoded, even where they
  // first enter "sub". After one decoding, "%252e%252e" is the literal name "%2e%2e" and "%2500"
  // the literal "%00", so these are only missing files; "%00" becomes a real zero byte and is
  // refused.
  struct Case {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"/stream/../videos-secret/secret.mp4", 400, invalid},
      {"/stream/sub/../../videos-secret/secret.mp4", 400, invalid},
      {"/stream/%2e%2e/videos-secret/secret.mp4", 400, invalid},
      {"/stream/..%2fvideos-secret%2fsecret.mp4", 400, invalid},
      // The path is decoded once: "%2e%2e" is a name, not a way up.
      {"/stream/%252e%252e/videos-secret/secret.mp4", 404, "404 page not found\n"},
      {"/stream/sub/%252E%252E/%252e%252e/videos-secret/secret.mp4", 404, "404 page not found\n"},
      {"/stream/%25zz", 404, "404 page not found\n"},
      {"/stream/secret.mp4%2500.txt", 404, "404 page not found\n"},
      {"/stream/secret.mp4%00.txt", 400, invalid},
      // Absolute paths stay below the folder.
      {"/stream//etc/passwd", 404, "404 page not found\n"},
      {"/stream/%2Fetc%2Fpasswd", 404, "404 page not found\n"},
  };
  for (const Case& c : cases) {
    Answer r = Get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    // "secret" is both the file's content and part of the requested names, so this also catches an
    // answer that repeats the path.
    EXPECT_EQ(r.body.find("secret"), std::string::npos) << c.target;
  }
}

// Names that percent-encoding must carry through the list and back: each
// listed URL streams its own file, in folder and in database mode.
TEST(Router, EveryListedNameStreamsInBothModes) {
  // Each name breaks a different shortcut: "50%" has a percent sign with no digits after it, "%25"
  // turns into "%" if decoded twice, "#" and "?" would end the path if left unencoded, and "+"
  // becomes a space under form decoding.
  const std::vector<std::string> names = {"50%.mp4",      "%25.mp4",   "%2e%2e.mp4",
                                          "a#b.mp4",      "what?.mp4", "two  words.mp4",
                                          "Été 映画.mp4", "a..b.mp4",  "semi;colon+plus&.mp4"};
  quillon::testing::TempDir tmp;
  const fs::path tree(tmp.path());
  {
    // The database object goes out of scope at the end of this block, before either server below
    // opens the same path.
    auto db = repository::NewDB((tree / "db").string());
    ASSERT_TRUE(db.has_value()) << db.error().Message();
    for (const std::string& name : names) {
      // The content repeats the name, so a URL that leads to the wrong file shows up in the body.
      WriteFile(tree / "videos" / name, "bytes of " + name);
      model::DownloadTask task;
      task.Name = name;
      task.Type = "aria2";
      // The position of name in the vector, 0 to 8, gives each task its own URL. This works
      // because the loop takes each name by reference.
      task.URL = "https://example.test/" + std::to_string(&name - names.data());
      task.Status = "success";
      task.FilePath = (tree / "videos" / name).string();
      ASSERT_TRUE(repository::DownloadTaskRepository(db->get()).Create(task).has_value());
    }
  }
  const std::string videos = (tree / "videos").string();
  // An empty DBPath selects folder mode and a set one database mode; both must list and stream the
  // same files.
  for (const Config& cfg : {Config{videos, "", ""}, Config{videos, (tree / "db").string(), ""}}) {
    SCOPED_TRACE(cfg.DBPath.empty() ? "folder mode" : "database mode");
    PlayerServer server(cfg);
    auto list = nlohmann::json::parse(Send(server.addr(), "GET", "/api/v1/getVideosList").body);
    std::set<std::string> titles;
    for (const auto& v : list) {
      const std::string title = v["title"], url = v["url"];
      titles.insert(title);
      Answer r = Send(server.addr(), "GET", "/" + url);
      EXPECT_EQ(r.status, 200) << title << " at " << url;
      EXPECT_EQ(r.body, "bytes of " + title) << title << " at " << url;
    }
    // Without this comparison an empty or partial list would pass, since the loop above checks
    // only what was listed.
    EXPECT_EQ(titles, std::set<std::string>(names.begin(), names.end()));
  }
}

// Links are followed only while they stay inside the video folder.
TEST(Router, LinksLeadingOutOfTheFolderAreNeitherListedNorServed) {
  quillon::testing::TempDir tmp;
  const fs::path tree(tmp.path());
  WriteFile(tree / "videos/sub/clip.mp4", "clip");
  WriteFile(tree / "outside/secret.mp4", "secret");
  WriteFile(tree / "outside/index.html", "secret index");
  // A relative link target is resolved from the folder holding the link, so "sub/clip.mp4" stays
  // inside the video folder, while "../../outside" from within "sub" leaves it.
  fs::create_symlink("sub/clip.mp4", tree / "videos/inside-link.mp4");
  fs::create_symlink("../../outside/secret.mp4", tree / "videos/sub/away.mp4");
  fs::create_symlink(tree / "outside/secret.mp4", tree / "videos/absolute-away.mp4");
  fs::create_symlink("sub", tree / "videos/indir");
  fs::create_symlink("../outside", tree / "videos/outdir");
  fs::create_symlink("../outside/index.html", tree / "videos/sub/index.html");
  // These two links point at each other and "self" points at itself, so none of them ever resolves
  // to a file. The requests must end in 404 instead of going round.
  fs::create_symlink("loop-b.mp4", tree / "videos/loop-a.mp4");
  fs::create_symlink("loop-a.mp4", tree / "videos/loop-b.mp4");
  fs::create_symlink("self", tree / "videos/self");

  PlayerServer server(Config{(tree / "videos").string(), "", ""});
  // The link to a file inside the folder is listed under its own name. The clip is not listed a
  // second time through "indir", although a direct request through that link is served below.
  EXPECT_EQ(Send(server.addr(), "GET", "/api/v1/getVideosList").body,
            R"([{"title":"inside-link.mp4","url":"stream/inside-link.mp4"},)"
            R"({"title":"clip.mp4","url":"stream/sub/clip.mp4"}])");
  struct Case {
    std::string target;
    int status;
    std::string body;  // empty: not checked
  } cases[] = {
      {"/stream/inside-link.mp4", 200, "clip"},
      {"/stream/indir/clip.mp4", 200, "clip"},
      {"/stream/sub/away.mp4", 404, "404 page not found\n"},
      {"/stream/absolute-away.mp4", 404, "404 page not found\n"},
      {"/stream/outdir/secret.mp4", 404, "404 page not found\n"},
      {"/stream/outdir/", 404, "404 page not found\n"},
      {"/stream/outdir/index.html", 404, "404 page not found\n"},
      {"/stream/loop-a.mp4", 404, "404 page not found\n"},
      {"/stream/self/x.mp4", 404, "404 page not found\n"},
      // A listing shows only what the folder may serve; a linked index page
      // from outside is neither served nor listed.
      {"/stream/sub/", 200, ""},
      {"/stream/indir/", 200, ""},
  };
  for (const Case& c : cases) {
    Answer r = Send(server.addr(), "GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.target;
    }
    EXPECT_EQ(r.body.find("secret"), std::string::npos) << c.target << ": " << r.body;
    // The names of the refused links must be missing as well, not only the content behind them;
    // this matters for the two folder listings.
    EXPECT_EQ(r.body.find("away"), std::string::npos) << c.target << ": " << r.body;
    EXPECT_EQ(r.body.find("index.html"), std::string::npos) << c.target << ": " << r.body;
  }
  // Shows that the listing still has its real entry, since an empty page would pass the checks
  // above.
  EXPECT_NE(Send(server.addr(), "GET", "/stream/sub/").body.find("<a href=\"clip.mp4\">"), std::string::npos);
}

// The page's details: the task's name in database mode, size, date and a
// thumbnail made by ffmpeg into the cache folder, with the duration beside it.
TEST(Router, DetailsCarryNameSizeDateAndAThumbnail) {
  quillon::testing::TempDir tmp;
  const fs::path tree(tmp.path());
  fs::create_directories(tree / "videos");
  // Makes a real clip of 2 seconds, 20 frames at 10 per second, because the thumbnail and the
  // duration need a file that ffmpeg can read. The test stops here when ffmpeg cannot be run.
  auto made =
      procx::RunCommand(std::chrono::seconds(60), "ffmpeg",
                        {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10",
                         "-t", "2", "-pix_fmt", "yuv420p", (tree / "videos/clip 1%.mp4").string()});
  ASSERT_TRUE(made.ok()) << made.output;
  WriteFile(tree / "outside/secret.mp4", "secret");
  // A link out of the folder. It must neither add a second entry to the details nor yield a
  // thumbnail.
  fs::create_symlink("../outside/secret.mp4", tree / "videos/away.mp4");
  {
    auto db = repository::NewDB((tree / "db").string());
    ASSERT_TRUE(db.has_value()) << db.error().Message();
    model::DownloadTask task;
    task.Name = "My holiday";
    task.Type = "aria2";
    task.URL = "https://example.test/clip";
    task.Status = "success";
    task.FilePath = (tree / "videos/clip 1%.mp4").string();
    ASSERT_TRUE(repository::DownloadTaskRepository(db->get()).Create(task).has_value());
  }
  const std::string videos = (tree / "videos").string(), cache = (tree / "cache").string();
  const auto size = fs::file_size(tree / "videos/clip 1%.mp4");
  // The same clip is shown under its file name in folder mode and under the task's name in
  // database mode; title and URL stay those of the file in both.
  struct Case {
    Config cfg;
    std::string name;
  } cases[] = {
      {Config{videos, "", "", cache}, "clip 1%.mp4"},
      {Config{videos, (tree / "db").string(), "", cache}, "My holiday"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlayerServer server(c.cfg);
    auto list = nlohmann::json::parse(Send(server.addr(), "GET", "/api/v1/getVideoDetails").body);
    ASSERT_EQ(list.size(), 1u) << list.dump();
    EXPECT_EQ(list[0]["title"], "clip 1%.mp4");
    EXPECT_EQ(list[0]["url"], "stream/clip%201%25.mp4");
    EXPECT_EQ(list[0]["name"], c.name);
    EXPECT_EQ(list[0]["size"], size);
    // The time is in milliseconds: a present-day value in seconds, about 1.7 billion, would fall
    // far short of this bound.
    EXPECT_GT(list[0]["modified"].get<int64_t>(), 1600000000000);
    const std::string thumb = list[0]["thumb"];
    ASSERT_TRUE(thumb.starts_with("thumb/clip%201%25.mp4?v=")) << thumb;
    Answer r = Send(server.addr(), "GET", "/" + thumb);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "image/jpeg");
    // A JPEG file begins with the bytes FF D8 FF.
    EXPECT_EQ(r.body.substr(0, 3), "\xFF\xD8\xFF");
    // A missing header is read as -1, which is outside the 0.2 second tolerance around 2 and
    // fails.
    EXPECT_NEAR(std::stod(r.Header("X-Video-Duration").value_or("-1")), 2, 0.2);
    EXPECT_EQ(Send(server.addr(), "GET", "/thumb/away.mp4").status, 404);
    EXPECT_EQ(Send(server.addr(), "GET", "/thumb/none.mp4").status, 404);
  }
  // Nothing is written into the video folder.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(tree / "videos")) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"away.mp4", "clip 1%.mp4"}));
  // Without a cache folder no thumbnails are offered.
  PlayerServer plain(Config{videos, "", ""});
  auto list = nlohmann::json::parse(Send(plain.addr(), "GET", "/api/v1/getVideoDetails").body);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_FALSE(list[0].contains("thumb"));
  // With ThumbnailDir empty the thumbnail route is not registered, and since "/thumb/" is excluded
  // from the interface the answer is 404 and not the shell.
  EXPECT_EQ(Send(plain.addr(), "GET", "/thumb/clip%201%25.mp4").status, 404);
}

TEST(Router, StreamingAGigabyteKeepsMemoryFlat) {
  quillon::testing::TempDir tmp;
  const fs::path tree(tmp.path());
  fs::create_directories(tree / "videos");
  { std::ofstream(tree / "videos" / "big.mp4"); }
  // 1 GiB, or 1073741824 bytes.
  const long long kSize = 1LL << 30;
  fs::resize_file(tree / "videos" / "big.mp4", kSize);  // sparse: no disk space needed
  PlayerServer server(Config{(tree / "videos").string(), "", ""});

  // Reads the highest resident memory this process has reached, in KiB, by going through the
  // status file word by word up to "VmHWM:". The test server runs in this same process, so its use
  // is included.
  auto peak_kib = [] {
    std::ifstream in("/proc/self/status");
    std::string key;
    long v = 0;
    while (in >> key) {
      if (key == "VmHWM:") in >> v;
    }
    return v;
  };
  // The first download lets buffers and other one-time allocations happen, so that they are not
  // counted as growth.
  ASSERT_EQ(testsupport::SendCounting(server.addr(), "/stream/big.mp4").status, 200);  // warm-up
  long before = peak_kib();
  testsupport::CountedAnswer r = testsupport::SendCounting(server.addr(), "/stream/big.mp4");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body_bytes, kSize);
  // The peak does not fall when memory is released, so the difference is what the second download
  // needed beyond the first. The limit of 64 MiB is a sixteenth of the file.
  EXPECT_LT(peak_kib() - before, 64 * 1024) << "peak memory grew while streaming 1 GiB";
}

TEST(Router, DatabaseModeFallsBackToTheFolder) {
  quillon::testing::TempDir tmp;
  const fs::path tree(tmp.path());
  WriteFile(tree / "videos/a.mp4", "a");
  WriteFile(tree / "videos/b.mp4", "b");
  {
    auto db = repository::NewDB((tree / "db").string());
    ASSERT_TRUE(db.has_value()) << db.error().Message();
    // This task has no FilePath, yet b.mp4 must be found for it. No task exists for a.mp4, so its
    // absence from the list proves that the database was used.
    model::DownloadTask task;
    task.Name = "b";
    task.Type = "aria2";
    task.URL = "https://example.test/b";
    task.Status = "success";
    ASSERT_TRUE(repository::DownloadTaskRepository(db->get()).Create(task).has_value());
  }
  std::string videos = (tree / "videos").string();
  {
    PlayerServer server(Config{videos, (tree / "db").string(), ""});
    EXPECT_EQ(Send(server.addr(), "GET", "/api/v1/getVideosList").body, R"([{"title":"b.mp4","url":"stream/b.mp4"}])");
    EXPECT_EQ(Send(server.addr(), "GET", "/stream/b.mp4").body, "b");
  }
  {
    // The database's parent folder does not exist, so opening it fails and ChooseService turns to
    // the folder. Both files are then listed, with or without a task.
    PlayerServer server(Config{videos, (tree / "missing" / "x.db").string(), ""});
    EXPECT_EQ(Send(server.addr(), "GET", "/api/v1/getVideosList").body,
              R"([{"title":"a.mp4","url":"stream/a.mp4"},{"title":"b.mp4","url":"stream/b.mp4"}])");
  }
  {
    // The database alone is not a video source.
    PlayerServer server(Config{"", (tree / "db").string(), ""});
    EXPECT_EQ(Send(server.addr(), "GET", "/api/v1/getVideosList").body, "[]");
    // No video folder means no stream route, so the request ends at NoRoute.
    EXPECT_EQ(Send(server.addr(), "GET", "/stream/b.mp4").status, 404);
  }
}

TEST(Router, TheRootFolderServesWhatLiesBelowIt) {
  quillon::testing::TempDir tmp;
  const fs::path tree(tmp.path());
  std::string file = WriteFile(tree / "clip.mp4", "clip").string();
  // The root already ends in a slash, unlike other folders. A check that added another slash
  // before comparing paths would look for "//" and refuse every file.
  PlayerServer server(Config{"/", "", ""});
  Answer r = Send(server.addr(), "GET", "/stream" + file);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "clip");
}

TEST(Router, ListingFailuresAnswer500WithoutTheCause) {
  quillon::testing::TempDir tmp;
  const fs::path tree(tmp.path());
  WriteFile(tree / "videos/a.mp4", "a");
  PlayerServer server(Config{(tree / "videos").string(), "", ""});
  // Removed only after the server is up, so the service is created normally and the failure comes
  // while the request lists the folder. The answer must hold the fixed message and nothing about
  // the path or the system error.
  fs::remove_all(tree / "videos");
  Answer r = Send(server.addr(), "GET", "/api/v1/getVideosList");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"error\":\"Failed to retrieve video files\"}");
}

}  // namespace
}  // namespace quillon::player::http

namespace quillon::player::http {
namespace {

// Every listener checks Host: an IP address, localhost, the machine's own
// names and listed names pass; any other name is a rebound DNS name.
TEST(Router, HostRuleOnEveryListener) {
  char machine[256] = {};
  // One byte less than the buffer is offered, so the name stays terminated even if it fills the
  // space.
  ASSERT_EQ(::gethostname(machine, sizeof machine - 1), 0);
  const std::string me = machine;
  struct Case {
    std::string listen, host;
    std::vector<std::string> allowed;
    int status;
  } cases[] = {
      {"127.0.0.1:8000", "rebound.example:8000", {}, 403},
      {"[::1]:8000", "rebound.example", {}, 403},
      {"0.0.0.0:8000", "rebound.example:8000", {}, 403},
      {"0.0.0.0:8000", "rebound.example", {"player.lan"}, 403},
      {"localhost:8000", "localhost:8000", {}, 200},
      {"127.0.0.1:8000", "127.0.0.1:8000", {}, 200},
      {"0.0.0.0:8000", "192.168.1.9:8000", {}, 200},
      {"0.0.0.0:8000", "[fe80::1]:8000", {}, 200},
      {"0.0.0.0:8000", me + ":8000", {}, 200},
      {"0.0.0.0:8000", me + ".local:8000", {}, 200},
      {"0.0.0.0:8000", "Player.LAN:8000", {"player.lan"}, 200},
      {"192.168.1.9:8000", "192.168.1.9", {}, 200},
  };
  for (const Case& c : cases) {
    Config cfg{"", "", c.listen};
    cfg.AllowedHosts = c.allowed;
    PlayerServer server(cfg);
    // The request is written by hand so that Host can differ from the address actually connected
    // to.
    httpx::testing::RawResponse r =
        httpx::testing::Exchange(server.addr(), "GET /healthy HTTP/1.1\r\nHost: " + c.host + "\r\n\r\n");
    EXPECT_EQ(r.status, c.status) << c.listen << " " << c.host;
  }
}

}  // namespace
}  // namespace quillon::player::http
