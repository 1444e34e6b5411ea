/*
 * Checks static file serving end to end: the fixture builds a fresh tree under /tmp, serves it on
 * a loopback port and compares what a raw socket client reads back. The route handler joins the
 * tree's root with the filepath parameter and calls ServeFile, so a test may add files while the
 * server runs. The unreadable-file test calls ServeFile directly in a forked child instead. The
 * tests at the end need no tree: they cover WriteFile with both ways of framing a body, and the
 * HTTP date functions.
 */
#include "common/httpx/static.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/httpx/test_support.h"

namespace quillon::httpx {
namespace {

using testing::Exchange;
using testing::RawClient;
using testing::TestServer;
namespace fs = std::filesystem;

// gtest builds a new fixture object for each test, so files added or locked by one test do not
// reach the next.
class StaticFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/quillon-static-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    std::ofstream(root_ + "/hello.txt") << "Hello, static world";
    // With no extension in the name, only these leading bytes can tell the type; WholeFileAndHead
    // expects image/png from them.
    std::ofstream(root_ + "/noext") << std::string("\x89PNG\x0D\x0A\x1A\x0A", 8) << "pixels";
    fs::create_directory(root_ + "/sub");
    // The space, "<", "&" and ">" make the listing escape the name in two ways: percent-encoding
    // in the link, HTML entities in the text.
    std::ofstream(root_ + "/sub/b <&>.mp4") << "video";
    std::ofstream(root_ + "/sub/a.txt") << "a";
    fs::create_directory(root_ + "/sub/inner");
    fs::create_directory(root_ + "/site");
    std::ofstream(root_ + "/site/index.html") << "<html>index</html>";
    auto r = std::make_shared<Router>();
    // root is captured by value, so the handler does not reach into the fixture. No separator is
    // added between the two strings: the filepath value has to bring its own leading "/".
    auto serve = [root = root_](Request& req, ResponseWriter& w) {
      ServeFile(req, w, root + std::string(req.Param("filepath")));
    };
    r->GET("/files/*filepath", serve);
    r->HEAD("/files/*filepath", serve);
    server_ = std::make_unique<TestServer>(r);
  }
  void TearDown() override {
    // The server stops before its files go, so the tree is not deleted while it is still being
    // served.
    server_.reset();
    fs::remove_all(root_);
  }
  // Opens a new connection per call. headers must be whole lines, each ending in CRLF, because the
  // blank line that ends the head is appended right after them. Read has to be told about HEAD:
  // such an answer declares a Content-Length but sends no body, and Read would wait for those
  // bytes until its timeout.
  testing::RawResponse Get(const std::string& path, const std::string& headers = "", const char* method = "GET") {
    RawClient c(server_->addr());
    c.Send(std::string(method) + " " + path + " HTTP/1.1\r\nHost: h\r\n" + headers + "\r\n");
    return c.Read(std::chrono::seconds(20), std::string(method) == "HEAD");
  }

  std::string root_;
  std::unique_ptr<TestServer> server_;
};

TEST_F(StaticFiles, WholeFileAndHead) {
  auto r = Get("/files/hello.txt");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "Hello, static world");
  EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_EQ(r.headers["accept-ranges"], "bytes");
  EXPECT_FALSE(r.headers["last-modified"].empty());
  auto head = Get("/files/hello.txt", "", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers["content-length"], "19");
  // Without a known extension the first bytes decide.
  EXPECT_EQ(Get("/files/noext").headers["content-type"], "image/png");
}

TEST_F(StaticFiles, Ranges) {
  struct Case {
    const char* range;
    int status;
    const char* body;
    const char* content_range;
  } cases[] = {
      {"bytes=0-4", 206, "Hello", "bytes 0-4/19"},
      {"bytes=-5", 206, "world", "bytes 14-18/19"},
      {"bytes=14-", 206, "world", "bytes 14-18/19"},
      {"bytes=7-1000", 206, "static world", "bytes 7-18/19"},
      {"bytes=100-200", 416, "invalid range: failed to overlap\n", "bytes */19"},
      {"bytes=5-2", 416, "invalid range\n", ""},
      {"pages=1-2", 416, "invalid range\n", ""},
  };
  for (const auto& c : cases) {
    auto r = Get("/files/hello.txt", std::string("Range: ") + c.range + "\r\n");
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_EQ(r.body, c.body) << c.range;
    EXPECT_EQ(r.headers["content-range"], c.content_range) << c.range;
  }

  auto multi = Get("/files/hello.txt", "Range: bytes=0-4,14-18\r\n");
  EXPECT_EQ(multi.status, 206);
  std::string ctype = multi.headers["content-type"];
  ASSERT_TRUE(ctype.starts_with("multipart/byteranges; boundary=")) << ctype;
  // The boundary is read from the answer itself, since the test cannot know it beforehand. The
  // first delimiter has no CRLF before it, the later ones do, and the closing one adds "--".
  std::string boundary = ctype.substr(ctype.find('=') + 1);
  EXPECT_EQ(multi.body, "--" + boundary +
                            "\r\nContent-Range: bytes 0-4/19\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nHello"
                            "\r\n--" +
                            boundary +
                            "\r\nContent-Range: bytes 14-18/19\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nworld"
                            "\r\n--" +
                            boundary + "--\r\n");
}

TEST_F(StaticFiles, ConditionalRequests) {
  // Using the server's own date spares the test from knowing the file's modification time, and
  // checks that an equal date counts as not modified.
  std::string modified = Get("/files/hello.txt").headers["last-modified"];
  auto not_modified = Get("/files/hello.txt", "If-Modified-Since: " + modified + "\r\n");
  EXPECT_EQ(not_modified.status, 304);
  EXPECT_EQ(not_modified.body, "");
  EXPECT_EQ(Get("/files/hello.txt", "If-Modified-Since: Mon, 01 Jan 2001 00:00:00 GMT\r\n").status, 200);
  EXPECT_EQ(Get("/files/hello.txt", "If-Unmodified-Since: Mon, 01 Jan 2001 00:00:00 GMT\r\n").status, 412);
  // A stale If-Range gets the whole file, a current one the range.
  EXPECT_EQ(Get("/files/hello.txt", "Range: bytes=0-4\r\nIf-Range: Mon, 01 Jan 2001 00:00:00 GMT\r\n").status, 200);
  EXPECT_EQ(Get("/files/hello.txt", "Range: bytes=0-4\r\nIf-Range: " + modified + "\r\n").status, 206);
}

TEST_F(StaticFiles, DirectoriesAndErrors) {
  auto redirect = Get("/files/sub?x=1");
  EXPECT_EQ(redirect.status, 301);
  // The location is relative: resolved against /files/sub it gives /files/sub/?x=1, so the query
  // survives the redirect.
  EXPECT_EQ(redirect.headers["location"], "sub/?x=1");
  auto list = Get("/files/sub/");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.headers["content-type"], "text/html; charset=utf-8");
  // Entries are expected in name order although "b <&>.mp4" was created before a.txt, and a
  // directory carries a trailing "/" in both link and text.
  EXPECT_EQ(list.body,
            "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
            "<a href=\"a.txt\">a.txt</a>\n<a href=\"b%20%3C&%3E.mp4\">b &lt;&amp;&gt;.mp4</a>\n"
            "<a href=\"inner/\">inner/</a>\n</pre>\n");
  EXPECT_EQ(Get("/files/site/").body, "<html>index</html>");
  // "./" resolved against /files/site/index.html is /files/site/, the one address under which the
  // index is answered.
  EXPECT_EQ(Get("/files/site/index.html").headers["location"], "./");
  EXPECT_EQ(Get("/files/hello.txt/").status, 404);  // a file is no directory

  auto missing = Get("/files/nothing.mp4");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  auto dots = Get("/files/sub/../hello.txt");
  EXPECT_EQ(dots.status, 400);
  EXPECT_EQ(dots.body, "invalid URL path\n");
  if (::geteuid() != 0) {  // root reads any file
    ::chmod((root_ + "/hello.txt").c_str(), 0);
    EXPECT_EQ(Get("/files/hello.txt").status, 403);
  }
}

// Range sets whose parts would repeat the file get the whole file once.
TEST_F(StaticFiles, RangeSetsThatWouldRepeatTheFileGetItWhole) {
  std::string big(1000, 'x');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  std::ofstream(root_ + "/big.bin") << big;
  auto repeat = [](const std::string& piece, int n) {
    std::string h = "bytes=" + piece;
    for (int i = 1; i < n; ++i) h += "," + piece;
    return h;
  };
  // One-byte ranges at 0, 5, 10 and so on up to 500: 101 in all, with four bytes between
  // neighbours. Cutting at the last comma below leaves 100, so the two cases sit on either side of
  // the limit.
  std::string disjoint = "bytes=0-0";
  for (int i = 1; i <= 100; ++i) disjoint += "," + std::to_string(i * 5) + "-" + std::to_string(i * 5);
  // Three overlapping ranges fall back to the whole file while two are still answered as asked.
  // "bytes=0-,500-" has only two, but asks for 1000 + 500 bytes of a 1000-byte file, so its total
  // size rules it out.
  struct Case {
    std::string name, range;
    int status;
  } cases[] = {
      {"hundreds of overlapping ranges", repeat("0-99", 300), 200},
      {"three overlapping ranges", "bytes=0-9,5-14,8-20", 200},
      {"more bytes than the file", "bytes=0-,500-", 200},
      {"101 disjoint ranges", disjoint, 200},
      {"two overlapping ranges", "bytes=0-9,5-14", 206},
      {"a hundred disjoint ranges", disjoint.substr(0, disjoint.rfind(',')), 206},
  };
  for (const Case& c : cases) {
    auto r = Get("/files/big.bin", "Range: " + c.range + "\r\n");
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.status == 200) {
      EXPECT_EQ(r.body, big) << c.name;
    }
  }
}

TEST_F(StaticFiles, RangesOfNoBytesDoNotOverlap) {
  std::ofstream(root_ + "/empty.bin");
  // A suffix of zero bytes selects nothing, and an empty file has no byte for "-5" or "0-" to
  // select. Each must be a 416 that names the size, not a 206 with an empty body.
  struct Case {
    const char* path;
    const char* range;
    const char* content_range;
  } cases[] = {
      {"/files/hello.txt", "bytes=-0", "bytes */19"},
      {"/files/empty.bin", "bytes=-5", "bytes */0"},
      {"/files/empty.bin", "bytes=0-", "bytes */0"},
  };
  for (const Case& c : cases) {
    auto r = Get(c.path, std::string("Range: ") + c.range + "\r\n");
    EXPECT_EQ(r.status, 416) << c.path << " " << c.range;
    EXPECT_EQ(r.headers["content-range"], c.content_range) << c.path << " " << c.range;
  }
}

// An unreadable file is 403. Root reads every file, so then the check runs
// in a child process that gave root up.
// The head of a file answer is held back to leave with the file's bytes;
// every answer must still arrive whole, one after another on a kept-alive
// connection, including those with no file bytes at all.
TEST_F(StaticFiles, FileAnswersArriveWholeOnAKeptAliveConnection) {
  std::ofstream(root_ + "/empty.bin");
  // Empty answers stand first and again right after the multipart one, where a head held back too
  // long or a miscounted body would upset the next answer.
  struct Case {
    const char* path;
    const char* range;
    int status;
    const char* body;  // null: only checked for a multipart type
  } cases[] = {
      {"/files/empty.bin", "", 200, ""},
      {"/files/hello.txt", "bytes=0-0", 206, "H"},
      {"/files/hello.txt", "", 200, "Hello, static world"},
      {"/files/hello.txt", "bytes=0-1,7-12", 206, nullptr},
      {"/files/empty.bin", "", 200, ""},
      {"/files/hello.txt", "bytes=-5", 206, "world"},
  };
  // One client serves all cases on purpose: bytes beyond an answer stay in its buffer and would be
  // parsed as the head of the next.
  RawClient c(server_->addr());
  for (const Case& tc : cases) {
    std::string range = *tc.range ? std::string("Range: ") + tc.range + "\r\n" : "";
    ASSERT_TRUE(c.Send(std::string("GET ") + tc.path + " HTTP/1.1\r\nHost: h\r\n" + range + "\r\n"));
    auto r = c.Read(std::chrono::seconds(10));
    ASSERT_TRUE(r.ok) << tc.path << " " << tc.range;
    EXPECT_EQ(r.status, tc.status) << tc.path << " " << tc.range;
    if (tc.body) {
      EXPECT_EQ(r.body, tc.body) << tc.path << " " << tc.range;
    } else {
      EXPECT_TRUE(r.headers["content-type"].starts_with("multipart/byteranges; boundary=")) << tc.range;
      // Bytes 0-1 are "He" and 7-12 are "static". Each stands between the blank line ending its
      // part's headers and the CRLF that opens the next delimiter.
      EXPECT_NE(r.body.find("\r\n\r\nHe\r\n"), std::string::npos) << r.body;
      EXPECT_NE(r.body.find("\r\n\r\nstatic\r\n"), std::string::npos) << r.body;
    }
  }
}

// The child reports status, type and body through a pipe and the parent compares them, because an
// expectation failing in the child would not count in the parent's result.
TEST_F(StaticFiles, UnreadableFileIsForbidden) {
  std::string file = root_ + "/locked.bin";
  std::ofstream(file) << "secret";
  ASSERT_EQ(::chmod(file.c_str(), 0), 0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    // The group is changed first: after setuid the process no longer has the right to do it. If
    // either call fails the child exits with 1, and the parent's status check fails the test.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) _exit(1);
    Request req;
    req.SetMethod("GET");
    (void)req.SetTarget("/files/locked.bin");
    testing::Recorder w;
    ServeFile(req, w, file);
    std::string report = std::to_string(w.status) + " " + std::string(w.headers.Get("Content-Type")) + " " + w.body;
    (void)!::write(fds[1], report.data(), report.size());
    // _exit skips destructors and exit handlers, so the child does not tear down its copy of the
    // fixture, which would delete the parent's files.
    _exit(0);
  }
  ::close(fds[1]);
  std::string report;
  char buf[256];
  // read returns 0 only when no write end is open, which is why the parent closes its own copy
  // before this loop.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(report, "403 text/plain; charset=utf-8 403 Forbidden\n");
}

// A file body with a declared length goes from the file to the socket; one
// without goes out in chunks through the same call.
TEST_F(StaticFiles, ClientLeavingMidFileDoesNotEndTheProgram) {
  // sendfile has no MSG_NOSIGNAL: a peer gone mid-answer raises SIGPIPE,
  // which by default ends the whole process serving it.
  std::ofstream(root_ + "/big.bin") << std::string(32 << 20, 'x');
  for (int i = 0; i < 3; ++i) {
    RawClient c(server_->addr());
    ASSERT_TRUE(c.Send("GET /files/big.bin HTTP/1.1\r\nHost: x\r\n\r\n"));
    char buf[4096];
    // Getting some bytes proves the answer has begun. At most 4096 of the 32 MiB are taken before
    // the client goes out of scope and closes its socket.
    ASSERT_GT(::recv(c.fd(), buf, sizeof buf, 0), 0);
    // Unread bytes make the close a reset.
  }
  // The server runs inside the test process, so a fatal signal would have ended the test before
  // this request.
  auto again = Exchange(server_->addr(), "GET /files/hello.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(again.body, "Hello, static world");
}

TEST(WriteFile, WorksWithAndWithoutADeclaredLength) {
  char tmpl[] = "/tmp/quillon-writefile-XXXXXX";
  int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  std::string data(300 * 1024, 'x');
  // A repeating alphabet makes a wrong offset visible: a body read from offset 5 must begin with
  // "f".
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  auto router = std::make_shared<Router>();
  // The three writes must add up to the declared length: 1 + (size - 12) + 1 = size - 10, which is
  // 307190 for 307200 bytes of data.
  router->GET("/declared", [&](Request&, ResponseWriter& w) {
    w.Header().Set("Content-Length", std::to_string(data.size() - 10));
    (void)w.Write("<");
    (void)w.WriteFile(fd, 1, static_cast<int64_t>(data.size()) - 12);
    (void)w.Write(">");
  });
  router->GET("/chunked", [&](Request&, ResponseWriter& w) { (void)w.WriteFile(fd, 5, 200000); });
  TestServer server(router);
  auto declared = Exchange(server.addr(), "GET /declared HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(declared.body, "<" + data.substr(1, data.size() - 12) + ">");
  auto chunked = Exchange(server.addr(), "GET /chunked HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(chunked.headers["transfer-encoding"], "chunked");
  EXPECT_EQ(chunked.body, data.substr(5, 200000));
  ::close(fd);
  ::unlink(tmpl);
}

// The two-digit year 94 must be read as 1994, and the last form pads the day with a space and
// names no zone, yet has to give the same GMT second.
TEST(HTTPTime, FormatsAndParsesTheThreeForms) {
  EXPECT_EQ(FormatHTTPTime(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  for (const char* text :
       {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"}) {
    auto t = ParseHTTPTime(text);
    ASSERT_TRUE(t) << text;
    EXPECT_EQ(*t, 784111777) << text;
  }
  EXPECT_FALSE(ParseHTTPTime("yesterday"));
}

}  // namespace
}  // namespace quillon::httpx
