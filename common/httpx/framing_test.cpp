// Message framing that two readers could disagree on (request smuggling):
// every transfer coding but a lone "chunked" is refused and the connection
// closed, so no body is ever read as the next request; chunk framing that
// cannot end well is refused at once instead of waited on.
#include <gtest/gtest.h>

#include <atomic>

#include "common/httpx/server.h"
#include "common/httpx/test_support.h"

namespace quillon::httpx {
namespace {

using testing::RawClient;
using testing::TestServer;

struct Counting {
  std::shared_ptr<Router> router = std::make_shared<Router>();
  std::atomic<int> smuggled{0};
  Counting() {
    router->POST("/echo", [](Request& req, ResponseWriter& w) { WriteText(w, 200, std::string(req.Body())); });
    router->GET("/smuggled", [this](Request&, ResponseWriter& w) {
      ++smuggled;
      WriteText(w, 200, "smuggled");
    });
  }
};

TEST(Framing, TransferCodingsOtherThanALoneChunkedAreRefused) {
  const std::string inner = "GET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n";
  struct Case {
    std::string head;  // after the request line and Host
    int status;
  } cases[] = {
      {"Transfer-Encoding: xchunked\r\n", 501},
      {"Transfer-Encoding: gzip\r\n", 501},
      {"Transfer-Encoding: identity\r\n", 501},
      {"Transfer-Encoding: chunked, gzip\r\n", 501},
      {"Transfer-Encoding: gzip, chunked\r\n", 501},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", 400},  // the parser's own refusal
      {"Transfer-Encoding: chunked, chunked\r\n", 400},
      {"Transfer-Encoding: \r\n", 400},
      {"Transfer-Encoding: chunked\r\nContent-Length: 40\r\n", 400},
  };
  Counting app;
  TestServer s(app.router);
  for (const Case& c : cases) {
    RawClient client(s.addr());
    std::string body = std::to_string(inner.size()) + "\r\n" + inner + "\r\n0\r\n\r\n";
    client.Send("POST /echo HTTP/1.1\r\nHost: h\r\n" + c.head + "\r\n" + inner);
    auto resp = client.Read();
    EXPECT_EQ(resp.status, c.status) << c.head;
    EXPECT_EQ(resp.headers["connection"], "close") << c.head;
    EXPECT_TRUE(client.WaitClosed()) << c.head;
  }
  EXPECT_EQ(app.smuggled.load(), 0);

  // HTTP/1.0 knows no transfer codings: a message that names one is faulty.
  RawClient old(s.addr());
  old.Send("POST /echo HTTP/1.0\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + inner);
  EXPECT_EQ(old.Read().status, 400);
  EXPECT_EQ(app.smuggled.load(), 0);

  // A lone chunked, in any letter case, is read as it should be.
  RawClient ok(s.addr());
  ok.Send("POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  EXPECT_EQ(ok.Read().body, "abc");
}

TEST(Framing, HopelessChunksAreRefusedAtOnce) {
  ServerOptions opt;
  opt.max_body_bytes = 1024;
  opt.max_header_bytes = 4096;
  // Long enough that waiting would show as a time-out failure of the test.
  opt.read_timeout = std::chrono::seconds(60);
  Counting app;
  TestServer s(app.router, opt);
  struct Case {
    std::string name, chunks;
    int status;
  } cases[] = {
      // The client never sends a megabyte: the declared size alone is too much.
      {"declared chunk above the limit", "100000\r\nabc", 413},
      {"second chunk passes the limit", "200\r\n" + std::string(512, 'x') + "\r\n300\r\nabc", 413},
      {"bare LF after the size", "3\nabc\n0\n\n", 400},
      {"bare LF after the data", "3\r\nabc\n0\r\n\r\n", 400},
      {"oversized trailer", "3\r\nabc\r\n0\r\nX-Trailer: " + std::string(8192, 't'), 431},
  };
  for (const Case& c : cases) {
    RawClient client(s.addr());
    client.Send("POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + c.chunks);
    auto start = std::chrono::steady_clock::now();
    auto resp = client.Read(std::chrono::seconds(10));
    EXPECT_EQ(resp.status, c.status) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << c.name;
    EXPECT_TRUE(client.WaitClosed()) << c.name;
  }
}

}  // namespace
}  // namespace quillon::httpx

namespace quillon::httpx {
namespace {

// A folded field line is refused (400, connection closed) wherever it is,
// so a folded Host or Transfer-Encoding can never mean two things.
TEST(Framing, FoldedHeaderLinesAreRefused) {
  Counting app;
  TestServer s(app.router);
  for (const std::string& head :
       {std::string("Host: h\r\nX-A: one\r\n two\r\n"), std::string("Host: h\r\nX-A: one\r\n\ttwo\r\n"),
        std::string("Host: h\r\nTransfer-Encoding:\r\n chunked\r\n"), std::string(" X-B: b\r\nHost: h\r\n"),
        std::string("Host:\r\n h\r\n")}) {
    RawClient client(s.addr());
    client.Send("GET /smuggled HTTP/1.1\r\n" + head + "\r\n");
    auto resp = client.Read();
    EXPECT_EQ(resp.status, 400) << head;
    EXPECT_EQ(resp.headers["connection"], "close") << head;
    EXPECT_TRUE(client.WaitClosed()) << head;
  }
  EXPECT_EQ(app.smuggled.load(), 0);
  // A space inside a value is no fold.
  RawClient ok(s.addr());
  ok.Send("GET /smuggled HTTP/1.1\r\nHost: h\r\nX-A: one two\r\n\r\n");
  EXPECT_EQ(ok.Read().status, 200);
}

}  // namespace
}  // namespace quillon::httpx
