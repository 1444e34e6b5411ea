/*
 * Tests the event stream over TCP sockets, with a test server that routes one path to the hub. Raw
 * clients send a hand-written request and collect headers and body in one buffer, which the tests
 * search for text. An event reaches only clients subscribed at that moment, so a test waits for
 * the expected client count before it broadcasts.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "common/httpx/router.h"
#include "common/httpx/test_support.h"
#include "internal/api/sse/hub.h"

namespace quillon::sse {
namespace {

using namespace std::chrono_literals;

// One raw stream client.
struct StreamClient {
  // -1 means no socket. The destructor closes fd, so a connected client must not be copied: both
  // copies would close the same descriptor.
  int fd = -1;
  std::string buf;

  bool Connect(const std::string& addr) {
    auto colon = addr.rfind(':');
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
    inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr);
    fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return false;
    std::string req = "GET /api/v1/events HTTP/1.1\r\nHost: x\r\n\r\n";
    return send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
  }
  // Reads until buf holds `count` occurrences of `what`.
  bool ReadUntil(std::string_view what, size_t count) {
    auto until = std::chrono::steady_clock::now() + 60s;
    while (Count(what) < count) {
      pollfd p{fd, POLLIN, 0};
      // poll waits at most one second, so the 60 second limit is checked even when nothing
      // arrives.
      if (std::chrono::steady_clock::now() > until || poll(&p, 1, 1000) < 0) return false;
      if (!(p.revents & POLLIN)) continue;
      char tmp[65536];
      ssize_t n = read(fd, tmp, sizeof tmp);
      // Zero is the server closing the stream, a negative value an error; either way the wanted
      // text can no longer come.
      if (n <= 0) return false;
      buf.append(tmp, static_cast<size_t>(n));
    }
    return true;
  }
  // Counts over everything received since connecting, without overlaps, so callers pass running
  // totals.
  size_t Count(std::string_view what) const {
    size_t n = 0;
    for (size_t at = buf.find(what); at != std::string::npos; at = buf.find(what, at + what.size())) ++n;
    return n;
  }
  void Close() {
    if (fd >= 0) close(fd);
    // Makes a second Close, such as the destructor's, do nothing.
    fd = -1;
  }
  ~StreamClient() { Close(); }
};

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = std::make_shared<httpx::Router>();
    r->GET("/api/v1/events", [this](httpx::Request& req, httpx::ResponseWriter& w) { hub_.ServeHTTP(req, w); });
    server_ = std::make_unique<httpx::testing::TestServer>(r);
  }
  // Polls for up to 6000 * 10 ms = 60 seconds, since a client is forgotten only once its serving
  // loop notices that it left.
  bool WaitClients(size_t n) {
    for (int i = 0; i < 6000; ++i) {
      if (hub_.ClientCount() == n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  Hub hub_;
  std::unique_ptr<httpx::testing::TestServer> server_;
};

TEST_F(StreamTest, WireFormat) {
  StreamClient c;
  ASSERT_TRUE(c.Connect(server_->addr()));
  ASSERT_TRUE(c.ReadUntil(": connected\n\n", 1));
  ASSERT_TRUE(WaitClients(1));
  hub_.Broadcast("download-failed", {{"id", "t1"}, {"error", "Unknown error"}});
  // The greeting ends with the first blank line and the event with the second. The headers add
  // none, as their line ends are \r\n.
  ASSERT_TRUE(c.ReadUntil("\n\n", 2));
  size_t head_end = c.buf.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  std::string head = c.buf.substr(0, head_end);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
  for (const char* h : {"Content-Type: text/event-stream", "Cache-Control: no-cache", "Connection: keep-alive"}) {
    EXPECT_NE(head.find(h), std::string::npos) << h << "\n" << head;
  }
  // Readers of other origins are the CORS step's decision, never "*" here.
  EXPECT_EQ(head.find("Access-Control-Allow-Origin"), std::string::npos) << head;
  // The body is chunked; the stream text is what the chunks carry.
  std::string body = c.buf.substr(head_end + 4);
  EXPECT_NE(body.find(": connected\n\n"), std::string::npos);
  EXPECT_NE(body.find("event: download-failed\ndata: {\"error\":\"Unknown error\",\"id\":\"t1\"}\n\n"),
            std::string::npos)
      << body;
  EXPECT_LT(body.find(": connected"), body.find("event:"));
  // The payload's key has a quote before its colon, so only an event id field of the stream would
  // match.
  EXPECT_EQ(body.find("id:"), std::string::npos);
  c.Close();
  EXPECT_TRUE(WaitClients(0));
}

// A thousand clients, a tenth of which never read: broadcasting goes on,
// every reader gets every event, and clients that left are forgotten.
TEST_F(StreamTest, ThousandClientsSomeNeverRead) {
  constexpr int kClients = 1000;
  constexpr int kRounds = 20;
  constexpr int kPerRound = 5;  // below the queue's room, so readers that keep up lose nothing
  // Sized once and never grown, so no client is copied after connecting.
  std::vector<StreamClient> clients(kClients);
  for (auto& c : clients) ASSERT_TRUE(c.Connect(server_->addr()));
  for (int i = 0; i < kClients; ++i) {
    if (i % 10 != 0) {
      ASSERT_TRUE(clients[i].ReadUntil(": connected\n\n", 1)) << i;
    }
  }
  ASSERT_TRUE(WaitClients(kClients));
  // Large payloads fill the sockets of the clients that never read.
  std::string pad(16 * 1024, 'x');
  for (int round = 0; round < kRounds; ++round) {
    // Each round sends 5 * 16 KB = 80 KB to a client, about 1.6 MB over the 20 rounds.
    for (int k = 0; k < kPerRound; ++k) hub_.Broadcast("download-start", {{"id", std::to_string(round)}, {"pad", pad}});
    for (int i = 0; i < kClients; ++i) {
      if (i % 10 == 0) continue;
      // The total grows by 5 a round, so round index 3 waits for 20. Waiting for every reader
      // before the next round keeps their queues below the capacity of 10.
      ASSERT_TRUE(clients[i].ReadUntil("event: download-start\n", static_cast<size_t>((round + 1) * kPerRound)))
          << "client " << i << " round " << round;
    }
  }
  // Half the clients leave, the silent ones among them.
  for (int i = 0; i < kClients; i += 2) clients[i].Close();
  // The even indexes closed above include every multiple of ten, so the 500 clients left are all
  // readers.
  ASSERT_TRUE(WaitClients(kClients / 2));
  hub_.Broadcast("download-stop", {{"id", "last"}});
  for (int i = 1; i < kClients; i += 2) {
    if (i % 10 != 0) {
      ASSERT_TRUE(clients[i].ReadUntil("event: download-stop\n", 1)) << i;
    }
  }
  for (auto& c : clients) c.Close();
  EXPECT_TRUE(WaitClients(0));
}

}  // namespace
}  // namespace quillon::sse
