// Starts the real engine binary and checks what it leaves behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "common/httpx/client.h"
#include "common/procx/procx.h"
#include "internal/logger/test_support.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using testing::ModeOf;
using testing::ReadAll;
using testing::TempDir;

// <build>/bin/server, found from QUILLON_BUILD_DIR or from this test
// program's place in <build>/tests.
std::string ServerPath() {
  // A variable that is set but empty counts as unset.
  if (const char* build = std::getenv("QUILLON_BUILD_DIR"); build && *build) return std::string(build) + "/bin/server";
  // For example, /b/tests/server_test loses two path components, giving /b, and yields
  // /b/bin/server.
  return (std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "bin/server").string();
}

// The engine's environment is only what a case gives it, so variables of the
// test run (PORT, LOG_DIR ...) cannot leak in.
procx::Command ServerCommand(std::vector<std::string> args, std::vector<std::string> env, std::string dir) {
  env.push_back("PATH=/usr/bin:/bin");
  // Passed on so that an engine built with AddressSanitizer runs under the same options as the
  // tests.
  if (const char* asan = std::getenv("ASAN_OPTIONS")) env.push_back(std::string("ASAN_OPTIONS=") + asan);
  return procx::Command{ServerPath(), std::move(args), std::move(dir), std::move(env)};
}

// The day file, whatever the date.
std::string LogFile(const std::string& dir) {
  // The engine may not have created the folder yet. With an error code the iterator then equals
  // the end instead of throwing, and the result is the empty string.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    if (name.starts_with("quillon-core-") && name.ends_with(".log")) return e.path().string();
  }
  return "";
}

// Polls every 20 ms, for at most 60 s, because the engine is a separate process whose log file is
// the only sign of its progress. The whole file is read anew each time, so text written before the
// call counts too.
bool WaitForLog(const std::string& dir, const std::string& text) {
  for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
    std::string file = LogFile(dir);
    if (!file.empty() && ReadAll(file).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// A port nothing listens on right now.
std::string FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still zero here, so the kernel picks an unused port; getsockname then reads back
  // which one. Closing the socket frees the port for the engine to bind.
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  socklen_t len = sizeof(sa);
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  close(fd);
  return std::to_string(ntohs(sa.sin_port));
}

// Waits up to 60 s, well beyond the 15 s after which the engine's signal watcher ends a hanging
// teardown itself.
procx::RunResult WaitForExit(procx::Child& child) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 60s);
  procx::RunResult r = child.Wait(ctx);
  cancel();
  return r;
}

TEST(ServerTest, StartsWritesConfigAndLogAndEndsOnSignalWithZero) {
  // Both stop signals must lead to the same end, so each gets a fresh directory, port and engine.
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    TempDir dir;
    std::string logs = dir / "logs";
    std::string port = FreePort();
    auto child = procx::Start(
        ServerCommand({"-config-path", dir / "etc/config.json", "-logs-path", logs, "-db-path", dir / "data",
                       "-plugins-path", "./plugins", "-ffmpeg-path", "/usr/bin/ffmpeg", "-port", port},
                      {}, dir.path()));
    ASSERT_TRUE(child.has_value()) << child.error().Message();
    // Mode "electron" authenticates nothing, so it listens on loopback only.
    ASSERT_TRUE(WaitForLog(logs, "Starting HTTP server on 127.0.0.1:" + port));
    std::optional<httpx::ClientResponse> healthy;
    // Retries failed requests for about 10 s of sleeping in total, as the awaited log line need
    // not mean that requests are answered already.
    for (int i = 0; i < 500 && !healthy; ++i) {
      if (auto r = httpx::Client().Get(nullptr, "http://127.0.0.1:" + port + "/api/v1/healthy")) healthy = *r;
      else std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(healthy);
    EXPECT_EQ(healthy->body, R"({"code":"0","message":"","data":"OK"})");

    EXPECT_EQ(ModeOf(dir / "etc/config.json"), 0600u);
    // Fixes the layout of the default file: indented with a tab, with mode as the last member
    // before the closing brace.
    EXPECT_NE(ReadAll(dir / "etc/config.json").find("\t\"mode\": \"electron\"\n}"), std::string::npos);
    EXPECT_EQ(ModeOf(LogFile(logs)), 0600u);

    ASSERT_EQ(kill((*child)->Pid(), sig), 0);
    procx::RunResult r = WaitForExit(**child);
    // The watcher's forced exit also gives status 0, so this alone does not prove an orderly
    // teardown.
    EXPECT_EQ(r.exit_status, 0) << r.output;
    EXPECT_NE(r.output.find("Created default config file at: " + (dir / "etc/config.json") + "\n"), std::string::npos);
    // The console gets tab-separated text with the level in colour (34 is blue), while the file
    // checked below holds one JSON object per line.
    EXPECT_NE(r.output.find("\t\x1b[34mINFO\x1b[0m\tserver/startup.cpp:"), std::string::npos) << r.output;

    std::vector<std::string> msgs;
    for (const std::string& line : testing::Lines(ReadAll(LogFile(logs)))) {
      // ordered_json keeps the members as written; the plain json type would sort them by name and
      // hide a change of order. A line that is not JSON throws and fails the test.
      auto entry = nlohmann::ordered_json::parse(line);
      std::vector<std::string> keys;
      for (auto it = entry.begin(); it != entry.end(); ++it) keys.push_back(it.key());
      // The min keeps resize from padding a shorter list with empty strings, which would blur the
      // failure message.
      keys.resize(std::min<size_t>(keys.size(), 4));  // named fields follow
      EXPECT_EQ(keys, (std::vector<std::string>{"level", "time", "caller", "msg"})) << line;
      // The plugins directory of this run does not exist: the manager warns.
      EXPECT_EQ(entry["level"], entry["msg"] == "Plugins directory does not exist" ? "WARN" : "INFO") << line;
      msgs.push_back(entry["msg"]);
    }
    // The engine was given "./plugins" and started in the temporary directory, yet the path
    // expected in the log lies beside the binary: /b/bin/server gives /b/bin/plugins.
    std::string exe_dir = std::filesystem::canonical(ServerPath()).parent_path().string();
    // The complete log of one run, in order. A message added, dropped or moved in start-up or
    // shutdown has to be changed here as well.
    EXPECT_EQ(msgs, (std::vector<std::string>{
                        "Starting Engine: mode=electron host=127.0.0.1 port=" + port,
                        "Loading plugin manager for: " + exe_dir + "/plugins",
                        "Initializing database",
                        "Loading plugins",
                        "Plugins directory does not exist",
                        "Task queue initialized (maxRunner=2)",
                        "Format conversion queue initialized (maxConversionRunner=2)",
                        "Task logs will be stored in " + logs + "/tasks",
                        "Starting HTTP server on 127.0.0.1:" + port,
                        "Console: http://127.0.0.1:" + port + "/",
                        "Shutting down HTTP server",
                    }));
  }
}

// Each case runs the engine to its end in a directory of its own and compares the exit status and
// part of the output.
TEST(ServerTest, StartUpFailuresEndWithTheirStatus) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    // A piece that must occur somewhere in the combined output, not the whole of it.
    std::string output;
    // False demands that the engine created nothing, because it stopped before touching the disk.
    // True checks nothing about files.
    bool files_left;
  };
  const Case cases[] = {
      {"no ffmpeg path", {}, {}, 1, "Error: -ffmpeg-path is required\n", false},
      {"help", {"-h"}, {}, 0, "Usage of ", false},
      {"unknown option", {"-verbose"}, {}, 2, "flag provided but not defined: -verbose\nUsage of ", false},
      {"logger cannot start",
       {"-ffmpeg-path", "ffmpeg", "-logs-path", "file/logs"},
       {},
       1,
       "Failed to initialize logger: mkdir file: not a directory\n",
       true},
      {"unknown router mode",
       {"-ffmpeg-path", "ffmpeg"},
       {"QUILLON_ROUTER_MODE=verbose"},
       1,
       "Unknown router mode \"verbose\": use \"debug\", \"release\" or \"test\"",
       true},
      {"port taken",
       {"-ffmpeg-path", "ffmpeg", "-port", "<taken>"},
       {},
       1,
       "Failed to start server: listen tcp 127.0.0.1:<taken>: bind: address already in use",
       true},
  };
  // A port that stays taken while the cases run.
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  // Kept listening until the last case is done, so that the engine's own bind to this port fails
  // with "address already in use".
  ASSERT_EQ(listen(holder, 1), 0);
  socklen_t len = sizeof(sa);
  getsockname(holder, reinterpret_cast<sockaddr*>(&sa), &len);
  std::string taken = std::to_string(ntohs(sa.sin_port));
  auto fill = [&](std::string s) {
    for (size_t at; (at = s.find("<taken>")) != std::string::npos;) s.replace(at, 7, taken);
    return s;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // A plain file where the logger case wants a folder: creating "file/logs" then fails with "not
    // a directory", even for root, whom permissions would not stop.
    testing::WriteFile(dir / "file", "");
    std::vector<std::string> args = {"-config-path", dir / "config.json", "-logs-path",
                                     dir / "logs",   "-db-path",          dir / "data"};
    // The case's own options come after the common ones, so the logger case passes -logs-path
    // twice and relies on the later value winning.
    for (const std::string& a : c.args) args.push_back(fill(a));
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 60s);
    procx::RunResult r = procx::CombinedOutput(ctx, ServerCommand(args, c.env, dir.path()));
    cancel();
    EXPECT_EQ(r.exit_status, c.status) << r.output;
    EXPECT_NE(r.output.find(fill(c.output)), std::string::npos) << r.output;
    if (!c.files_left) {
      // Only the file made above may remain: no config, logs or data.
      EXPECT_EQ(testing::ListDir(dir.path()), std::vector<std::string>{"file"});
    }
  }
  close(holder);
}

// Root is not stopped by permissions, so the engine runs as nobody then.
TEST(ServerTest, ReadOnlyConfigDirectoryIsAWarningOnly) {
  TempDir dir;
  // The engine may run as another user than the owner of this directory and must still be able to
  // create its data folder in it.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
  std::string ro = dir / "ro";
  std::string logs = dir / "logs";
  std::filesystem::create_directories(ro);
  std::filesystem::create_directories(logs);
  std::filesystem::permissions(logs, std::filesystem::perms::all);
  // Mode 0555: the folder can be listed and entered, but no file can be created in it.
  std::filesystem::permissions(ro, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec |
                                       std::filesystem::perms::group_read | std::filesystem::perms::group_exec |
                                       std::filesystem::perms::others_read | std::filesystem::perms::others_exec);
  std::vector<std::string> args = {
      "-config-path", ro + "/config.json", "-logs-path",    logs,    "-ffmpeg-path", "ffmpeg", "-db-path",
      dir / "data",   "-plugins-path",     dir / "plugins", "-port", FreePort()};
  procx::Command cmd = ServerCommand(args, {}, dir.path());
  if (geteuid() == 0) {
    // 65534 is the usual number of nobody. Supplementary groups are dropped too, as they could
    // still grant access. setpriv replaces itself with the engine, so the child's Pid is the
    // engine's and the signal below reaches it directly.
    std::vector<std::string> wrapped = {"--reuid=65534", "--regid=65534", "--clear-groups", ServerPath()};
    wrapped.insert(wrapped.end(), args.begin(), args.end());
    cmd.name = "/usr/bin/setpriv";
    cmd.args = wrapped;
  }
  auto child = procx::Start(cmd);
  ASSERT_TRUE(child.has_value()) << child.error().Message();
  // Getting this far shows that the missing config file did not stop the start.
  ASSERT_TRUE(WaitForLog(logs, "Starting HTTP server on"));
  ASSERT_EQ(kill((*child)->Pid(), SIGTERM), 0);
  procx::RunResult r = WaitForExit(**child);
  EXPECT_EQ(r.exit_status, 0) << r.output;
  // The failing step is the creation of a temporary file, but the message names the config path it
  // was meant for.
  EXPECT_NE(r.output.find("Warning: Failed to create default config file: create temporary file for " + ro +
                          "/config.json: permission denied\n"),
            std::string::npos)
      << r.output;
  EXPECT_FALSE(std::filesystem::exists(ro + "/config.json"));
}

// Port 0 lets the system choose; the log names the port really bound, and
// HOST moves the listener (and the start-up line) off loopback.
TEST(ServerTest, StartUpLinesNameTheAddressActuallyBound) {
  struct Case {
    std::vector<std::string> env;
    std::string host;
  };
  for (const Case& c : {Case{{}, "127.0.0.1"}, Case{{"HOST=127.0.0.2"}, "127.0.0.2"}}) {
    SCOPED_TRACE(c.host);
    TempDir dir;
    std::string logs = dir / "logs";
    auto child =
        procx::Start(ServerCommand({"-config-path", dir / "config.json", "-logs-path", logs, "-db-path", dir / "data",
                                    "-plugins-path", dir / "plugins", "-ffmpeg-path", "/usr/bin/ffmpeg", "-port", "0"},
                                   c.env, dir.path()));
    ASSERT_TRUE(child.has_value()) << child.error().Message();
    const std::string prefix = "Starting HTTP server on " + c.host + ":";
    ASSERT_TRUE(WaitForLog(logs, prefix));
    std::string log = ReadAll(LogFile(logs));
    // This line is logged before the bind and therefore still shows the configured port 0.
    EXPECT_NE(log.find("Starting Engine: mode=electron host=" + c.host + " port=0"), std::string::npos) << log;
    std::string port = log.substr(log.find(prefix) + prefix.size());
    port = port.substr(0, port.find('"'));
    EXPECT_NE(port, "0");
    // A request to the logged address proves that the engine really listens there, not merely that
    // the line looks right.
    auto healthy = httpx::Client().Get(nullptr, "http://" + c.host + ":" + port + "/api/v1/healthy");
    EXPECT_TRUE(healthy) << log;
    ASSERT_EQ(kill((*child)->Pid(), SIGTERM), 0);
    EXPECT_EQ(WaitForExit(**child).exit_status, 0);
  }
}

}  // namespace
}  // namespace quillon
