// Measures one job poll two ways on the same engine program in the same
// run: tools/call of quillon_get_job on /mcp (bearer gate, JSON-RPC, schema
// check, structured result) and POST /api/v1/automation/jobs/get (the plain
// route), each over one kept-alive connection on 127.0.0.1. Prints requests
// per second and p99 latency of both and the MCP path's ratio to the plain
// route (aim: at least 0.8), then the engine's resident memory before and
// after 100,000 MCP calls (aim: growth within 5 MB).
//
//   build/release/bin/bench_mcp_calls [--rounds N] [--per-round N] [--calls N]
//
// The engine is bin/server beside this program, on a fresh data folder,
// with MCP enabled; the job is a stored task that is never started, so both
// paths read the same task row and the scheduler's table each time.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/base/json.h"
#include "common/base/temp_dir.h"
#include "common/netx/free_port.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using quillon::base::Json;

// Written to the engine's config and sent in the Authorization header, so both places must use
// this one constant.
constexpr const char* kToken = "bench-token-0123456789";

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench_mcp_calls: %s\n", what.c_str());
  std::exit(1);
}

// One kept-alive HTTP/1.1 connection: a request out, one whole answer in.
class Conn {
 public:
  explicit Conn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Die("connect failed");
    // Turns off Nagle's algorithm, so a small request leaves at once instead of possibly waiting
    // for an acknowledgement, which would distort the latencies.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Conn() { ::close(fd_); }

  // The status and body of the answer to request.
  std::pair<int, std::string> Exchange(const std::string& request) {
    // send may accept part of the data, so the loop goes on from the first unsent byte.
    for (size_t sent = 0; sent < request.size();) {
      ssize_t n = ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) Die("send failed");
      sent += static_cast<size_t>(n);
    }
    size_t head_end;
    while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos) Fill();
    std::string head = buf_.substr(0, head_end);
    // The match is exact in case and blank, and the 16 below is its length. An answer without this
    // header ends the run, since its end could not be found.
    size_t cl = head.find("Content-Length: ");
    if (cl == std::string::npos) Die("answer without Content-Length: " + head);
    size_t length = std::stoul(head.substr(cl + 16));
    while (buf_.size() < head_end + 4 + length) Fill();
    // In "HTTP/1.1 200 OK" the three status digits start at index 9.
    int status = std::stoi(head.substr(9, 3));
    std::string body = buf_.substr(head_end + 4, length);
    // Removes just this answer. Bytes read beyond it stay in the buffer as the start of the next
    // one.
    buf_.erase(0, head_end + 4 + length);
    return {status, std::move(body)};
  }

 private:
  // Blocks until some bytes arrive and appends them to buf_. Exchange calls it until the head, and
  // then the body, is complete.
  void Fill() {
    char tmp[16384];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) Die("connection closed");
    buf_.append(tmp, static_cast<size_t>(n));
  }
  int fd_;
  std::string buf_;
};

// Builds the whole request as one string. extra holds further header lines, and each must end in
// CRLF because Content-Length follows directly.
std::string Post(int port, const std::string& path, const std::string& body, const std::string& extra = "") {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: application/json\r\n" + extra + "Content-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// Reads the resident size in kB: atol skips the blanks after "VmRSS:" and stops before the unit.
// Gives -1 when the line can't be found, for example once the process has gone.
long RssKB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

struct Figures {
  double rps = 0;
  double p99_us = 0;
};

// Sends the same request n times, one after another, so the rate follows directly from the latency
// of a single connection. An answer without status 200 or the expected text ends the run, so
// errors can't pass as fast answers.
Figures Measure(Conn& c, const std::string& request, int n, const char* expect) {
  std::vector<double> us;
  us.reserve(static_cast<size_t>(n));
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    auto [status, body] = c.Exchange(request);
    // The latency is taken before the answer is checked, so the check counts toward the total time
    // but not toward p99.
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (status != 200 || body.find(expect) == std::string::npos) Die("unexpected answer: " + body);
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(us.begin(), us.end());
  // For 3,000 samples, 0.99 * 2999 is 2969.01, so the sorted value at index 2969 is the p99.
  return {n / secs, us[static_cast<size_t>(0.99 * (us.size() - 1))]};
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 15, per_round = 3000, calls = 100000;
  // Steps by two because options come as name and value pairs; an unknown name ends the program.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    int v = std::atoi(argv[i + 1]);
    if (a == "--rounds") rounds = v;
    else if (a == "--per-round") per_round = v;
    else if (a == "--calls") calls = v;
    else Die("unknown option " + a);
  }

  // Declared before the reaper, so it is destroyed after it: the engine has been stopped by the
  // time the folder's own cleanup runs.
  quillon::testing::TempDir tmp;
  fs::path home = tmp.path();
  // The stream is a temporary and closes with this statement, so the config is complete before the
  // engine starts.
  std::ofstream(home / "config.json") << R"({"mcpEnabled": true, "mcpToken": ")" << kToken << R"("})";
  const std::string program = (fs::canonical("/proc/self/exe").parent_path() / "server").string();
  const int port = quillon::netx::FreeLoopbackPort();
  std::vector<std::string> args = {program,
                                   "-config-path",
                                   (home / "config.json").string(),
                                   "-db-path",
                                   (home / "data").string(),
                                   "-plugins-path",
                                   (home / "plugins").string(),
                                   "-logs-path",
                                   (home / "logs").string(),
                                   "-default-download-path",
                                   (home / "downloads").string(),
                                   "-ffmpeg-path",
                                   "/usr/bin/ffmpeg",
                                   "-port",
                                   std::to_string(port)};
  // The child sends both outputs to /dev/null and becomes the engine. If exec fails it leaves with
  // 127, and the parent notices through the start-up deadline below.
  pid_t pid = ::fork();
  if (pid == 0) {
    int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    std::vector<char*> argv_c;
    for (auto& a : args) argv_c.push_back(a.data());
    argv_c.push_back(nullptr);
    ::execv(program.c_str(), argv_c.data());
    ::_exit(127);
  }
  // Stops the engine and waits for it when main returns. The connections are declared later and so
  // are closed first.
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } reaper{pid};

  // Wait for the engine to answer.
  std::string job_id;
  // A socket whose connect failed is not reused; each attempt opens a new one, every 50 ms for up
  // to 30 seconds.
  for (auto deadline = Clock::now() + std::chrono::seconds(30);;) {
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool up = ::connect(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(probe);
    if (up) break;
    if (Clock::now() > deadline) Die("the engine did not start: " + program);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  // Each path keeps its own connection for the whole run, so connection set-up doesn't enter the
  // figures.
  Conn plain(port), mcp(port);
  {
    auto [status, body] =
        plain.Exchange(Post(port, "/api/v1/tasks/create", R"({"url":"http://127.0.0.1:9/never.mp4","name":"bench"})"));
    auto j = quillon::base::ParseJson(body);
    if (status != 200 || !j || (*j)["code"] != "0") Die("tasks/create: " + body);
    // The job id is the task id with the prefix "download:", and both requests below ask for this
    // same job.
    job_id = "download:" + (*j)["data"]["id"].get<std::string>();
  }
  // Both requests are built once, before timing, so the loops measure the exchange and not the
  // making of JSON.
  const std::string plain_req = Post(port, "/api/v1/automation/jobs/get", Json{{"jobId", job_id}}.dump());
  const std::string mcp_req =
      Post(port, "/mcp",
           Json{{"jsonrpc", "2.0"},
                {"id", 1},
                {"method", "tools/call"},
                {"params", {{"name", "quillon_get_job"}, {"arguments", {{"jobId", job_id}}}}}}
               .dump(),
           std::string("Authorization: Bearer ") + kToken +
               "\r\nAccept: application/json, text/event-stream\r\nMCP-Protocol-Version: 2025-11-25\r\n");
  // These are matched as raw text, so they depend on the answer having no blanks between tokens
  // and, for the second, on jobId coming first.
  const char* plain_expect = "\"status\":\"queued\"";
  const char* mcp_expect = "\"structuredContent\":{\"jobId\"";

  // Warm both paths, then alternate rounds so load changes hit both alike.
  Measure(plain, plain_req, 2000, plain_expect);
  Measure(mcp, mcp_req, 2000, mcp_expect);
  std::vector<Figures> p, m;
  for (int r = 0; r < rounds; ++r) {
    p.push_back(Measure(plain, plain_req, per_round, plain_expect));
    m.push_back(Measure(mcp, mcp_req, per_round, mcp_expect));
  }
  // Takes the vector by value, so sorting leaves the caller's order alone. Rate and p99 are ranked
  // separately and may come from different rounds; with 15 rounds the middle is index 7.
  auto median = [](std::vector<Figures> v, auto field) {
    std::sort(v.begin(), v.end(), [&](const Figures& a, const Figures& b) { return a.*field < b.*field; });
    return v[v.size() / 2].*field;
  };
  double p_rps = median(p, &Figures::rps), m_rps = median(m, &Figures::rps);
  double p_p99 = median(p, &Figures::p99_us), m_p99 = median(m, &Figures::p99_us);
  std::printf("job poll over one kept-alive connection, median of %d rounds of %d requests\n", rounds, per_round);
  std::printf("  POST /api/v1/automation/jobs/get : %9.0f req/s  p99 %7.1f us\n", p_rps, p_p99);
  std::printf("  /mcp tools/call quillon_get_job  : %9.0f req/s  p99 %7.1f us\n", m_rps, m_p99);
  // 8,000 req/s on /mcp against 10,000 on the plain route gives 0.80, which just meets the aim.
  std::printf("  ratio MCP/plain (req/s)          : %9.2f  (aim >= 0.80)\n", m_rps / p_rps);

  // Read after the warm-up and the timed rounds, so memory the engine takes on first use is not
  // counted as growth over the following calls.
  long before = RssKB(pid);
  Measure(mcp, mcp_req, calls, mcp_expect);
  long after = RssKB(pid);
  std::printf("engine memory across %d MCP calls: %ld kB -> %ld kB (growth %+ld kB, aim <= 5120 kB)\n", calls, before,
              after, after - before);
  return 0;
}
