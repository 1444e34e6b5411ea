// The quillon-player program from the build's bin/: options, .env, log
// lines, signals and exit statuses.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "player/internal/testsupport/http_client.h"
#include "common/base/temp_dir.h"
#include "re2/re2.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quillon::player::testsupport::Send;

// Runs the built quillon-player binary as a child process and checks it from outside: exit status,
// captured output, and answers over HTTP on 127.0.0.1. A Player object starts the child on
// construction, and its wait methods poll for exit, for the bound port or for a healthy answer.
// The port comes out of the child's stderr, so a server test waits for health first, then sends
// requests or signals, and then waits for the exit status. Runs that share a folder also share its
// log files, so those tests use one Player at a time.
const std::string kPlayer = std::string(QUILLON_BUILD_DIR) + "/bin/quillon-player";
// Matches a stamp such as "2024/01/31 09:05:07 " with its trailing space. The tests put "(?m)^" in
// front so that it must start a line.
const std::string kDatePrefix = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

// A file that can't be opened reads as an empty string, so pollers simply find no match yet.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Addr(int port) { return "127.0.0.1:" + std::to_string(port); }

// One run of the program with its own working directory, environment and
// captured output.
class Player {
 public:
  // The child opens the log paths after changing into cwd, so cwd must be absolute; a relative one
  // would be resolved a second time from inside itself.
  Player(const fs::path& cwd, std::vector<std::string> args, std::map<std::string, std::string> env)
      : out_(cwd / "stdout.log"), err_(cwd / "stderr.log") {
    // The caller's environment minus what the tests set themselves.
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv = *e;
      std::string name = kv.substr(0, kv.find('='));
      // HOST, PORT and QUILLON_ROUTER_MODE are dropped even when the test passes none, so a
      // developer's shell can't hide what .env supplies. Names the test does pass are dropped too,
      // which keeps each from appearing twice in the child's environment.
      if (name != "HOST" && name != "PORT" && name != "QUILLON_ROUTER_MODE" && !env.count(name)) env_.push_back(kv);
    }
    for (const auto& [k, v] : env) env_.push_back(k + "=" + v);
    // argv[0] is the full path, which the usage text is expected to repeat.
    args.insert(args.begin(), kPlayer);
    // Emptied before the child starts: a run before it in the same folder
    // left its own "listening on" line there.
    std::ofstream(out_, std::ios::trunc);
    std::ofstream(err_, std::ios::trunc);
    pid_ = fork();
    if (pid_ == 0) {
      // _exit leaves without running the exit handlers or flushing the stdio buffers that fork
      // copied from the test process. Status 126 means the folder could not be entered, 127 that
      // the program could not be started.
      if (chdir(cwd.c_str()) != 0) _exit(126);
      int o = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(o, 1);
      dup2(e, 2);
      // These arrays only point into args and env_, which stay untouched until execve; both must
      // end in a null pointer.
      std::vector<char*> argv, envp;
      for (auto& a : args) argv.push_back(a.data());
      for (auto& kv : env_) envp.push_back(kv.data());
      argv.push_back(nullptr);
      envp.push_back(nullptr);
      execve(kPlayer.c_str(), argv.data(), envp.data());
      _exit(127);
    }
  }
  // Also covers a test that leaves early on a failed ASSERT: the child is killed and then reaped,
  // so neither a process nor a zombie remains.
  ~Player() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // The exit status, or -1 when the program is still running after timeout.
  int Wait(std::chrono::milliseconds timeout = 30s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      // WNOHANG returns 0 while the child still runs, so the loop can keep to its deadline.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        // Once reaped, the pid may be given to another process; the flag keeps the destructor from
        // killing it.
        exited_ = true;
        // Death by signal becomes 128 plus its number, e.g. 137 for SIGKILL (9), so it can't pass
        // for a clean exit with 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
  void Signal(int sig) { kill(pid_, sig); }
  // The port named by the program's "listening on" line, printed once it
  // has bound (PORT=0 picks a free one); 0 when it ended or printed none
  // in time.
  int WaitListening(std::chrono::milliseconds timeout = 60s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int port = 0;
      if (RE2::PartialMatch(Stderr(), R"(\[http\] listening on 127\.0\.0\.1:(\d+) )", &port)) return port;
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return 0;
      }
      std::this_thread::sleep_for(20ms);
    }
    return 0;
  }
  // Waits until the program has bound and answers /healthy; its port, or
  // 0 when it did not.
  int WaitHealthy() {
    int port = WaitListening();
    if (port == 0) return 0;
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      // Any other status, including that of a failed request, just leads to another try until the
      // 30 seconds are over.
      if (Send(Addr(port), "GET", "/healthy").status == 200) return port;
      std::this_thread::sleep_for(20ms);
    }
    return 0;
  }
  std::string Stdout() const { return ReadFile(out_); }
  std::string Stderr() const { return ReadFile(err_); }

 private:
  fs::path out_, err_;
  std::vector<std::string> env_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

TEST(PlayerProgram, HelpAndUsageErrors) {
  quillon::testing::TempDir tmp;
  const fs::path dir(tmp.path());
  {
    Player p(dir, {"-h"}, {});
    EXPECT_EQ(p.Wait(), 0);
    // Compared in full, so any extra output on stderr or any change in the flag texts fails here.
    EXPECT_EQ(p.Stderr(), "Usage of " + kPlayer +
                              ":\n  -allowed-hosts string\n    \tComma-separated host names that may address the "
                              "player besides IP addresses, localhost and this machine's names (env ALLOWED_HOSTS)\n"
                              "  -allowed-origins string\n    \tComma-separated origins of other web pages that may "
                              "read the player's answers (env ALLOWED_ORIGINS)\n  -db-path string\n    \tPath to engine's SQLite database (read-only, for download "
                              "history)\n  -video-root string\n    \tLocal folder path containing video files\n");
  }
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--video-root"}, "flag needs an argument: -video-root"},
  };
  for (const Case& c : cases) {
    Player p(dir, c.args, {});
    EXPECT_EQ(p.Wait(), 2) << c.args[0];
    std::string err = p.Stderr();
    // Only the start is compared: the error line, then the usage header. The message names the
    // flag with one dash even when it was given with two.
    EXPECT_TRUE(err.starts_with(c.first_line + "\nUsage of " + kPlayer + ":\n")) << err;
  }
}

TEST(PlayerProgram, RefusesAnUnknownRouterMode) {
  quillon::testing::TempDir tmp;
  const fs::path dir(tmp.path());
  // HOST and PORT are valid, so only the mode can cause the exit. Were it accepted, the program
  // would keep listening and Wait would return -1.
  Player p(dir, {},
           {{"QUILLON_ROUTER_MODE", "loud"}, {"HOST", "127.0.0.1"}, {"PORT", "0"}});
  EXPECT_EQ(p.Wait(), 1);
  std::string err = p.Stderr();
  // The message has to name the rejected value as well as debug, release and test.
  for (const char* mode : {"loud", "debug", "release", "test"}) EXPECT_NE(err.find(mode), std::string::npos) << err;
}

TEST(PlayerProgram, DotEnvFillsWhatTheCallerLeftUnset) {
  quillon::testing::TempDir tmp;
  const fs::path dir(tmp.path());
  // Without the file the program would listen on every interface at 8080.
  std::ofstream(dir / ".env") << "HOST=127.0.0.1\nPORT=0\nQUILLON_ROUTER_MODE=test\n";
  {
    Player p(dir, {}, {});
    int port = p.WaitHealthy();
    ASSERT_NE(port, 0) << p.Stderr();
    EXPECT_NE(port, 8080);
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0);
    // "mode=test" shows that the third key of the file was applied too; the host and port are
    // already shown by the match in WaitListening.
    EXPECT_TRUE(RE2::PartialMatch(p.Stderr(), "(?m)^" + kDatePrefix + R"(\[http\] listening on 127\.0\.0\.1:)" +
                                                  std::to_string(port) + R"( \(mode=test\)$)"))
        << p.Stderr();
  }
  {
    // The file names a port that is taken: only the caller's PORT lets the
    // program listen.
    int busy = socket(AF_INET, SOCK_STREAM, 0);
    // sin_port stays 0, so the kernel picks a free port, and getsockname reads back which one.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(busy, 1), 0);
    socklen_t len = sizeof addr;
    getsockname(busy, reinterpret_cast<sockaddr*>(&addr), &len);
    std::ofstream(dir / ".env") << "HOST=127.0.0.1\nPORT=" << ntohs(addr.sin_port) << "\nQUILLON_ROUTER_MODE=test\n";
    Player p(dir, {}, {{"PORT", "0"}});
    int port = p.WaitHealthy();
    EXPECT_NE(port, 0) << p.Stderr();
    EXPECT_NE(port, ntohs(addr.sin_port));
    p.Signal(SIGINT);
    EXPECT_EQ(p.Wait(), 0);
    // Held until the program has ended, so the port named in the file stays taken for the whole
    // run.
    close(busy);
  }
}

TEST(PlayerProgram, ShutsDownGracefullyOnSignals) {
  quillon::testing::TempDir tmp;
  const fs::path dir(tmp.path());
  fs::create_directories(dir / "videos");
  { std::ofstream(dir / "videos" / "big.mp4"); }
  // 256 << 20 is 268435456 bytes. resize_file extends the empty file with zeros, and the size is
  // meant to exceed what socket buffers hold, so the transfer is still under way when the signal
  // arrives.
  const long long kSize = 256LL << 20;
  fs::resize_file(dir / "videos" / "big.mp4", kSize);

  for (int sig : {SIGTERM, SIGINT}) {
    Player p(dir, {"-video-root", (dir / "videos").string()}, {{"HOST", "127.0.0.1"}, {"PORT", "0"}});
    int port = p.WaitHealthy();
    ASSERT_NE(port, 0) << p.Stderr();

    // A download in flight when the signal arrives still completes.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // "Connection: close" makes the server end the connection after the body, which is what stops
    // the read loop below.
    std::string req = "GET /stream/big.mp4 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    char buf[65536];
    long long got = read(fd, buf, sizeof buf);  // the answer has begun
    ASSERT_GT(got, 0);
    p.Signal(sig);
    // Nothing is read during this pause, so the program meets the signal with the download
    // unfinished.
    std::this_thread::sleep_for(200ms);
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) got += n;
    close(fd);
    EXPECT_GT(got, kSize);  // head and the whole body

    EXPECT_EQ(p.Wait(15s), 0) << p.Stderr();
    EXPECT_TRUE(RE2::PartialMatch(p.Stderr(), "(?m)^" + kDatePrefix + R"(\[http\] shutting down \.\.\.$)"))
        << p.Stderr();
    // One access-log line per request on standard output.
    EXPECT_TRUE(RE2::PartialMatch(p.Stdout(), R"(\| 200 \|.*\| GET +"/stream/big\.mp4")")) << p.Stdout();
  }
}

TEST(PlayerProgram, ListenFailureEndsWithStatusOne) {
  quillon::testing::TempDir tmp;
  const fs::path dir(tmp.path());
  // This socket keeps the port occupied until the program has failed to bind it.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  Player p(dir, {}, {{"HOST", "127.0.0.1"}, {"PORT", std::to_string(ntohs(addr.sin_port))}});
  EXPECT_EQ(p.Wait(), 1);
  close(fd);
  EXPECT_TRUE(RE2::PartialMatch(p.Stderr(), "(?m)^" + kDatePrefix + R"(\[http\] listen: .+$)")) << p.Stderr();
}

TEST(PlayerProgram, LogsWhyAVideoSourceIsUnavailable) {
  quillon::testing::TempDir tmp;
  const fs::path dir(tmp.path());
  fs::create_directories(dir / "videos");
  std::ofstream(dir / "videos" / "a.mp4") << "a";
  struct Case {
    std::vector<std::string> args;
    std::string log;  // regular expression of the line after the date
    std::string list;
  } cases[] = {
      {{"-video-root", (dir / "gone").string()},
       R"(\[video\] failed to initialize video service: video directory does not exist: )" +
           RE2::QuoteMeta((dir / "gone").string()),
       "[]"},
      {{"-video-root", (dir / "videos").string(), "-db-path", (dir / "none" / "x.db").string()},
       R"(\[video\] failed to initialize DB video service: failed to open database: .+, falling back to filesystem)",
       R"([{"title":"a.mp4","url":"stream/a.mp4"}])"},
  };
  // Neither fault stops the server. A missing video folder gives an empty list, while a database
  // that can't be opened leaves the list to be built from the folder, here with its one file
  // a.mp4.
  for (const Case& c : cases) {
    Player p(dir, c.args, {{"HOST", "127.0.0.1"}, {"PORT", "0"}});
    int port = p.WaitHealthy();
    ASSERT_NE(port, 0) << p.Stderr();
    EXPECT_EQ(Send(Addr(port), "GET", "/api/v1/getVideosList").body, c.list);
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0);
    // c.log is a pattern, which is why the folder path in the first case goes through QuoteMeta:
    // its dots must match literally.
    EXPECT_TRUE(RE2::PartialMatch(p.Stderr(), "(?m)^" + kDatePrefix + c.log + "$")) << p.Stderr();
  }
}

}  // namespace
