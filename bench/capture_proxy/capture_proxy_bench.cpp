// bench_capture_proxy [--seconds N] [--connections N] [--tunnels N]
//
// One nginx origin on 127.0.0.1 (HTTP and HTTPS, a 1 KiB and a 1 MiB file)
// and three proxies in the same run: the capture proxy (this process),
// tinyproxy and mitmproxy (mitmdump). Prints, with ratios:
//   - plain HTTP forwarding, wrk through each proxy: requests/s and MiB/s;
//   - intercepted HTTPS with keep-alive, against mitmproxy: a client of
//     our own does CONNECT, then TLS trusting the proxy's CA, then requests
//     on that connection;
//   - this process's resident memory and thread count with --tunnels
//     (6,000) idle CONNECTs, measured first, before any other run; the
//     proxy keeps at most its connection cap of them open (the idlest
//     close first), so memory and threads stay bounded.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/httpx/conn.h"
#include "common/httpx/tls.h"
#include "common/netx/free_port.h"
#include "common/procx/procx.h"
#include "internal/pkg/capture/service.h"
#include "internal/pkg/capture/test_origin.h"
#include "internal/pkg/capture/trust_store.h"

namespace fs = std::filesystem;
using namespace quillon;
using Clock = std::chrono::steady_clock;

namespace {

int g_seconds = 5;
int g_connections = 32;
int g_tunnels = 6000;
bool g_tunnels_only = false;

size_t Threads() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

class TrustedStore final : public capture::CertificateTrustStore {
 public:
  base::Result<std::vector<std::string>> Install(const std::string&) override { return std::vector<std::string>{}; }
  base::Result<std::vector<std::string>> Uninstall(const std::string&) override { return std::vector<std::string>{}; }
  bool IsTrusted(std::string_view, std::string_view) override { return true; }
};

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

long RssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

struct Rate {
  double rps = 0;
  double mibps = 0;
};

// wrk through a proxy: every request carries the absolute URL.
// closing: every request asks for its connection to be closed, so a
// proxy that keeps connections alive and one that does not are compared
// alike.
Rate Wrk(int proxy_port, const std::string& url, const std::string& dir, bool closing = false) {
  std::string script = dir + "/proxy.lua";
  std::ofstream(script) << "wrk.method = \"GET\"\nwrk.path = \"" << url << "\"\n"
                        << (closing ? "wrk.headers[\"Connection\"] = \"close\"\n" : "");
  procx::Command cmd;
  cmd.name = "wrk";
  cmd.args = {"-t2",
              "-c" + std::to_string(g_connections),
              "-d" + std::to_string(g_seconds) + "s",
              "-s",
              script,
              "http://127.0.0.1:" + std::to_string(proxy_port)};
  auto r = procx::CombinedOutput(base::Background(), cmd);
  Rate out;
  if (size_t at = r.output.find("Requests/sec:"); at != std::string::npos) {
    out.rps = std::strtod(r.output.c_str() + at + 13, nullptr);
  }
  if (size_t at = r.output.find("Transfer/sec:"); at != std::string::npos) {
    char* end = nullptr;
    double v = std::strtod(r.output.c_str() + at + 13, &end);
    std::string unit(end, 2);
    out.mibps = unit == "GB" ? v * 1024 : unit == "MB" ? v : unit == "KB" ? v / 1024 : v / 1048576;
  }
  if (r.output.find("Non-2xx") != std::string::npos || r.output.find("Socket errors") != std::string::npos) {
    std::fprintf(stderr, "wrk saw errors:\n%s\n", r.output.c_str());
  }
  return out;
}

// Keep-alive HTTPS through an intercepting proxy: each connection does
// CONNECT, TLS with the proxy's CA, then requests until time is up.
Rate InterceptedHTTPS(int proxy_port, int origin_port, const std::string& path, const std::string& ca_file,
                      size_t body_size) {
  auto cfg = httpx::NewTLSClientConfig(ca_file);
  if (!cfg) {
    std::fprintf(stderr, "tls config: %s\n", cfg.error().Message().c_str());
    return {};
  }
  std::atomic<long> done{0};
  std::atomic<long> failed{0};
  auto until = Clock::now() + std::chrono::seconds(g_seconds);
  std::string authority = "localhost:" + std::to_string(origin_port);
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
  std::vector<std::thread> threads;
  for (int i = 0; i < g_connections; ++i) {
    threads.emplace_back([&] {
      while (Clock::now() < until) {
        auto conn = httpx::DialTCP("127.0.0.1:" + std::to_string(proxy_port), std::chrono::seconds(5));
        if (!conn) {
          ++failed;
          return;
        }
        (void)(*conn)->Write("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
        std::string head;
        char c;
        while (head.find("\r\n\r\n") == std::string::npos) {
          auto n = (*conn)->Read(&c, 1);
          if (!n || *n == 0) break;
          head.push_back(c);
        }
        if (head.find(" 200") == std::string::npos) {
          ++failed;
          return;
        }
        auto tls = httpx::NewTLSClientConn(std::move(*conn), "localhost", *cfg);
        tls->SetReadDeadline(Clock::now() + std::chrono::seconds(30));
        if (!tls->Handshake()) {
          ++failed;
          return;
        }
        std::string buf(256 * 1024, '\0');
        while (Clock::now() < until) {
          if (!tls->Write(request)) break;
          // Read the head, then Content-Length bytes.
          std::string got;
          size_t need = std::string::npos;
          bool ok = true;
          while (true) {
            auto n = tls->Read(buf.data(), buf.size());
            if (!n || *n == 0) {
              ok = false;
              break;
            }
            got.append(buf.data(), *n);
            if (need == std::string::npos) {
              size_t end = got.find("\r\n\r\n");
              if (end == std::string::npos) continue;
              std::string lower = got.substr(0, end);
              for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
              size_t cl = lower.find("content-length:");
              size_t len = cl == std::string::npos ? body_size : std::strtoul(lower.c_str() + cl + 15, nullptr, 10);
              need = end + 4 + len;
            }
            if (got.size() >= need) break;
          }
          if (!ok) break;
          ++done;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  if (failed) std::fprintf(stderr, "%ld connections failed\n", failed.load());
  Rate r;
  r.rps = static_cast<double>(done.load()) / g_seconds;
  r.mibps = r.rps * static_cast<double>(body_size) / 1048576.0;
  return r;
}

struct Peer {
  std::unique_ptr<procx::Child> child;
  int port = 0;
};

Peer StartTinyproxy(const std::string& dir) {
  Peer p;
  p.port = netx::FreeLoopbackPort();
  std::string conf = dir + "/tinyproxy.conf";
  std::ofstream(conf) << "Port " << p.port << "\nListen 127.0.0.1\nTimeout 600\nMaxClients 1024\nLogLevel Critical\n"
                      << "LogFile \"" << dir << "/tinyproxy.log\"\nAllow 127.0.0.1\nDisableViaHeader Yes\n";
  procx::Command cmd;
  cmd.name = "tinyproxy";
  cmd.args = {"-d", "-c", conf};
  auto c = procx::Start(cmd);
  if (c && capture::testing::WaitListening(p.port)) p.child = std::move(*c);
  return p;
}

Peer StartMitmdump(const std::string& dir, const std::string& bundle) {
  Peer p;
  p.port = netx::FreeLoopbackPort();
  procx::Command cmd;
  cmd.name = "mitmdump";
  cmd.args = {"--listen-host",
              "127.0.0.1",
              "-p",
              std::to_string(p.port),
              "-q",
              "--set",
              "confdir=" + dir + "/mitm",
              "--set",
              "ssl_verify_upstream_trusted_ca=" + bundle,
              "--set",
              "connection_strategy=lazy"};
  auto c = procx::Start(cmd);
  if (!c) return p;
  p.child = std::move(*c);
  if (!capture::testing::WaitListening(p.port)) p.child.reset();
  return p;
}

void Row(const char* what, const Rate& ours, const Rate& peer, const char* peer_name) {
  std::printf("%-34s quillon %10.1f req/s %9.1f MiB/s | %-9s %10.1f req/s %9.1f MiB/s | ratio %.2fx\n", what, ours.rps,
              ours.mibps, peer_name, peer.rps, peer.mibps, peer.rps > 0 ? ours.rps / peer.rps : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--seconds") g_seconds = std::atoi(argv[i + 1]);
    if (a == "--connections") g_connections = std::atoi(argv[i + 1]);
    if (a == "--tunnels") g_tunnels = std::atoi(argv[i + 1]);
    if (a == "--tunnels-only") g_tunnels_only = std::atoi(argv[i + 1]) != 0;
  }
  ::signal(SIGPIPE, SIG_IGN);
  struct rlimit lim;
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);

  capture::testing::NginxOrigin origin;
  if (!origin.ok()) {
    std::fprintf(stderr, "nginx: %s\n", origin.why().c_str());
    return 1;
  }
  origin.Put("1k.bin", capture::testing::Bytes(1024, 1));
  origin.Put("1m.bin", capture::testing::Bytes(1 << 20, 2));
  std::string dir = origin.Path("bench");
  fs::create_directories(dir);

  {
    // First, while the process is fresh: memory with open tunnels (a
    // service without trust tunnels every CONNECT).
    capture::Options to;
    to.DataDir = dir + "/tunnels";
    to.Enabled = true;
    capture::SystemProxyOptions sp;
    sp.GOOS = "none";
    to.SystemProxy = sp;
    capture::Service tunnels(std::move(to));
    auto ts = tunnels.StartBrowser(base::Background());
    long before = RssKiB();
    std::vector<std::unique_ptr<httpx::Conn>> open;
    for (int i = 0; i < g_tunnels; ++i) {
      auto c = httpx::DialTCP("127.0.0.1:" + std::to_string(ts->Port), std::chrono::seconds(5));
      if (!c) break;
      std::string authority = "127.0.0.1:" + std::to_string(origin.http_port());
      (void)(*c)->Write("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
      char buf[39];
      size_t got = 0;
      while (got < sizeof(buf)) {
        auto n = (*c)->Read(buf + got, sizeof(buf) - got);
        if (!n || *n == 0) break;
        got += *n;
      }
      if (got == sizeof(buf)) open.push_back(std::move(*c));
    }
    long with = RssKiB();
    size_t threads = Threads();
    // The proxy closes the idlest beyond its cap; count what is still open.
    size_t alive = 0;
    for (auto& c : open) {
      c->SetReadDeadline(httpx::Clock::now() + std::chrono::milliseconds(1));
      char b;
      auto n = c->Read(&b, 1);
      if (!n && base::Is(n.error(), httpx::ErrTimeout())) ++alive;
    }
    std::printf(
        "idle CONNECTs %zu answered, %zu still open: resident %.1f MiB for the whole bench process (%.1f MiB "
        "before them), %zu threads, aim < 64 MB and bounded threads\n",
        open.size(), alive, with / 1024.0, before / 1024.0, threads);
    for (auto& c : open) c->Close();
  }
  if (g_tunnels_only) return 0;
  capture::Options o;
  o.DataDir = dir + "/capture";
  o.Enabled = true;
  o.UpstreamCAFile = origin.bundle_file();
  o.TrustStore = std::make_shared<TrustedStore>();
  capture::SystemProxyOptions sp;
  sp.GOOS = "none";
  o.SystemProxy = sp;
  capture::Service svc(std::move(o));
  auto st = svc.StartBrowser(base::Background());
  if (!st) {
    std::fprintf(stderr, "capture proxy: %s\n", st.error().Message().c_str());
    return 1;
  }
  Peer tiny = StartTinyproxy(dir);
  Peer mitm = StartMitmdump(dir, origin.bundle_file());
  std::printf("capture proxy bench: %d s per run, %d connections, machine load %s", g_seconds, g_connections,
              Slurp("/proc/loadavg").c_str());
  if (!tiny.child) std::printf("tinyproxy did not start; its rows are empty\n");
  if (!mitm.child) std::printf("mitmdump did not start; its rows are empty\n");

  for (const char* file : {"/1k.bin", "/1m.bin"}) {
    std::string url = origin.http_url(file);
    Rate ours = Wrk(st->Port, url, dir);
    Rate t = tiny.child ? Wrk(tiny.port, url, dir) : Rate{};
    Rate m = mitm.child ? Wrk(mitm.port, url, dir) : Rate{};
    std::string label = std::string("plain HTTP ") + (file + 1);
    Row(label.c_str(), ours, t, "tinyproxy");
    Row(label.c_str(), ours, m, "mitmdump");
    // tinyproxy closes every client connection after its answer; the same
    // rule for both.
    Rate ours_closing = Wrk(st->Port, url, dir, true);
    Rate t_closing = tiny.child ? Wrk(tiny.port, url, dir, true) : Rate{};
    label = std::string("plain HTTP closing ") + (file + 1);
    Row(label.c_str(), ours_closing, t_closing, "tinyproxy");
  }

  std::string mitm_ca = dir + "/mitm/mitmproxy-ca-cert.pem";
  for (auto [file, size] : {std::pair{"/1k.bin", size_t{1024}}, std::pair{"/1m.bin", size_t{1} << 20}}) {
    Rate ours = InterceptedHTTPS(st->Port, origin.https_port(), file, st->Certificate.CAPath, size);
    Rate m = mitm.child ? InterceptedHTTPS(mitm.port, origin.https_port(), file, mitm_ca, size) : Rate{};
    std::string label = std::string("intercepted HTTPS keep-alive ") + (file + 1);
    Row(label.c_str(), ours, m, "mitmdump");
  }
  mitm.child.reset();
  tiny.child.reset();

  return 0;
}
