// Debian's aria2c under the pseudo-terminal, downloading from a local
// server, read with aria2c console patterns.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "common/base/temp_dir.h"
#include "bench/line_parse/recorded_patterns.h"
#include "internal/pkg/downloader/parser/line_handler.h"
#include "internal/pkg/downloader/runner/pty_runner.h"

namespace quillon::runner {
namespace {

using namespace std::chrono_literals;

// Serves one file slowly enough for aria2c to redraw its progress line:
// every request gets size bytes in 64 KiB pieces, one per pause.
class SlowFileServer {
 public:
  SlowFileServer(size_t size, std::chrono::milliseconds pause) : size_(size), pause_(pause) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zero-initialized, so the port stays 0 and bind picks a free one; getsockname reads it back
    // below.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // From here on the kernel queues connections, so a client may connect before the accepting
    // thread has started running.
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  // The order matters. stop_ ends the sending loops, and the shutdown wakes a blocked accept4 so
  // that Accept returns. Only the accepting thread appends to conns_, so it is joined before the
  // list is walked. The descriptor is closed last, when no thread uses its number any more.
  ~SlowFileServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    for (auto& t : conns_) t.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  void Accept() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      conns_.emplace_back([this, c] { Serve(c); });
    }
  }
  void Serve(int c) {
    std::string req;
    char buf[1024];
    // The blank line that ends the request headers may be split between two reads, so the whole
    // text gathered so far is searched. What was asked for is not looked at.
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.append(buf, size_t(n));
    }
    std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(size_) +
        "\r\nConnection: close\r\n\r\n";
    // MSG_NOSIGNAL turns a hung-up client into a failed send; otherwise SIGPIPE could end the test
    // process. A short send also counts as failure and ends the response.
    bool ok = ::send(c, head.data(), head.size(), MSG_NOSIGNAL) == ssize_t(head.size());
    const std::string piece(64 * 1024, 'q');
    for (size_t sent = 0; ok && sent < size_ && !stop_; sent += piece.size()) {
      // The last piece is cut to what remains, so the body matches Content-Length even when size_
      // is not a multiple of 64 KiB.
      size_t n = std::min(piece.size(), size_ - sent);
      ok = ::send(c, piece.data(), n, MSG_NOSIGNAL) == ssize_t(n);
      std::this_thread::sleep_for(pause_);
    }
    ::close(c);
  }

  size_t size_;
  std::chrono::milliseconds pause_;
  int fd_ = -1;
  int port_ = 0;
  // Atomic because the destructor sets it while connection threads read it.
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> conns_;
};

TEST(Aria2cTest, RealProgressLinesBecomeEvents) {
  if (::access("/usr/bin/aria2c", X_OK) != 0) GTEST_SKIP() << "aria2c is not installed";
  // 4 MiB makes 64 pieces, so with a 40 ms pause after each a full response takes at least 2.56 s.
  const size_t kSize = 4 << 20;
  SlowFileServer server(kSize, 40ms);
  // A folder of this run's own: two test runs on one machine must not share it.
  quillon::testing::TempDir tmp;
  const std::filesystem::path dir = tmp.path();

  auto line_parser = parser::NewLineParser(bench::Aria2cBenchPatterns());
  ASSERT_TRUE(line_parser.has_value()) << line_parser.error().Message();
  parser::ProgressTracker tracker;
  // The runner delivers lines on its reading thread, so the lists that the callbacks fill are
  // guarded by this mutex.
  std::mutex mu;
  std::vector<model::ProgressEvent> ready, progress;
  std::vector<std::string> messages, destinations;
  model::Callbacks cb;
  cb.OnReady = [&](const model::ProgressEvent& e) {
    std::lock_guard lock(mu);
    ready.push_back(e);
  };
  cb.OnProgress = [&](const model::ProgressEvent& e) {
    std::lock_guard lock(mu);
    progress.push_back(e);
  };
  cb.OnMessage = [&](const model::MessageEvent& e) {
    std::lock_guard lock(mu);
    messages.push_back(e.Message);
  };
  cb.OnDestination = [&](const model::TaskID&, const std::string& path) {
    std::lock_guard lock(mu);
    destinations.push_back(path);
  };
  parser::LineHandler handler("task-1", *line_parser, cb, tracker);

  PTYRunner r;
  // Run joins its reading thread before it returns success, so the checks below see the events of
  // the whole output. Without preallocation, the file's size at the end reflects what was written
  // to it.
  auto st = r.Run(
      base::Background(), "/usr/bin/aria2c",
      {"--dir=" + dir.string(), "--out=clip.mp4", "--allow-overwrite=true", "--file-allocation=none",
       "--summary-interval=0", "--max-tries=1", "http://127.0.0.1:" + std::to_string(server.port()) + "/clip.mp4"},
      [&](std::string_view line) { handler.HandleLine(line); });
  ASSERT_TRUE(st.has_value()) << st.error().Message();

  std::lock_guard lock(mu);
  // The same line can be delivered provisionally and again when complete, yet exactly one ready
  // event is accepted.
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].Type, "ready");
  ASSERT_FALSE(progress.empty()) << "aria2c printed no progress line";
  for (const auto& e : progress) {
    EXPECT_EQ(e.ID, "task-1");
    EXPECT_GT(e.Percent, 0);
    EXPECT_LE(e.Percent, 100);
    EXPECT_FALSE(e.Speed.empty());
    EXPECT_NE(e.Speed.find("B"), std::string::npos) << e.Speed;  // "1.2MiB", "640KiB"
  }
  ASSERT_FALSE(destinations.empty());
  // Only the last destination has to match; earlier entries may differ.
  EXPECT_EQ(destinations.back(), (dir / "clip.mp4").string());
  EXPECT_TRUE(handler.LastOutputError().empty()) << handler.LastOutputError();
  EXPECT_EQ(std::filesystem::file_size(dir / "clip.mp4"), kSize);
}

}  // namespace
}  // namespace quillon::runner
