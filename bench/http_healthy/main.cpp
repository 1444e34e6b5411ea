// Drives GET /api/v1/healthy of the engine's HTTP server with wrk at 64
// keep-alive connections, beside nginx serving a small static file with the
// same settings in the same run, and prints requests per second, p99
// latency and their ratios. Then holds 1,000 idle keep-alive connections to
// each and prints their resident memory.
//
//   bench_http_healthy [--seconds N] [--threads N] [--connections N] [--idle N]
//
// The engine runs in a child process (this program with --serve PORT) whose
// standard output, and with it the access log, goes to /dev/null.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/base/strings.h"
#include "internal/api/server/server.h"
#include "common/netx/free_port.h"

using quillon::netx::FreeLoopbackPort;

// POSIX leaves this declaration to the program. Handing it to posix_spawnp gives the children this
// process's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// Returns a connected loopback socket that the caller must close, or -1. SOCK_CLOEXEC keeps these
// sockets from leaking into programs spawned later.
int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends one keep-alive GET and reads until the answer's head and a body of
// the announced length arrived.
bool Request(int fd, const std::string& path) {
  // HTTP/1.1 connections persist unless a header says otherwise, so the socket stays open after
  // the answer, which HoldIdle relies on.
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return false;
  std::string got;
  char buf[4096];
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    // Zero means the peer closed the connection and a negative value means an error; in both cases
    // the answer is incomplete.
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
    size_t end = got.find("\r\n\r\n");
    // The head may arrive in several pieces, so the search runs again over the whole text after
    // each read.
    if (end == std::string::npos) continue;
    // Header names are case-insensitive, so the head is lowered before the search.
    std::string head = quillon::base::ToLower(got.substr(0, end));
    size_t at = head.find("content-length:");
    if (at == std::string::npos) return true;
    // The offset 15 skips "content-length:", and stoul skips the blank after it. With the head
    // ending at byte 120 and a length of 37, the answer is complete at 120 + 4 + 37 = 161 bytes.
    if (got.size() >= end + 4 + std::stoul(head.substr(at + 15))) return true;
  }
}

// Tries up to 200 times with 50 ms between tries, so about 10 seconds of waiting when connections
// are refused at once. A full answer is required, because a listening socket alone does not show
// that requests are served.
bool WaitReady(int port, const std::string& path) {
  for (int i = 0; i < 200; ++i) {
    int fd = Connect(port);
    if (fd >= 0) {
      bool ok = Request(fd, path);
      ::close(fd);
      if (ok) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Starts a program found through PATH and returns its pid, which the caller has to wait for. A
// negative stdout_fd leaves standard output as it is. The argv pointers refer to the strings in
// args, which outlive the spawn call.
pid_t Spawn(const std::vector<std::string>& args, int stdout_fd) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The duplicate made on descriptor 1 does not carry the close-on-exec flag, so a descriptor
  // opened with O_CLOEXEC still works as the child's output.
  if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&fa, stdout_fd, 1);
  pid_t pid = -1;
  posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

std::string RunCapture(const std::vector<std::string>& args) {
  int p[2];
  if (::pipe(p) != 0) return {};
  // The parent has to close its own write end right after this, or the read loop would never see
  // end of file. Reading to the end before waitpid also keeps the child from blocking on a full
  // pipe while the parent waits for its exit.
  pid_t pid = Spawn(args, p[1]);
  ::close(p[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

struct WrkResult {
  double rps = 0;
  double p99_ms = 0;
};

// Converts a latency with its unit to milliseconds: 850 "us" gives 0.85 and 1.2 "s" gives 1200.
// "ms" falls through unchanged.
double ToMs(double v, const std::string& unit) {
  if (unit == "us") return v / 1000;
  if (unit == "s") return v * 1000;
  if (unit == "m") return v * 60000;
  return v;
}

// Runs wrk once and picks two figures out of its text report. A figure that isn't found stays 0,
// which main checks before dividing.
WrkResult Wrk(int port, int threads, int connections, int seconds) {
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/v1/healthy";
  std::string out = RunCapture({"wrk", "-t" + std::to_string(threads), "-c" + std::to_string(connections),
                                "-d" + std::to_string(seconds) + "s", "--latency", url});
  WrkResult r;
  // "Requests/sec: 12345.67" and, under "Latency Distribution", "99%   1.23ms".
  for (const std::string& line : quillon::base::Split(out, "\n")) {
    auto fields = quillon::base::Fields(line);
    if (fields.size() == 2 && fields[0] == "Requests/sec:") r.rps = std::stod(fields[1]);
    if (fields.size() == 2 && fields[0] == "99%") {
      // Finds where the number ends: in "1.23ms" the unit starts at index 4, giving 1.23 and "ms".
      size_t unit = fields[1].find_first_not_of("0123456789.");
      if (unit != std::string::npos && unit > 0)
        r.p99_ms = ToMs(std::stod(fields[1].substr(0, unit)), fields[1].substr(unit));
    }
  }
  // Problems are printed to standard error, but the figures are still returned and the run goes
  // on.
  if (out.find("Non-2xx") != std::string::npos || out.find("Socket errors") != std::string::npos) {
    std::fprintf(stderr, "wrk reported problems:\n%s\n", out.c_str());
  }
  return r;
}

// Resident memory of pid and its children (nginx's workers), in MiB.
double RssMiB(pid_t pid) {
  // The kernel reports VmRSS in kB, hence the division by 1024. A process that has already gone
  // contributes 0.
  auto rss_of = [](pid_t p) -> double {
    std::ifstream in("/proc/" + std::to_string(p) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
  };
  double total = rss_of(pid);
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    // The program name sits in parentheses and may itself contain blanks or parentheses, so fields
    // are counted from the last one. "812 (nginx) S 800" leaves "S 800", that is the state and
    // then the parent pid.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    // Adds direct children, not deeper descendants. Pages shared between processes count once for
    // each process that has them resident.
    if (ppid == pid) total += rss_of(std::stoi(name));
  }
  return total;
}

// Opens n keep-alive connections that each made one request; returns them.
std::vector<int> HoldIdle(int port, int n) {
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    int fd = Connect(port);
    if (fd < 0 || !Request(fd, "/api/v1/healthy")) {
      if (fd >= 0) ::close(fd);
      // The first failure ends the loop, so the result can be shorter than n; main compares its
      // size with the number asked for.
      break;
    }
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  return fds;
}

// Body of the child process. A return from Run means that serving has ended, so the exit code is 1
// whatever the reason.
int Serve(int port, const std::string& dir) {
  quillon::config::Settings values;
  values.ConfigPath = dir + "/config.json";
  values.LogDir = dir;
  // The server gets a pointer to cfg through deps. Static storage keeps the object alive beyond
  // the server, which is destroyed when this function returns.
  static quillon::config::AppConfig cfg(values);
  quillon::server::Deps deps;
  deps.cfg = &cfg;
  auto server = quillon::server::NewServer(std::move(deps));
  auto st = server->Run("127.0.0.1:" + std::to_string(port));
  std::fprintf(stderr, "serve: %s\n", st ? "ended" : st.error().Message().c_str());
  return 1;
}

// Returns the value after the first match. A name in last place has no value and gives nullopt, so
// the caller's default applies.
std::optional<int> Flag(int argc, char** argv, const std::string& name) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] == name) return std::atoi(argv[i + 1]);
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::string(argv[1]) == "--serve") return Serve(std::atoi(argv[2]), argv[3]);
  int seconds = Flag(argc, argv, "--seconds").value_or(10);
  int threads = Flag(argc, argv, "--threads").value_or(4);
  int connections = Flag(argc, argv, "--connections").value_or(64);
  int idle = Flag(argc, argv, "--idle").value_or(1000);

  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  // Raises the soft limit to the hard one, since 1,000 idle connections to each server means about
  // 2,000 sockets open here at once. Children inherit the limit, so this has to come before the
  // servers are spawned.
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);

  // mkdtemp writes the chosen name over the X characters, so this must be a writable array and not
  // a string literal pointer.
  char tmpl[] = "/tmp/bench-http-healthy-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  // mkdtemp creates the folder for its owner alone; this widens it to 0755 so that processes of
  // other users can read the files in it.
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                           fs::perms::others_exec);
  // nginx answers the engine's exact body from a file.
  std::ofstream(dir + "/healthy.json") << R"({"code":"0","message":"","data":"OK"})";
  int engine_port = FreeLoopbackPort();
  int nginx_port = FreeLoopbackPort();
  // "daemon off" keeps the nginx master as the direct child, so the spawned pid is the one to
  // signal, wait for and measure. The high keepalive_requests keeps nginx from recycling wrk's
  // connections during the run, and the temp paths keep its working files inside the folder
  // removed at the end.
  std::ofstream(dir + "/nginx.conf") << "daemon off;\nmaster_process on;\nworker_processes auto;\n"
                                     << "pid " << dir << "/nginx.pid;\nerror_log /dev/null;\n"
                                     << (::geteuid() == 0 ? "user root;\n" : "")
                                     << "events { worker_connections 8192; }\n"
                                     << "http {\n  access_log /dev/null;\n  keepalive_requests 1000000;\n"
                                     << "  keepalive_timeout 120s;\n"
                                     << "  client_body_temp_path " << dir << ";\n  proxy_temp_path " << dir << ";\n"
                                     << "  fastcgi_temp_path " << dir << ";\n  uwsgi_temp_path " << dir << ";\n"
                                     << "  scgi_temp_path " << dir << ";\n"
                                     << "  server {\n    listen 127.0.0.1:" << nginx_port << ";\n"
                                     << "    location = /api/v1/healthy {\n      alias " << dir
                                     << "/healthy.json;\n      default_type \"application/json; charset=utf-8\";\n"
                                     << "    }\n  }\n}\n";

  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  // Starts this same executable again through /proc/self/exe, so the engine runs in a process of
  // its own and its memory can be read apart from the load generator's.
  pid_t engine =
      Spawn({fs::canonical("/proc/self/exe").string(), "--serve", std::to_string(engine_port), dir}, devnull);
  pid_t nginx = Spawn({"nginx", "-e", "/dev/null", "-p", dir, "-c", dir + "/nginx.conf"}, devnull);
  auto stop = [&] {
    for (pid_t p : {engine, nginx}) {
      // A negative pid must not reach kill, where -1 would address every process this user may
      // signal.
      if (p > 0) {
        ::kill(p, SIGTERM);
        ::waitpid(p, nullptr, 0);
      }
    }
    // The folder goes last, after both servers have ended, because they keep their files in it.
    fs::remove_all(dir);
  };
  if (!WaitReady(engine_port, "/api/v1/healthy") || !WaitReady(nginx_port, "/api/v1/healthy")) {
    std::fprintf(stderr, "a server did not come up\n");
    stop();
    return 1;
  }

  std::printf("GET /api/v1/healthy, wrk -t%d -c%d -d%ds, keep-alive, access logs to /dev/null\n", threads, connections,
              seconds);
  // Two seconds of load with the results thrown away, so that start-up costs don't fall into the
  // measured runs.
  Wrk(engine_port, threads, connections, 2);  // warm-up
  Wrk(nginx_port, threads, connections, 2);
  // The servers are loaded one after the other, so they don't compete with each other for the
  // processor.
  WrkResult e = Wrk(engine_port, threads, connections, seconds);
  WrkResult n = Wrk(nginx_port, threads, connections, seconds);
  std::printf("%-8s %14s %12s\n", "server", "requests/s", "p99 (ms)");
  std::printf("%-8s %14.0f %12.3f\n", "engine", e.rps, e.p99_ms);
  std::printf("%-8s %14.0f %12.3f\n", "nginx", n.rps, n.p99_ms);
  std::printf("ratio engine/nginx: requests/s %.2f, p99 %.2f\n", n.rps > 0 ? e.rps / n.rps : 0,
              n.p99_ms > 0 ? e.p99_ms / n.p99_ms : 0);

  // The baseline is read after the load runs, so memory gained under load is already in it and the
  // later difference comes mainly from the idle connections.
  double engine_before = RssMiB(engine), nginx_before = RssMiB(nginx);
  auto held_e = HoldIdle(engine_port, idle);
  auto held_n = HoldIdle(nginx_port, idle);
  // Both sets of connections are still open here; closing them earlier would make the reading
  // meaningless.
  double engine_after = RssMiB(engine), nginx_after = RssMiB(nginx);
  // "met" needs both conditions: 40 MiB with 900 of 1,000 connections held still prints "NOT met".
  std::printf(
      "resident memory with %zu / %zu idle keep-alive connections: engine %.1f MiB (%.1f before), "
      "nginx %.1f MiB (%.1f before); engine limit 64 MiB: %s\n",
      held_e.size(), held_n.size(), engine_after, engine_before, nginx_after, nginx_before,
      engine_after < 64 && held_e.size() == static_cast<size_t>(idle) ? "met" : "NOT met");
  for (int fd : held_e) ::close(fd);
  for (int fd : held_n) ::close(fd);
  stop();
  return 0;
}
