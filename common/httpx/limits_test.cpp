// Size limits, time-outs and malformed input: the server answers or cuts
// the connection and keeps serving everyone else.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>

#include <thread>

#include "common/httpx/server.h"
#include "common/httpx/test_support.h"

namespace quillon::httpx {
namespace {

using namespace std::chrono_literals;
using testing::Exchange;
using testing::RawClient;
using testing::TestServer;

std::shared_ptr<Router> EchoRouter() {
  auto r = std::make_shared<Router>();
  r->GET("/ok", [](Request&, ResponseWriter& w) { WriteText(w, 200, "ok"); });
  r->POST("/echo", [](Request& req, ResponseWriter& w) { WriteText(w, 200, std::to_string(req.Body().size())); });
  RouteOptions big;
  big.max_body_bytes = 4 * 1024 * 1024;
  r->POST(
      "/upload", [](Request& req, ResponseWriter& w) { WriteText(w, 200, std::to_string(req.Body().size())); }, big);
  return r;
}

bool StillServes(const std::string& addr) { return Exchange(addr, "GET /ok HTTP/1.1\r\nHost: h\r\n\r\n").body == "ok"; }

TEST(Limits, HugeRequestHeadIsRefusedWith431) {
  TestServer s(EchoRouter());  // the default limit of 64 KiB
  for (size_t size : {size_t{65 * 1024}, size_t{1024 * 1024}}) {
    RawClient c(s.addr());
    std::string req = "GET /ok HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(size, 'a') + "\r\n\r\n";
    std::thread writer([&] { c.Send(req); });
    auto resp = c.Read();
    writer.join();
    EXPECT_EQ(resp.status, 431) << size;
    EXPECT_EQ(resp.body, "431 Request Header Fields Too Large");
    EXPECT_TRUE(c.WaitClosed());
  }
  // A head just under the limit is fine.
  auto ok = Exchange(s.addr(), "GET /ok HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(60 * 1024, 'a') + "\r\n\r\n");
  EXPECT_EQ(ok.body, "ok");
}

TEST(Limits, BodiesAboveTheLimitAreRefusedWith413) {
  ServerOptions opt;
  opt.max_body_bytes = 1024;
  TestServer s(EchoRouter(), opt);
  std::string big(2048, 'x');

  auto declared = Exchange(s.addr(), "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 2048\r\n\r\n" + big);
  EXPECT_EQ(declared.status, 413);

  std::string chunked = "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 4; ++i) chunked += "200\r\n" + std::string(512, 'y') + "\r\n";
  chunked += "0\r\n\r\n";
  EXPECT_EQ(Exchange(s.addr(), chunked).status, 413);

  // Exactly the limit passes; a route may raise its own.
  EXPECT_EQ(
      Exchange(s.addr(), "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 1024\r\n\r\n" + big.substr(0, 1024)).body,
      "1024");
  EXPECT_EQ(Exchange(s.addr(), "POST /upload HTTP/1.1\r\nHost: h\r\nContent-Length: 2048\r\n\r\n" + big).body, "2048");
  EXPECT_TRUE(StillServes(s.addr()));
}

TEST(Limits, HalfARequestThenSilenceIsCutByTheReadTimeout) {
  ServerOptions opt;
  opt.read_header_timeout = 300ms;
  opt.read_timeout = 600ms;
  TestServer s(EchoRouter(), opt);

  RawClient stalled_head(s.addr());
  stalled_head.Send("GET /ok HTTP/1.1\r\nHost: h\r\nX-Half");
  RawClient stalled_body(s.addr());
  stalled_body.Send("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\nonly a part");

  // Others are served while both wait.
  EXPECT_TRUE(StillServes(s.addr()));
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(stalled_head.WaitClosed(20s));
  EXPECT_TRUE(stalled_body.WaitClosed(20s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_EQ(s.server().ConnectionCount(), 0u);
  EXPECT_TRUE(StillServes(s.addr()));
}

TEST(Limits, IdleKeepAliveConnectionsCloseAfterTheIdleTimeout) {
  ServerOptions opt;
  opt.idle_timeout = 300ms;
  TestServer s(EchoRouter(), opt);
  RawClient c(s.addr());
  c.Send("GET /ok HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(c.Read().body, "ok");
  EXPECT_TRUE(c.WaitClosed(20s));
}

TEST(Limits, MalformedRequestsGet400AndNeverStopTheServer) {
  TestServer s(EchoRouter());
  const char* cases[] = {
      "NOT AN HTTP REQUEST\r\n\r\n",
      "GET /ok HTTP/9.9\r\nHost: h\r\n\r\n",
      "GET /ok HTTP/1.1\r\n\r\n",                              // no Host
      "GET /ok HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",        // two Hosts
      "GET /bad%zz HTTP/1.1\r\nHost: h\r\n\r\n",               // broken escape
      "GET relative HTTP/1.1\r\nHost: h\r\n\r\n",              // not a request URI
      "GET /ok HTTP/1.1\r\nHost: h\r\nBad Header: x\r\n\r\n",  // space in a name
      "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
      "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
      "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: -1\r\n\r\n",
      "\x01\x02\x03\r\n\r\n",
  };
  for (const char* req : cases) {
    auto resp = Exchange(s.addr(), req);
    EXPECT_EQ(resp.status, 400) << req;
  }
  // A client that closes mid-head gets nothing and harms nobody.
  {
    RawClient c(s.addr());
    c.Send("GET /ok HTT");
  }
  EXPECT_TRUE(StillServes(s.addr()));
}

}  // namespace
}  // namespace quillon::httpx

namespace quillon::httpx {
namespace {

TEST(Limits, IdleConnectionsCannotKeepOthersOut) {
  ServerOptions opt;
  opt.max_connections = 8;
  TestServer s(EchoRouter(), opt);
  // Twice the limit of clients that connect and never send a request.
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 16; ++i) {
    idle.push_back(std::make_unique<RawClient>(s.addr()));
    ASSERT_GE(idle.back()->fd(), 0);
  }
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(StillServes(s.addr())) << i;
  // Some of the idle ones were closed to make room; never more connections
  // than the limit stay (plus the one being admitted).
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (s.server().ConnectionCount() > opt.max_connections && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_LE(s.server().ConnectionCount(), opt.max_connections);
}

// A burst of connects arrives before any of their threads has run; the
// limit holds for the burst too, not only for connections already seen.
TEST(Limits, ABurstOfConnectsIsAdmittedOnlyUpToTheLimit) {
  ServerOptions opt;
  opt.max_connections = 4;
  TestServer s(EchoRouter(), opt);
  std::vector<std::unique_ptr<RawClient>> burst;
  for (int i = 0; i < 64; ++i) {
    burst.push_back(std::make_unique<RawClient>(s.addr()));
    ASSERT_GE(burst.back()->fd(), 0);
  }
  // Each connect ends up either closed by the server (refused, or closed to
  // make room) or admitted and counted; a closed one counts until its
  // thread ends.
  auto refused = [&] {
    size_t n = 0;
    for (auto& c : burst) {
      char b;
      ssize_t r = ::recv(c->fd(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
      if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) ++n;
    }
    return n;
  };
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while ((refused() + s.server().ConnectionCount() != burst.size() ||
          s.server().ConnectionCount() > opt.max_connections) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(refused() + s.server().ConnectionCount(), burst.size());
  EXPECT_LE(s.server().ConnectionCount(), opt.max_connections);
  EXPECT_TRUE(StillServes(s.addr()));
}

TEST(Limits, OpenFileLimitIsRaisedToTheHardLimit) {
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit lowered = before;
  lowered.rlim_cur = std::min<rlim_t>(before.rlim_max, 256);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  auto raised = RaiseOpenFileLimit();
  ASSERT_TRUE(raised) << raised.error().Message();
  rlimit after{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  EXPECT_EQ(*raised, static_cast<uint64_t>(before.rlim_max));
  setrlimit(RLIMIT_NOFILE, &before);
}

}  // namespace
}  // namespace quillon::httpx
