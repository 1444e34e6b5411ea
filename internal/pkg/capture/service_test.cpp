#include "internal/pkg/capture/service.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/base/strings.h"
#include "common/httpx/test_support.h"
#include "common/netx/free_port.h"
#include "common/httpx/tls.h"
#include "internal/pkg/capture/test_origin.h"
#include "internal/pkg/capture/trust_store.h"

namespace quillon::capture {
namespace {

using testing::Digest;

struct Events {
  std::mutex mu;
  std::vector<std::pair<std::string, base::OrderedJson>> list;
  EmitFunc sink() {
    return [this](std::string_view name, const base::OrderedJson& data) {
      std::lock_guard lock(mu);
      list.emplace_back(std::string(name), data);
    };
  }
  size_t Count(std::string_view name) {
    std::lock_guard lock(mu);
    size_t n = 0;
    for (auto& e : list) n += e.first == name;
    return n;
  }
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Curl {
  std::string out;
  int status = -1;
};

// curl with the given arguments; the answer's body goes to a file and the
// status code is what curl prints.
Curl RunCurl(const std::string& body_file, std::vector<std::string> args) {
  procx::Command cmd;
  cmd.name = "curl";
  cmd.args = {"-s", "-o", body_file, "-w", "%{http_code}", "--max-time", "30", "--noproxy", ""};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
  auto r = procx::CombinedOutput(base::Background(), cmd);
  Curl c;
  c.out = ReadFile(body_file);
  try {
    c.status = std::stoi(r.output);
  } catch (...) {
    c.status = -1;
  }
  return c;
}

// A trust store that trusts the capture CA without touching any real store.
class TrustedStore final : public CertificateTrustStore {
 public:
  base::Result<std::vector<std::string>> Install(const std::string&) override {
    return std::vector<std::string>{"test"};
  }
  base::Result<std::vector<std::string>> Uninstall(const std::string&) override { return std::vector<std::string>{}; }
  bool IsTrusted(std::string_view, std::string_view) override { return true; }
};

class CaptureProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(origin_.ok()) << origin_.why();
    video_ = testing::Bytes(1 << 20, 7);
    origin_.Put("media/video.mp4", video_);
    origin_.Put("live/index.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\nseg0.ts\n#EXT-X-ENDLIST\n");
    origin_.Put("live/seg0.ts", testing::Bytes(4096, 9));
    origin_.Put("page.html", "<html></html>");
  }

  std::unique_ptr<Service> Make(bool enabled = true, bool trusted = false, bool resolve = false) {
    Options o;
    o.ResolveProcesses = resolve;
    if (trusted) o.TrustStore = std::make_shared<TrustedStore>();
    o.DataDir = dir_ / "capture";
    o.Enabled = enabled;
    o.Emit = events_.sink();
    o.UpstreamCAFile = origin_.bundle_file();
    o.Limits = limits_;
    SystemProxyOptions sp;
    sp.GOOS = "plan9";  // nothing to switch
    o.SystemProxy = sp;
    return std::make_unique<Service>(std::move(o));
  }

  std::string Proxy(const Status& s) { return s.ProxyURL; }
  std::string Out() { return dir_ / "out.bin"; }

  quillon::testing::TempDir dir_;
  testing::NginxOrigin origin_;
  Events events_;
  std::string video_;
  Limits limits_;
};

TEST_F(CaptureProxyTest, PlainRequestsStreamThroughAndMediaBecomesSources) {
  auto svc = Make();
  auto st = svc->StartApp(base::Background());
  ASSERT_TRUE(st) << st.error().Message();
  std::vector<std::string> common = {"-x", Proxy(*st),   "-A", "QuillonTest/1", "-H", "Referer: http://page.test/watch",
                                     "-H", "Cookie: a=1"};

  auto args = common;
  args.push_back(origin_.http_url("/media/video.mp4?sig=abc"));
  auto whole = RunCurl(Out(), args);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(Digest(whole.out), Digest(video_));

  args = common;
  args.insert(args.end(), {"-r", "1000-1999", origin_.http_url("/media/video.mp4?sig=abc")});
  auto part = RunCurl(Out(), args);
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.out, video_.substr(1000, 1000));

  args = common;
  args.push_back(origin_.http_url("/page.html"));
  EXPECT_EQ(RunCurl(Out(), args).status, 200);  // not media

  auto sources = svc->Sources("app");
  ASSERT_EQ(sources.size(), 1u);
  const Source& s = sources[0];
  EXPECT_EQ(s.Type, "aria2");
  EXPECT_EQ(s.Name, "video.mp4");
  EXPECT_EQ(s.URL, origin_.http_url("/media/video.mp4?sig=abc"));
  EXPECT_EQ(s.DisplayURL, origin_.http_url("/media/video.mp4"));
  EXPECT_EQ(s.DocumentURL, "http://page.test/watch");
  EXPECT_EQ(s.Method, "GET");
  EXPECT_EQ(s.ClientAddress, "127.0.0.1");
  EXPECT_GT(s.ClientPort, 0);
  EXPECT_NE(s.Headers.find("user-agent:QuillonTest/1"), std::string::npos) << s.Headers;
  EXPECT_NE(s.Headers.find("cookie:a=1"), std::string::npos) << s.Headers;
  EXPECT_EQ(s.Headers.find("range"), std::string::npos) << s.Headers;
  // The second sighting changed nothing an event reports.
  EXPECT_EQ(events_.Count(kEventSource), 1u);
  EXPECT_TRUE(svc->Sources("browser").empty());
}

// App mode names the program behind each connection (here from /proc);
// browser mode never looks.
TEST_F(CaptureProxyTest, AppSourcesNameTheClientProgram) {
  auto svc = Make(true, false, true);
  auto app = svc->StartApp(base::Background());
  auto browser = svc->StartBrowser(base::Background());
  ASSERT_TRUE(app && browser);
  EXPECT_EQ(RunCurl(Out(), {"-x", app->ProxyURL, origin_.http_url("/live/index.m3u8")}).status, 200);
  EXPECT_EQ(RunCurl(Out(), {"-x", browser->ProxyURL, origin_.http_url("/live/index.m3u8")}).status, 200);
  auto apps = svc->Sources("app");
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0].AppName, "curl");
  EXPECT_EQ(std::filesystem::path(apps[0].ProcessPath).filename(), "curl");
  EXPECT_GT(apps[0].PID, 0);
  auto browsers = svc->Sources("browser");
  ASSERT_EQ(browsers.size(), 1u);
  EXPECT_EQ(browsers[0].AppName, "Quillon Browser");
  EXPECT_EQ(browsers[0].PID, 0);
  EXPECT_TRUE(browsers[0].ProcessPath.empty());
}

TEST_F(CaptureProxyTest, PathOnlyRequestWithHostAndOriginDown) {
  auto svc = Make();
  auto st = svc->StartBrowser(base::Background());
  ASSERT_TRUE(st);
  std::string addr = "127.0.0.1:" + std::to_string(st->Port);
  auto r = httpx::testing::Exchange(addr, "GET /live/index.m3u8 HTTP/1.1\r\nHost: 127.0.0.1:" +
                                              std::to_string(origin_.http_port()) + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("#EXTM3U"), std::string::npos);

  int dead = netx::FreeLoopbackPort();
  std::string down = "http://127.0.0.1:" + std::to_string(dead) + "/x/index.m3u8";
  auto c = RunCurl(Out(), {"-x", st->ProxyURL, down});
  EXPECT_EQ(c.status, 502);
  EXPECT_EQ(c.out, "Bad Gateway");

  auto r2 = httpx::testing::Exchange(addr, "GET /x HTTP/1.0\r\n\r\n");
  EXPECT_EQ(r2.status, 400);
  EXPECT_EQ(r2.body, "Bad Request");

  auto sources = svc->Sources("");
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources[0].URL, origin_.http_url("/live/index.m3u8"));
  EXPECT_EQ(sources[0].Type, "quillon-core");
  EXPECT_EQ(sources[0].CaptureMode, "browser");
  EXPECT_EQ(sources[0].AppName, "Quillon Browser");
  EXPECT_EQ(sources[1].URL, down);
}

TEST_F(CaptureProxyTest, WithoutTrustCONNECTIsTunnelledByteForByte) {
  auto svc = Make();
  auto st = svc->StartApp(base::Background());
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->Certificate.Trusted);
  // The client checks the origin's own certificate through the tunnel.
  auto c = RunCurl(Out(), {"-x", st->ProxyURL, "--cacert", origin_.ca_file(), origin_.https_url("/media/video.mp4")});
  EXPECT_EQ(c.status, 200);
  EXPECT_EQ(Digest(c.out), Digest(video_));
  EXPECT_TRUE(svc->Sources("").empty());  // nothing inside a tunnel is seen
  // Plain HTTP is still seen.
  EXPECT_EQ(RunCurl(Out(), {"-x", st->ProxyURL, origin_.http_url("/live/index.m3u8")}).status, 200);
  EXPECT_EQ(svc->Sources("").size(), 1u);
}

TEST_F(CaptureProxyTest, BadCONNECTAnswers) {
  auto svc = Make();
  auto st = svc->StartApp(base::Background());
  ASSERT_TRUE(st);
  std::string addr = "127.0.0.1:" + std::to_string(st->Port);
  for (std::string authority : {"a:b:c", "[::1", ":443", "host.test:abc", "host.test:-1"}) {
    auto r = httpx::testing::Exchange(addr, "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
    EXPECT_EQ(r.status, 400) << authority;
    EXPECT_EQ(r.body, "Bad Request") << authority;
  }
  int dead = netx::FreeLoopbackPort();
  httpx::testing::RawClient raw(addr);
  ASSERT_TRUE(raw.Send("CONNECT 127.0.0.1:" + std::to_string(dead) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string got;
  char buf[256];
  while (true) {
    ssize_t n = ::recv(raw.fd(), buf, sizeof(buf), 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, "HTTP/1.1 502 Bad Gateway\r\n\r\n");
}

TEST_F(CaptureProxyTest, StartStopAndStatus) {
  auto off = Make(false);
  auto denied = off->StartApp(base::Background());
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().Message(), "app capture is only available in desktop mode");
  EXPECT_EQ(off->AppStatus().Error, "app capture is only available in desktop mode");
  EXPECT_FALSE(off->AppStatus().Running);
  EXPECT_EQ(events_.Count(kEventError), 1u);
  EXPECT_EQ(events_.Count(kEventStatus), 0u);
  EXPECT_EQ(off->StartBrowser(base::Background()).error().Message(),
            "browser capture is only available in desktop mode");

  auto svc = Make();
  auto a1 = svc->StartApp(base::Background());
  auto a2 = svc->StartApp(base::Background());
  ASSERT_TRUE(a1 && a2);
  EXPECT_EQ(a1->Port, a2->Port);
  EXPECT_EQ(events_.Count(kEventStatus), 1u);
  auto b = svc->StartBrowser(base::Background());
  ASSERT_TRUE(b);
  EXPECT_NE(b->Port, a1->Port);
  EXPECT_EQ(a1->ProxyURL, "http://127.0.0.1:" + std::to_string(a1->Port));
  auto j = ToJson(*b);
  EXPECT_EQ(j["captureMode"], "browser");
  EXPECT_TRUE(j["running"].get<bool>());
  EXPECT_TRUE(j.contains("startedAt"));
  EXPECT_EQ(j["systemProxy"], ToJson(svc->AppStatus())["systemProxy"]);

  auto stopped = svc->StopBrowser(base::Background());
  ASSERT_TRUE(stopped);
  auto sj = ToJson(*stopped);
  EXPECT_FALSE(sj["running"].get<bool>());
  EXPECT_FALSE(sj.contains("port"));
  EXPECT_FALSE(sj.contains("proxyUrl"));
  EXPECT_FALSE(sj.contains("startedAt"));
  EXPECT_TRUE(svc->AppStatus().Running);
  // Stopping a stopped mode still reports.
  size_t before = events_.Count(kEventStatus);
  EXPECT_TRUE(svc->StopBrowser(base::Background()));
  EXPECT_EQ(events_.Count(kEventStatus), before + 1);
  svc->Close();
  svc->Close();
  EXPECT_FALSE(svc->AppStatus().Running);
}

TEST_F(CaptureProxyTest, PostedSourcesAndEvents) {
  auto svc = Make();
  Source posted;
  posted.URL = "https://x.test/a.m3u8";
  posted.Type = "quillon-core";
  posted.AppName = "Quillon Extension";
  ASSERT_TRUE(svc->UpsertSource(posted));
  ASSERT_TRUE(svc->UpsertSource(posted));
  EXPECT_EQ(events_.Count(kEventSource), 2u);
  posted.AppName = "Other";
  posted.URL = "https://x.test/b.m3u8";
  ASSERT_TRUE(svc->UpsertSource(posted));
  ASSERT_TRUE(svc->UpsertSource(posted));
  EXPECT_EQ(events_.Count(kEventSource), 3u);
  EXPECT_EQ(events_.Count(kEventSources), 0u);

  // Past the mode's cap the oldest source goes, and views hear of it.
  limits_.SourcesPerMode = 2;
  auto small = Make();
  std::vector<std::string> ids;
  for (const char* url : {"https://x.test/1.m3u8", "https://x.test/2.m3u8", "https://x.test/3.m3u8"}) {
    posted.URL = url;
    auto r = small->UpsertSource(posted);
    ASSERT_TRUE(r);
    ids.push_back(r->source.ID);
  }
  auto left = small->Sources("browser");
  ASSERT_EQ(left.size(), 2u);
  EXPECT_TRUE(left[0].ID == ids.back() || left[1].ID == ids.back()) << "the newest source stays";
  ASSERT_EQ(events_.Count(kEventSources), 1u);
  std::lock_guard lock(events_.mu);
  for (const auto& [name, data] : events_.list) {
    if (name != kEventSources) continue;
    EXPECT_EQ(data["captureMode"], "browser");
    ASSERT_EQ(data["removed"].size(), 1u);
    std::string gone = data["removed"][0];
    EXPECT_TRUE(gone != left[0].ID && gone != left[1].ID) << "the removed source is still listed";
  }
}

// An origin that agrees to every upgrade and then echoes what it gets.
class EchoUpgradeOrigin {
 public:
  EchoUpgradeOrigin() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    ::listen(fd_, 4);
    socklen_t sl = sizeof(sa);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &sl);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof(buf), 0);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard lock(mu_);
        seen_head = head;
      }
      std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
      ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      while (true) {
        ssize_t n = ::recv(c, buf, sizeof(buf), 0);
        if (n <= 0) break;
        ::send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
      }
      ::close(c);
    });
  }
  ~EchoUpgradeOrigin() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  std::string Head() {
    std::lock_guard lock(mu_);
    return seen_head;
  }
  std::string seen_head;

 private:
  std::mutex mu_;
  int fd_;
  int port_;
  std::thread thread_;
};

// The machine's own name when it resolves to the proxy's address (a line
// in /etc/hosts), else empty.
std::string HostNameOnLoopback() {
  char name[256] = {};
  if (::gethostname(name, sizeof(name) - 1) != 0 || name[0] == '\0') return {};
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name, nullptr, &hints, &found) != 0) return {};
  bool loop = false;
  for (addrinfo* a = found; a; a = a->ai_next) {
    loop = loop || reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
  }
  ::freeaddrinfo(found);
  return loop ? std::string(name) : std::string();
}

// A request through a proxy for the proxy itself must not go round in a
// loop of ever more connections, however the address is spelt.
TEST_F(CaptureProxyTest, RequestsForTheProxyItselfAreRefused) {
  auto svc = Make();
  auto app = svc->StartApp(base::Background());
  auto browser = svc->StartBrowser(base::Background());
  ASSERT_TRUE(app && browser);
  std::string addr = "127.0.0.1:" + std::to_string(app->Port);
  std::vector<std::string> hosts = {"127.0.0.1",  "localhost",  "LOCALHOST",  "[::ffff:127.0.0.1]",
                                    "2130706433", "0x7f000001", "127.1",      "0177.0.0.1",
                                    "0.0.0.0",    "[::ffff:0.0.0.0]"};
  if (std::string own = HostNameOnLoopback(); !own.empty()) hosts.push_back(own);
  for (const std::string& host : hosts) {
    for (int port : {app->Port, browser->Port}) {
      std::string authority = host + ":" + std::to_string(port);
      SCOPED_TRACE(authority);
      auto r = httpx::testing::Exchange(
          addr, "GET http://" + authority + "/loop/a.mp4 HTTP/1.1\r\nHost: " + authority + "\r\nConnection: close\r\n\r\n");
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.body, "Bad Request");
      auto c = httpx::testing::Exchange(addr, "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
      EXPECT_EQ(c.status, 400);
    }
  }
  // curl's own spelling of a target, as a user types it.
  auto c = RunCurl(Out(), {"--max-time", "10", "-x", app->ProxyURL,
                           "http://localhost:" + std::to_string(browser->Port) + "/a.mp4"});
  EXPECT_EQ(c.status, 400);
  // The same port on another address is somebody else's server.
  auto other = httpx::testing::Exchange(
      addr, "GET http://127.0.0.2:" + std::to_string(app->Port) + "/x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(other.status, 502);

  // Forwarded requests carry the proxy in Via; a request that comes back
  // with it (through some other proxy) is refused.
  EchoUpgradeOrigin echo;
  {
    httpx::testing::RawClient ws(addr);
    ASSERT_TRUE(ws.Send("GET http://127.0.0.1:" + std::to_string(echo.port()) +
                        "/ws HTTP/1.1\r\nHost: 127.0.0.1\r\nVia: 1.1 corp-proxy\r\nUpgrade: websocket\r\n"
                        "Connection: Upgrade\r\n\r\n"));
    EXPECT_EQ(ws.Read(std::chrono::seconds(10), true).status, 101);
  }
  std::string via;
  for (const std::string& line : base::Split(echo.Head(), "\r\n")) {
    if (line.starts_with("Via: ")) via = line.substr(5);
  }
  ASSERT_TRUE(via.starts_with("1.1 corp-proxy, 1.1 ")) << echo.Head();
  auto back = httpx::testing::Exchange(addr, "GET " + origin_.http_url("/live/index.m3u8") + " HTTP/1.1\r\nHost: x\r\nVia: " +
                                                 via + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(back.status, 400);
  auto fresh = httpx::testing::Exchange(addr, "GET " + origin_.http_url("/live/index.m3u8") +
                                                  " HTTP/1.1\r\nHost: x\r\nVia: 1.1 corp-proxy\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(fresh.status, 200);
}

TEST_F(CaptureProxyTest, WebSocketUpgradeIsCarriedBothWays) {
  auto svc = Make();
  auto st = svc->StartBrowser(base::Background());
  ASSERT_TRUE(st);
  EchoUpgradeOrigin echo;
  httpx::testing::RawClient c("127.0.0.1:" + std::to_string(st->Port));
  ASSERT_TRUE(c.Send("GET http://127.0.0.1:" + std::to_string(echo.port()) +
                     "/ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"));
  auto r = c.Read(std::chrono::seconds(10), true);
  EXPECT_EQ(r.status, 101);
  ASSERT_TRUE(c.Send("ping-1"));
  std::string got;
  char buf[64];
  while (got.size() < 6) {
    ssize_t n = ::recv(c.fd(), buf, sizeof(buf), 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, "ping-1");
  EXPECT_NE(echo.seen_head.find("Upgrade: websocket"), std::string::npos);
  EXPECT_NE(echo.seen_head.find("Sec-Websocket-Key: dGhlIHNhbXBsZSBub25jZQ=="), std::string::npos);
}

TEST_F(CaptureProxyTest, InterceptsHTTPSWhenTheCAIsTrusted) {
  auto svc = Make(true, true);
  auto st = svc->StartApp(base::Background());
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->Certificate.Available && st->Certificate.Trusted) << st->Certificate.Error;
  // The client trusts only the capture CA: an answer means interception.
  std::vector<std::string> common = {
      "-x", st->ProxyURL,        "--cacert", st->Certificate.CAPath, "-H", "Referer: https://page.test/watch",
      "-H", "Cookie: session=42"};
  auto args = common;
  args.push_back(origin_.https_url("/live/index.m3u8"));
  auto playlist = RunCurl(Out(), args);
  EXPECT_EQ(playlist.status, 200);
  EXPECT_NE(playlist.out.find("#EXTM3U"), std::string::npos);

  args = common;
  args.push_back(origin_.https_url("/media/video.mp4"));
  auto whole = RunCurl(Out(), args);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(Digest(whole.out), Digest(video_));
  args = common;
  args.insert(args.end(), {"-r", "5000-", origin_.https_url("/media/video.mp4")});
  auto tail = RunCurl(Out(), args);
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(Digest(tail.out), Digest(video_.substr(5000)));

  auto sources = svc->Sources("app");
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources[0].URL, "https://localhost:" + std::to_string(origin_.https_port()) + "/live/index.m3u8");
  EXPECT_EQ(sources[0].Type, "quillon-core");
  EXPECT_EQ(sources[0].Name, "localhost");
  EXPECT_EQ(sources[0].DocumentURL, "https://page.test/watch");
  EXPECT_NE(sources[0].Headers.find("cookie:session=42"), std::string::npos);
  EXPECT_EQ(sources[1].Name, "video.mp4");
}

// Reads through a CONNECT answer: the exact success line first, then
// whatever follows belongs to TLS.
class AfterConnectConn final : public httpx::Conn {
 public:
  explicit AfterConnectConn(std::unique_ptr<httpx::Conn> inner) : inner_(std::move(inner)) {}
  base::Result<size_t> Read(void* buf, size_t n) override {
    while (answer_.size() < 39) {
      char c[39];
      auto got = inner_->Read(c, 39 - answer_.size());
      if (!got || *got == 0) return got;
      answer_.append(c, *got);
    }
    return inner_->Read(buf, n);
  }
  base::Status Write(std::string_view d) override { return inner_->Write(d); }
  void Close() override { inner_->Close(); }
  void Shutdown() override { inner_->Shutdown(); }
  void SetReadDeadline(httpx::Deadline d) override { inner_->SetReadDeadline(d); }
  void SetWriteDeadline(httpx::Deadline d) override { inner_->SetWriteDeadline(d); }
  std::string answer_;

 private:
  std::unique_ptr<httpx::Conn> inner_;
};

struct HelloResult {
  bool handshake = false;
  std::string connect_answer;
  std::string body;
};

// CONNECT and the TLS hello in one go, without waiting for the proxy's
// answer, as some clients do.
HelloResult ConnectWithHelloRightBehind(int proxy_port, int origin_port, const std::string& sni,
                                        const std::string& ca_file) {
  HelloResult out;
  auto conn = httpx::DialTCP("127.0.0.1:" + std::to_string(proxy_port), std::chrono::seconds(5));
  if (!conn) return out;
  std::string authority = "localhost:" + std::to_string(origin_port);
  if (!(*conn)->Write("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n")) return out;
  auto wrapped = std::make_unique<AfterConnectConn>(std::move(*conn));
  AfterConnectConn* seen = wrapped.get();
  auto cfg = httpx::NewTLSClientConfig(ca_file);
  if (!cfg) return out;
  auto tls = httpx::NewTLSClientConn(std::move(wrapped), sni, *cfg);
  tls->SetReadDeadline(httpx::Clock::now() + std::chrono::seconds(10));
  out.handshake = tls->Handshake().has_value();
  out.connect_answer = seen->answer_;
  if (!out.handshake) return out;
  (void)tls->Write("GET /live/index.m3u8 HTTP/1.1\r\nHost: " + authority + "\r\nConnection: close\r\n\r\n");
  char buf[4096];
  while (true) {
    auto n = tls->Read(buf, sizeof(buf));
    if (!n || *n == 0) break;
    out.body.append(buf, *n);
  }
  return out;
}

TEST_F(CaptureProxyTest, HelloSentRightBehindCONNECTReachesTLS) {
  for (bool trusted : {true, false}) {
    SCOPED_TRACE(trusted ? "intercepted" : "tunnelled");
    auto svc = Make(true, trusted);
    auto st = svc->StartBrowser(base::Background());
    ASSERT_TRUE(st);
    std::string roots = trusted ? st->Certificate.CAPath : origin_.ca_file();
    auto r = ConnectWithHelloRightBehind(st->Port, origin_.https_port(), "localhost", roots);
    EXPECT_TRUE(r.handshake);
    EXPECT_EQ(r.connect_answer, "HTTP/1.1 200 Connection Established\r\n\r\n");
    EXPECT_NE(r.body.find("#EXTM3U"), std::string::npos);
    EXPECT_EQ(svc->Sources("").size(), trusted ? 1u : 0u);

    // A hello for another name than the CONNECT's: the certificate is
    // the CONNECT host's, so a checking client refuses it, and the proxy
    // goes on.
    auto other = ConnectWithHelloRightBehind(st->Port, origin_.https_port(), "other.test", roots);
    EXPECT_FALSE(other.handshake);
    EXPECT_TRUE(ConnectWithHelloRightBehind(st->Port, origin_.https_port(), "localhost", roots).handshake);
  }
}

procx::RunResult Tool(std::vector<std::string> argv, std::vector<std::string> env, std::chrono::seconds timeout) {
  std::string name = argv[0];
  argv.erase(argv.begin());
  return procx::RunCommand(timeout, procx::Command{name, argv, {}, std::move(env)});
}

// Headless Chromium pointed at the proxy, the capture CA trusted in a
// temporary NSS database: a page with a video whose playlist and segment
// its script fetches (as a player library does).
TEST_F(CaptureProxyTest, ChromiumThroughTheProxyCapturesThePagesPlaylist) {
  auto svc = Make(true, true);
  auto st = svc->StartBrowser(base::Background());
  ASSERT_TRUE(st);
  std::string home = dir_ / "home";
  std::filesystem::create_directories(home + "/.pki/nssdb");
  std::vector<std::string> env = {"HOME=" + home, "PATH=/usr/bin:/bin", "XDG_CONFIG_HOME=" + home + "/.config",
                                  "XDG_CACHE_HOME=" + home + "/.cache", "XDG_RUNTIME_DIR=" + dir_.path()};
  auto made =
      Tool({"certutil", "-N", "-d", "sql:" + home + "/.pki/nssdb", "--empty-password"}, env, std::chrono::seconds(30));
  ASSERT_TRUE(made.ok()) << made.output;
  auto added = Tool({"certutil", "-A", "-d", "sql:" + home + "/.pki/nssdb", "-n", "Quillon capture test", "-t", "C,,",
                     "-i", st->Certificate.CAPath},
                    env, std::chrono::seconds(30));
  ASSERT_TRUE(added.ok()) << added.output;

  origin_.Put("player.html",
              "<html><body><video id=v src=\"/live/index.m3u8\" muted></video><script>\n"
              "document.cookie = 'session=abc; path=/';\n"
              "fetch('/live/index.m3u8').then(r => r.text()).then(t => {\n"
              "  const seg = t.split('\\n').find(l => l && !l.startsWith('#'));\n"
              "  return fetch('/live/' + seg).then(r => r.arrayBuffer()).then(b => {\n"
              "    document.body.setAttribute('data-done', 'segment ' + b.byteLength); });\n"
              "}).catch(e => document.body.setAttribute('data-done', 'failed ' + e));\n"
              "</script></body></html>");
  std::string page = origin_.https_url("/player.html");
  auto run = Tool(
      {"chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
       "--disable-component-update", "--disable-sync", "--disable-dev-shm-usage",
       "--user-data-dir=" + (dir_ / "profile"), "--proxy-server=" + st->ProxyURL, "--proxy-bypass-list=<-loopback>",
       "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1", "--virtual-time-budget=10000", "--dump-dom", page},
      env, std::chrono::seconds(120));
  ASSERT_NE(run.output.find("data-done=\"segment 4096\""), std::string::npos) << run.output;

  std::optional<Source> playlist;
  for (const auto& s : svc->Sources("browser")) {
    if (s.URL == origin_.https_url("/live/index.m3u8")) playlist = s;
  }
  ASSERT_TRUE(playlist);
  EXPECT_EQ(playlist->Type, "quillon-core");
  EXPECT_EQ(playlist->Name, "localhost");
  EXPECT_EQ(playlist->DocumentURL, page);
  EXPECT_NE(playlist->Headers.find("cookie:session=abc"), std::string::npos) << playlist->Headers;
  EXPECT_NE(playlist->Headers.find("referer:" + page), std::string::npos) << playlist->Headers;
  EXPECT_EQ(playlist->Headers.find("accept-encoding"), std::string::npos) << playlist->Headers;
}

size_t CountEntries(const char* dir) {
  size_t n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// Waits until the process is back to at most the given threads and
// descriptors, at most 20 s.
bool BackTo(size_t threads, size_t fds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    if (CountEntries("/proc/self/task") <= threads && CountEntries("/proc/self/fd") <= fds) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Bad clients and bad origins, many times over: each gets a clear answer or
// a closed connection, and nothing is left behind.
TEST_F(CaptureProxyTest, BadConnectionsLeaveNothingBehind) {
  auto svc = Make();
  auto st = svc->StartApp(base::Background());
  ASSERT_TRUE(st);
  std::string addr = "127.0.0.1:" + std::to_string(st->Port);
  int dead = netx::FreeLoopbackPort();

  // An origin that accepts and never answers.
  int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  ASSERT_EQ(::listen(silent, 1024), 0);
  socklen_t sl = sizeof(sa);
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&sa), &sl);
  int silent_port = ntohs(sa.sin_port);

  std::string huge = "GET http://127.0.0.1/ HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(80 * 1024, 'a') + "\r\n\r\n";
  auto round = [&](int bad, int silent_clients) {
    for (int i = 0; i < bad; ++i) {
      httpx::testing::RawClient c(addr);
      switch (i % 5) {
        case 0:
          c.Send("CONNECT a:b:c HTTP/1.1\r\nHost: a:b:c\r\n\r\n");
          EXPECT_EQ(c.Read().status, 400);
          break;
        case 1:
          c.Send("CONNECT 127.0.0.1:" + std::to_string(dead) + " HTTP/1.1\r\nHost: x\r\n\r\n");
          c.WaitClosed();
          break;
        case 2:
          c.Send(huge);
          EXPECT_EQ(c.Read().status, 431);
          break;
        case 3:  // disconnects in the middle of a body
          c.Send("POST " + origin_.http_url("/page.html") +
                 " HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n0123");
          break;
        case 4:
          c.Send("GET http://127.0.0.1:" + std::to_string(dead) + "/a.mp4 HTTP/1.1\r\nHost: x\r\n\r\n");
          EXPECT_EQ(c.Read().status, 502);
          break;
      }
    }
    // Clients that give up on an origin that never answers.
    std::vector<std::unique_ptr<httpx::testing::RawClient>> waiting;
    for (int i = 0; i < silent_clients; ++i) {
      waiting.push_back(std::make_unique<httpx::testing::RawClient>(addr));
      waiting.back()->Send("GET http://127.0.0.1:" + std::to_string(silent_port) +
                           "/v.m3u8 HTTP/1.1\r\nHost: x\r\n\r\n");
    }
  };
  // A first round makes what is made once and kept: the upstream pool's
  // idle handles (up to 100) and the server's hang-up watcher.
  // The hang-up watcher's thread is made once, on the first request.
  size_t threads = CountEntries("/proc/self/task") + 1;
  round(100, 50);
  ASSERT_TRUE(BackTo(threads, 100000)) << CountEntries("/proc/self/task") << " threads, was " << threads;
  size_t fds = CountEntries("/proc/self/fd");

  round(1000, 50);
  // Threads all end. Descriptors: the upstream pool may keep a few more
  // idle handles after a busier round (a handle holds two or three), while
  // one left behind per bad connection of any kind would be 200 or more.
  bool back = BackTo(threads, fds + 12);
  EXPECT_TRUE(back) << "threads " << CountEntries("/proc/self/task") << " (was " << threads << "), descriptors "
                    << CountEntries("/proc/self/fd") << " (was " << fds << ")";
  // And the proxy goes on serving.
  auto c = RunCurl(Out(), {"-x", st->ProxyURL, origin_.http_url("/media/video.mp4")});
  EXPECT_EQ(c.status, 200);
  EXPECT_EQ(Digest(c.out), Digest(video_));
  ::close(silent);
}

// A trust store whose trust check waits until the test lets it go, as
// certutil or a macOS trust query may.
class SlowTrustStore final : public CertificateTrustStore {
 public:
  base::Result<std::vector<std::string>> Install(const std::string&) override { return std::vector<std::string>{}; }
  base::Result<std::vector<std::string>> Uninstall(const std::string&) override { return std::vector<std::string>{}; }
  bool IsTrusted(std::string_view, std::string_view) override {
    std::unique_lock lock(mu_);
    ++checks_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !hold_; });
    return true;
  }
  void Hold(bool hold) {
    std::lock_guard lock(mu_);
    hold_ = hold;
    cv_.notify_all();
  }
  bool WaitChecks(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return checks_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  int checks_ = 0;
};

// Nothing the service calls out to runs under its locks: an event
// subscriber may ask for the status from inside the event, and a slow
// trust check holds up neither certificate requests nor status queries.
TEST_F(CaptureProxyTest, NoLockIsHeldWhileCallingOut) {
  auto slow = std::make_shared<SlowTrustStore>();
  std::unique_ptr<Service> svc;
  std::atomic<int> answered{0};
  Options o;
  o.DataDir = dir_ / "capture";
  o.Enabled = true;
  o.TrustStore = slow;
  o.Emit = [&](std::string_view name, const base::OrderedJson&) {
    if (name == kEventStatus) {
      (void)svc->AppStatus();
      ++answered;
    }
  };
  SystemProxyOptions sp;
  sp.GOOS = "plan9";
  o.SystemProxy = sp;
  svc = std::make_unique<Service>(std::move(o));

  auto started = std::async(std::launch::async, [&] { return svc->StartApp(base::Background()); });
  if (started.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "start never returned: the status asked for from its event waits for the start's lock";
    std::quick_exit(1);
  }
  ASSERT_TRUE(started.get());
  EXPECT_EQ(answered.load(), 1);

  // A stop's status event asks again.
  ASSERT_TRUE(svc->StopApp(base::Background()));
  EXPECT_EQ(answered.load(), 2);
}

// Opens a tunnel (or interception) through the proxy: the CONNECT answer
// is read, nothing more is sent.
std::unique_ptr<httpx::testing::RawClient> OpenConnect(int proxy_port, const std::string& authority) {
  auto c = std::make_unique<httpx::testing::RawClient>("127.0.0.1:" + std::to_string(proxy_port));
  EXPECT_TRUE(c->Send("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n"));
  EXPECT_EQ(c->Read(std::chrono::seconds(20), true).status, 200) << authority;
  return c;
}

int PageThrough(httpx::testing::RawClient& c) {
  if (!c.Send("GET /page.html HTTP/1.1\r\nHost: x\r\n\r\n")) return -1;
  return c.Read(std::chrono::seconds(20)).status;
}

// Connections the proxy takes over are bounded like its own: at the cap
// the one idle longest goes, a tunnel idle for its time-out is closed, and
// a client that never finishes its TLS hello is let go.
TEST_F(CaptureProxyTest, TakenOverConnectionsAreBounded) {
  std::string http_origin = "127.0.0.1:" + std::to_string(origin_.http_port());
  {
    SCOPED_TRACE("cap");
    limits_.MaxConnections = 4;
    auto svc = Make();
    auto st = svc->StartBrowser(base::Background());
    ASSERT_TRUE(st);
    std::vector<std::unique_ptr<httpx::testing::RawClient>> tunnels;
    for (int i = 0; i < 6; ++i) {
      tunnels.push_back(OpenConnect(st->Port, http_origin));
      if (i == 2) {
        EXPECT_EQ(PageThrough(*tunnels[0]), 200);  // the first is no longer the idlest
      }
    }
    EXPECT_TRUE(tunnels[1]->WaitClosed()) << "the idlest tunnel stays open past the cap";
    EXPECT_TRUE(tunnels[2]->WaitClosed()) << "the second idlest tunnel stays open past the cap";
    for (int i : {0, 3, 4, 5}) EXPECT_EQ(PageThrough(*tunnels[i]), 200) << "tunnel " << i;
  }
  {
    SCOPED_TRACE("idle tunnel");
    limits_ = Limits{};
    limits_.TunnelIdleTimeout = std::chrono::seconds(2);
    auto svc = Make();
    auto st = svc->StartBrowser(base::Background());
    ASSERT_TRUE(st);
    auto busy = OpenConnect(st->Port, http_origin);
    auto idle = OpenConnect(st->Port, http_origin);
    EXPECT_EQ(PageThrough(*idle), 200);
    // One tunnel kept busy for longer than the time-out, the other left idle.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    while (std::chrono::steady_clock::now() < until) {
      ASSERT_EQ(PageThrough(*busy), 200);
    }
    EXPECT_TRUE(idle->WaitClosed());
    EXPECT_EQ(PageThrough(*busy), 200);
    EXPECT_TRUE(busy->WaitClosed());
  }
  {
    SCOPED_TRACE("silent TLS client");
    limits_ = Limits{};
    limits_.HandshakeTimeout = std::chrono::seconds(1);
    auto svc = Make(true, true);
    auto st = svc->StartBrowser(base::Background());
    ASSERT_TRUE(st && st->Certificate.Trusted);
    auto silent = OpenConnect(st->Port, "localhost:" + std::to_string(origin_.https_port()));
    EXPECT_TRUE(silent->WaitClosed(std::chrono::seconds(20)));
  }
}

// An intercepted request whose origin fails tells the client why, and the
// mode's status keeps the last such failure with its origin.
TEST_F(CaptureProxyTest, UpstreamFailuresSayWhy) {
  // Origins are checked against roots that do not hold the origin's CA.
  CertificateManager other(dir_ / "other-ca", std::make_shared<TrustedStore>());
  ASSERT_TRUE(other.Status(false).Available);
  Options o;
  o.DataDir = dir_ / "capture";
  o.Enabled = true;
  o.TrustStore = std::make_shared<TrustedStore>();
  o.UpstreamCAFile = other.CACertPath();
  SystemProxyOptions sp;
  sp.GOOS = "plan9";
  o.SystemProxy = sp;
  Service svc(std::move(o));
  auto st = svc.StartApp(base::Background());
  ASSERT_TRUE(st && st->Certificate.Trusted);
  EXPECT_FALSE(ToJson(*st).contains("upstreamError"));
  int dead = netx::FreeLoopbackPort();
  struct Case {
    std::string url;
    std::string body;
    std::string host;
  };
  const Case cases[] = {
      {origin_.https_url("/live/index.m3u8"), "upstream certificate not trusted for localhost",
       "localhost:" + std::to_string(origin_.https_port())},
      {"https://127.0.0.1:" + std::to_string(dead) + "/a.mp4",
       "connection refused by 127.0.0.1:" + std::to_string(dead), "127.0.0.1:" + std::to_string(dead)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = RunCurl(Out(), {"-x", st->ProxyURL, "--cacert", st->Certificate.CAPath, c.url});
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.out, c.body);
    auto j = ToJson(svc.AppStatus());
    ASSERT_TRUE(j.contains("upstreamError")) << j.dump();
    EXPECT_EQ(j["upstreamError"]["host"], c.host);
    EXPECT_EQ(j["upstreamError"]["message"], c.body);
    EXPECT_GT(j["upstreamError"]["at"].get<int64_t>(), 0);
  }
  // Plain forwarding keeps its fixed answer; the status names the origin.
  auto plain = RunCurl(Out(), {"-x", st->ProxyURL, "http://127.0.0.1:" + std::to_string(dead) + "/b.mp4"});
  EXPECT_EQ(plain.status, 502);
  EXPECT_EQ(plain.out, "Bad Gateway");
  EXPECT_EQ(svc.AppStatus().LastUpstreamError->Message, "connection refused by 127.0.0.1:" + std::to_string(dead));
}

// Media whose URL does not show it is found by the answer's media type:
// playlists always, whole video and audio files from 512 KiB; segments,
// small files and ranged answers never.
TEST_F(CaptureProxyTest, MediaFoundByTheAnswersType) {
  struct Case {
    std::string path;
    size_t size;
    std::vector<std::string> curl;  // extra curl arguments
    std::string type;               // empty: not a source
  };
  const Case cases[] = {
      {"/s/master.hlsp", 100, {}, "quillon-core"},
      {"/s/alt.xmpg", 100, {}, "quillon-core"},
      {"/s/manifest.dashm", 100, {}, "quillon-core"},
      {"/v/clip.vid", 600 * 1024, {}, "aria2"},
      {"/a/song.aud", 512 * 1024, {}, "aria2"},
      {"/v/small.vid", 100 * 1024, {}, ""},
      {"/v/seg0.seg", 600 * 1024, {}, ""},
      {"/v/frag.m4sx", 600 * 1024, {}, ""},
      {"/v/ranged.vid", 600 * 1024, {"-r", "0-"}, ""},
      {"/v/part.vid", 600 * 1024, {"-r", "0-99"}, ""},
  };
  auto svc = Make();
  auto st = svc->StartBrowser(base::Background());
  ASSERT_TRUE(st);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    origin_.Put(c.path.substr(1), testing::Bytes(c.size, 3));
    std::vector<std::string> args = {"-x", st->ProxyURL};
    args.insert(args.end(), c.curl.begin(), c.curl.end());
    args.push_back(origin_.http_url(c.path));
    int status = RunCurl(Out(), args).status;
    EXPECT_TRUE(status == 200 || status == 206) << status;
    std::optional<Source> found;
    for (const auto& s : svc->Sources("browser")) {
      if (s.URL == origin_.http_url(c.path)) found = s;
    }
    if (c.type.empty()) {
      EXPECT_FALSE(found) << "listed as " << found->Type;
      continue;
    }
    ASSERT_TRUE(found);
    EXPECT_EQ(found->Type, c.type);
    EXPECT_EQ(ToJson(*found)["detectedBy"], "content-type");
  }
  // A URL that shows media is found by it, as before, and not marked.
  ASSERT_EQ(RunCurl(Out(), {"-x", st->ProxyURL, origin_.http_url("/live/index.m3u8")}).status, 200);
  for (const auto& s : svc->Sources("browser")) {
    if (s.URL == origin_.http_url("/live/index.m3u8")) {
      EXPECT_FALSE(ToJson(s).contains("detectedBy"));
    }
  }
}

// Origins are verified against the roots OpenSSL trusts, SSL_CERT_FILE
// included, for forwarded requests as for the WebSocket path.
TEST_F(CaptureProxyTest, UpstreamTrustsTheRootsOpenSSLDoes) {
  ::setenv("SSL_CERT_FILE", origin_.ca_file().c_str(), 1);
  Options o;
  o.DataDir = dir_ / "capture";
  o.Enabled = true;
  o.TrustStore = std::make_shared<TrustedStore>();
  SystemProxyOptions sp;
  sp.GOOS = "plan9";
  o.SystemProxy = sp;
  auto svc = std::make_unique<Service>(std::move(o));  // no test bundle: the system's roots
  auto st = svc->StartApp(base::Background());
  ::unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(st && st->Certificate.Trusted);
  auto r = RunCurl(Out(), {"-x", st->ProxyURL, "--cacert", st->Certificate.CAPath, origin_.https_url("/live/index.m3u8")});
  EXPECT_EQ(r.status, 200) << r.out;
  EXPECT_NE(r.out.find("#EXTM3U"), std::string::npos);
}

}  // namespace
}  // namespace quillon::capture
