/*
 * Runs LoadConfigFrom on temporary files with made-up arguments and environment, then checks the
 * settings, the exit status, the diagnostics and what is left on disk. Most tests go through the
 * fixture's Load, which puts its default options first so that a test's own arguments can override
 * them. The FIFO load and, when running as root, the permission checks happen in a forked child,
 * which reports back through its exit status or a pipe.
 */
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "internal/config/config.h"
#include "internal/logger/test_support.h"

namespace quillon::config {
namespace {

using testing::ReadAll;
using testing::TempDir;
using Env = std::map<std::string, std::string>;

// Every field of the record as text, so one table can state expectations.
std::map<std::string, std::string> Fields(const AppConfig& cfg) {
  // One snapshot feeds the whole map, so the entries all describe the same state.
  const Settings c = cfg.Snapshot();
  auto b = [](bool v) { return std::string(v ? "true" : "false"); };
  return {{"Local", c.Local},
          {"Proxy", c.Proxy},
          {"DeleteSegments", b(c.DeleteSegments)},
          {"MaxRunner", std::to_string(c.MaxRunner)},
          {"MaxConversionRunner", std::to_string(c.MaxConversionRunner)},
          {"DownloadProxySwitch", b(c.DownloadProxySwitch)},
          {"ApiKey", c.ApiKey},
          {"MCPEnabled", b(c.MCPEnabled)},
          {"MCPToken", c.MCPToken},
          {"Mode", c.Mode},
          {"DBPath", c.DBPath},
          {"PluginsPath", c.PluginsPath},
          {"DefaultPluginRepo", c.DefaultPluginRepo},
          {"ConfigPath", c.ConfigPath},
          {"FFmpegPath", c.FFmpegPath},
          {"FFprobePath", c.FFprobePath},
          {"RouterMode", c.RouterMode},
          {"Host", c.Host},
          {"Port", c.Port},
          {"LogLevel", c.LogLevel},
          {"LogDir", c.LogDir}};
}

// The program directory lies two levels below the temporary root, so that ../plugins resolves to
// app/plugins and still stays inside it. The config file sits at the root, apart from the program,
// which keeps the lookup beside the executable out of play unless a test asks for it.
class LoadConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(exe_dir()); }
  std::string exe_dir() const { return dir_ / "app/bin"; }
  std::string config_path() const { return dir_ / "config.json"; }

  // args go after "-ffmpeg-path /usr/bin/ffmpeg -config-path <temp>".
  LoadOutcome Load(std::vector<std::string> args, Env env = {}, bool with_defaults = true) {
    // The program name and the random source keep their defaults; the usage test relies on that
    // name being "server". With with_defaults false the command line holds nothing but args, for
    // tests about missing options.
    LoadRequest req;
    if (with_defaults) req.args = {"-ffmpeg-path", "/usr/bin/ffmpeg", "-config-path", config_path()};
    req.args.insert(req.args.end(), args.begin(), args.end());
    // The map is captured by copy, so the reader does not depend on the parameter's lifetime. An
    // absent name reads as empty text, the same answer LoadConfig's own reader gives for an unset
    // variable.
    req.getenv = [env](const std::string& name) {
      auto it = env.find(name);
      return it == env.end() ? std::string() : it->second;
    };
    req.exe_dir = exe_dir();
    return LoadConfigFrom(req);
  }
  TempDir dir_;
};

// Built-in defaults and APP_TARGET come first, then the file, then non-empty options, then
// non-empty environment values, and the later one wins: -port 8081 with PORT=9000 gives 9000. The
// download directory is the exception, as its option is used only when the file leaves local
// empty.
TEST_F(LoadConfigTest, PrecedenceOfOptionsFileAndEnvironment) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    Env env;
    // No value means that no file exists, which is not the same as an empty file: that one is read
    // and fails to parse.
    std::optional<std::string> file;
    // Only the fields named here are compared, so a row states just what it is about.
    std::map<std::string, std::string> want;
  };
  const std::string exe = exe_dir();
  const Case cases[] = {
      {"defaults",
       {},
       {},
       std::nullopt,
       {{"Mode", "electron"},
        {"Local", "./downloads"},
        {"DBPath", exe + "/logs"},
        {"PluginsPath", exe + "/plugins"},
        {"Port", "8080"},
        {"Host", "0.0.0.0"},
        {"LogDir", "./logs"},
        {"RouterMode", "release"},
        {"LogLevel", "info"},
        {"MaxRunner", "2"},
        {"MaxConversionRunner", "2"},
        {"DeleteSegments", "true"},
        {"Proxy", ""},
        {"DownloadProxySwitch", "false"},
        {"MCPEnabled", "false"},
        {"MCPToken", ""},
        {"FFprobePath", ""},
        {"DefaultPluginRepo", ""},
        {"FFmpegPath", "/usr/bin/ffmpeg"}}},
      {"APP_TARGET server", {}, {{"APP_TARGET", "server"}}, std::nullopt, {{"Mode", "server"}}},
      {"APP_TARGET other", {}, {{"APP_TARGET", "Server"}}, std::nullopt, {{"Mode", "electron"}}},
      {"file mode over APP_TARGET", {}, {{"APP_TARGET", "electron"}}, R"({"mode":"server"})", {{"Mode", "server"}}},
      {"option mode over file", {"-mode", "electron"}, {}, R"({"mode":"server"})", {{"Mode", "electron"}}},
      {"PORT over option", {"-port", "8081"}, {{"PORT", "9000"}}, std::nullopt, {{"Port", "9000"}}},
      {"option port", {"--port=8081"}, {}, std::nullopt, {{"Port", "8081"}}},
      {"empty values count as not given",
       {"-port=", "-mode", ""},
       {{"PORT", ""}, {"HOST", ""}},
       std::nullopt,
       {{"Port", "8080"}, {"Mode", "electron"}, {"Host", "0.0.0.0"}}},
      {"relative to the executable only with a dot",
       {"-db-path", "./data", "-plugins-path", "../plugins"},
       {},
       std::nullopt,
       {{"DBPath", exe + "/data"}, {"PluginsPath", dir_ / "app/plugins"}}},
      {"other paths stay",
       {"-db-path", "data", "-plugins-path", "/srv/p", "-logs-path", "./l"},
       {},
       std::nullopt,
       {{"DBPath", "data"}, {"PluginsPath", "/srv/p"}, {"LogDir", "./l"}}},
      {"LOG_DIR over option",
       {"-logs-path", "./l"},
       {{"LOG_DIR", "/var/log/q"}},
       std::nullopt,
       {{"LogDir", "/var/log/q"}}},
      {"environment only",
       {},
       {{"HOST", "127.0.0.1"}, {"QUILLON_ROUTER_MODE", "debug"}, {"LOG_LEVEL", "debug"}},
       std::nullopt,
       {{"Host", "127.0.0.1"}, {"RouterMode", "debug"}, {"LogLevel", "debug"}}},
      {"maxConversionRunner 0 becomes 2, maxRunner 0 stays",
       {},
       {},
       R"({"maxConversionRunner":0,"maxRunner":0})",
       {{"MaxConversionRunner", "2"}, {"MaxRunner", "0"}}},
      {"empty local takes the option", {"-default-download-path", "/dl"}, {}, R"({"local":""})", {{"Local", "/dl"}}},
      {"file local wins over the option",
       {"-default-download-path", "/dl"},
       {},
       R"({"local":"/mine"})",
       {{"Local", "/mine"}}},
      {"file fields",
       {},
       {},
       R"({"Proxy":"http://127.0.0.1:1080","DOWNLOADPROXYSWITCH":true,"deleteSegments":false,"maxRunner":5,"apiKey":"k"})",
       {{"Proxy", "http://127.0.0.1:1080"},
        {"DownloadProxySwitch", "true"},
        {"DeleteSegments", "false"},
        {"MaxRunner", "5"},
        {"ApiKey", "k"}}},
      {"options never come from the file",
       {"-ffprobe-path", "/usr/bin/ffprobe", "-default-plugin-repo", "/repo"},
       {},
       R"({"ffprobePath":"/x","dbPath":"/y","port":"1"})",
       {{"FFprobePath", "/usr/bin/ffprobe"},
        {"DefaultPluginRepo", "/repo"},
        {"DBPath", exe + "/logs"},
        {"Port", "8080"}}},
      {"later option wins", {"-ffmpeg-path", "/opt/ffmpeg"}, {}, std::nullopt, {{"FFmpegPath", "/opt/ffmpeg"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A load without a file writes a default one, and the previous row may have brought its own.
    // Left in place, it would become input for this row.
    std::filesystem::remove(config_path());
    if (c.file) testing::WriteFile(config_path(), *c.file);
    LoadOutcome out = Load(c.args, c.env);
    // The lines below dereference config, so a failed load has to end the test here, with its
    // diagnostics shown.
    ASSERT_TRUE(out.config) << out.diagnostics;
    EXPECT_FALSE(out.exit_status.has_value());
    auto got = Fields(*out.config);
    // An unknown name gives empty text here instead of an error, so the names in a row must match
    // the keys of Fields exactly.
    for (const auto& [field, value] : c.want) EXPECT_EQ(got[field], value) << field;
  }
}

// Asking for help is a successful end with status 0, while a bad option ends with 2. Both give no
// configuration, and both put the option list into diagnostics, after the error line if there is
// one.
TEST_F(LoadConfigTest, UsageAndBadOptionsEndTheProcess) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string first_line;
  };
  const Case cases[] = {
      {{"-h"}, 0, "Usage of server:"},
      {{"--help"}, 0, "Usage of server:"},
      {{"-verbose"}, 2, "flag provided but not defined: -verbose"},
      {{"-port"}, 2, "flag needs an argument: -port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    LoadOutcome out = Load(c.args, {}, /*with_defaults=*/false);
    EXPECT_FALSE(out.config);
    EXPECT_EQ(out.exit_status, c.status);
    EXPECT_EQ(out.diagnostics.substr(0, out.diagnostics.find('\n')), c.first_line);
    // Three entries are sampled from the ten options, enough to show that the list follows an
    // error as well as a help request.
    for (const char* help : {"  -config-path string\n    \tConfiguration file path\n",
                             "  -default-plugin-repo string\n    \tDirectory containing default plugin ZIPs\n",
                             "  -logs-path string\n    \tLogs directory path\n"}) {
      EXPECT_NE(out.diagnostics.find(help), std::string::npos) << help;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(config_path()));
}

// The check for ffmpeg comes before the default file is saved. The listing must therefore show
// only the app directory made by SetUp, with neither config.json nor logs beside it.
TEST_F(LoadConfigTest, MissingFFmpegPathExitsBeforeAnyFileIsWritten) {
  LoadOutcome out = Load({"-config-path", config_path(), "-logs-path", dir_ / "logs"}, {}, false);
  EXPECT_FALSE(out.config);
  EXPECT_EQ(out.exit_status, 1);
  EXPECT_EQ(out.diagnostics, "Error: -ffmpeg-path is required\n");
  EXPECT_EQ(testing::ListDir(dir_.path()), std::vector<std::string>{"app"});
}

// The first run stores the mode it got from APP_TARGET. The second overrides the mode in memory
// only: the file exists and no token was generated, so nothing is saved and nothing is printed.
TEST_F(LoadConfigTest, WritesTheDefaultFileOnceAndSaysSo) {
  LoadOutcome first = Load({}, {{"APP_TARGET", "server"}});
  ASSERT_TRUE(first.config);
  EXPECT_EQ(first.diagnostics, "Created default config file at: " + config_path() + "\n");
  std::string text = ReadAll(config_path());
  EXPECT_NE(text.find("\t\"local\": \"./downloads\",\n"), std::string::npos);
  EXPECT_NE(text.find("\t\"mode\": \"server\"\n"), std::string::npos);

  LoadOutcome second = Load({"-mode", "electron"});
  EXPECT_EQ(second.diagnostics, "");
  EXPECT_EQ(ReadAll(config_path()), text);  // an existing file is left as it is
}

// The fallback configs/config.json is relative to the working directory, which belongs to the
// whole process. The test moves it to the temporary root and puts it back at the end.
TEST_F(LoadConfigTest, ConfigBesideTheExecutableOrUnderTheWorkingDirectory) {
  char saved[4096];
  ASSERT_TRUE(getcwd(saved, sizeof saved));
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  std::vector<std::string> args = {"-ffmpeg-path", "ffmpeg"};

  LoadOutcome none = Load(args, {}, false);
  ASSERT_TRUE(none.config);
  EXPECT_EQ(none.config->Snapshot().ConfigPath, "configs/config.json");
  EXPECT_EQ(none.diagnostics, "Created default config file at: configs/config.json\n");
  EXPECT_TRUE(std::filesystem::exists(dir_ / "configs/config.json"));

  // The fallback file from the first load is still there, so reading maxRunner 7 proves that the
  // file beside the executable is preferred.
  testing::WriteFile(exe_dir() + "/config.json", R"({"maxRunner":7})");
  LoadOutcome beside = Load(args, {}, false);
  ASSERT_TRUE(beside.config);
  EXPECT_EQ(beside.config->Snapshot().ConfigPath, exe_dir() + "/config.json");
  EXPECT_EQ(beside.config->Snapshot().MaxRunner, 7);
  EXPECT_EQ(chdir(saved), 0);
}

// The mode stays electron in these loads, so even a file whose API key cannot be read only causes
// a message. A field of the wrong type does not undo the others: proxy is taken over while
// maxRunner keeps its default of 2.
TEST_F(LoadConfigTest, BrokenFilesAreReportedAndStartUpGoesOn) {
  struct Case {
    std::string name;
    std::string text;
    std::string diagnostics;  // prefix
    std::string proxy;
  };
  const Case cases[] = {
      {"not JSON", "{\"proxy\": \"http://p\",", "Failed to parse config file: invalid json", ""},
      {"wrong types", R"({"proxy":"http://p","maxRunner":"3"})",
       "Failed to parse config file: cannot unmarshal string into field \"maxRunner\" of type int\n", "http://p"},
      {"empty", "", "Failed to parse config file: invalid json", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::WriteFile(config_path(), c.text);
    LoadOutcome out = Load({"-port", "1234"});
    ASSERT_TRUE(out.config);
    EXPECT_EQ(out.diagnostics.rfind(c.diagnostics, 0), 0u) << out.diagnostics;
    // A single newline means a single message, so no second line about creating or saving a file
    // may follow the parse error.
    EXPECT_EQ(std::count(out.diagnostics.begin(), out.diagnostics.end(), '\n'), 1);
    EXPECT_EQ(out.config->Snapshot().Proxy, c.proxy);
    EXPECT_EQ(out.config->Snapshot().MaxRunner, 2);
    EXPECT_EQ(out.config->Snapshot().Port, "1234");
    EXPECT_EQ(ReadAll(config_path()), c.text);  // never overwritten
  }

  // A directory passes both the existence check and the check for FIFOs and devices, so it fails
  // only when read. As the path exists, no default file is attempted.
  std::filesystem::remove(config_path());
  std::filesystem::create_directory(config_path());
  LoadOutcome dir = Load({});
  ASSERT_TRUE(dir.config);
  EXPECT_EQ(dir.diagnostics, "Failed to read config file: read " + config_path() + ": is a directory\n");

  // With a regular file as parent, stat fails with ENOTDIR, which counts as missing. A save is
  // therefore tried, and its failure is a warning that does not stop start-up.
  testing::WriteFile(dir_ / "file", "");
  LoadOutcome blocked = Load({"-config-path", dir_ / "file/config.json"});
  ASSERT_TRUE(blocked.config);
  EXPECT_EQ(blocked.diagnostics,
            "Warning: Failed to create default config file: mkdir " + (dir_ / "file") + ": not a directory\n");
}

// Refusal needs both an unreadable key and a final mode of server. With "apiKey":7 the decoding
// reports an error but must still take over the mode from the file, or start-up would go on. With
// "maxRunner":"3" decoding fails too, yet the key is text, so the program starts.
TEST_F(LoadConfigTest, ServerModeDoesNotStartWithoutAReadableKey) {
  struct Case {
    std::string name, text, mode;
    bool starts;
  } cases[] = {
      {"truncated file, mode from the option", R"({"apiKey":"sec)", "server", false},
      {"empty file", "", "server", false},
      {"key of another type", R"({"apiKey":7,"mode":"server"})", "", false},
      {"not an object", "[1]", "server", false},
      {"truncated file, electron", R"({"apiKey":"sec)", "electron", true},
      {"other key broken, key fine", R"({"apiKey":"k","maxRunner":"3","mode":"server"})", "", true},
      {"no key yet", R"({"mode":"server"})", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::WriteFile(config_path(), c.text);
    // An empty mode in a row leaves the option out, so that the mode comes from the file or the
    // default.
    LoadOutcome out = Load(c.mode.empty() ? std::vector<std::string>{} : std::vector<std::string>{"-mode", c.mode});
    EXPECT_EQ(static_cast<bool>(out.config), c.starts) << out.diagnostics;
    if (!c.starts) {
      EXPECT_EQ(out.exit_status, 1);
      EXPECT_NE(out.diagnostics.find("refusing to start in server mode"), std::string::npos) << out.diagnostics;
    }
    EXPECT_EQ(ReadAll(config_path()), c.text);  // never overwritten
  }
}

TEST_F(LoadConfigTest, AFifoOrDeviceIsRefusedWithoutReadingIt) {
  ASSERT_EQ(mkfifo(config_path().c_str(), 0600), 0);
  // Opening a FIFO for reading blocks until a writer comes; a child keeps a
  // hang from stopping the test run.
  pid_t child = fork();
  if (child == 0) {
    // The child answers by exit status, because a test failure recorded in its copy of the process
    // would not reach the parent.
    LoadOutcome out = Load({});
    bool refused = !out.config && out.exit_status == 1 &&
                   out.diagnostics == "Error: config file " + config_path() + " is not a regular file\n";
    // _exit ends the child at once. A return would let it carry on with the remaining tests, and a
    // normal exit could write out buffered output inherited from the parent a second time.
    _exit(refused ? 0 : 1);
  }
  int status = 0;
  // Polls up to 1000 times with 10 ms between tries, about ten seconds in all. A child that ends
  // is reaped here, so the next waitpid finds no child and returns -1, leaving status as it was; 0
  // there means the child is still running.
  for (int i = 0; i < 1000 && waitpid(child, &status, WNOHANG) == 0; ++i) usleep(10000);
  if (waitpid(child, &status, WNOHANG) == 0) {
    // The stuck child is killed and reaped before the test fails, so that it does not outlive the
    // run.
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    FAIL() << "start-up hangs on a FIFO";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  LoadOutcome dev = Load({"-config-path", "/dev/zero"});
  EXPECT_FALSE(dev.config);
  EXPECT_EQ(dev.exit_status, 1);
}

// A token of spaces counts as missing while MCP is enabled. The new one is saved without any
// message, and maxRunner 4 has to survive the rewrite of the file.
TEST_F(LoadConfigTest, BlankMCPTokenIsReplacedAndPersisted) {
  testing::WriteFile(config_path(), "{\"mcpEnabled\": true, \"mcpToken\": \"   \", \"maxRunner\": 4}");
  LoadOutcome out = Load({});
  ASSERT_TRUE(out.config);
  EXPECT_EQ(out.diagnostics, "");
  ASSERT_EQ(out.config->Snapshot().MCPToken.size(), 43u);
  std::string text = ReadAll(config_path());
  EXPECT_NE(text.find("\t\"mcpToken\": \"" + out.config->Snapshot().MCPToken + "\",\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\t\"maxRunner\": 4,\n"), std::string::npos);

  // A token that exists is kept and the file not touched.
  std::filesystem::last_write_time(config_path(), std::filesystem::file_time_type{});
  // The file now carries a fixed time that a save would not produce. Comparing against it reveals
  // a rewrite even if both loads fall within the resolution of the file system's clock.
  LoadOutcome again = Load({});
  EXPECT_EQ(again.config->Snapshot().MCPToken, out.config->Snapshot().MCPToken);
  EXPECT_EQ(std::filesystem::last_write_time(config_path()), std::filesystem::file_time_type{});
}

// A failing random source costs only a warning: the program starts with an empty token, and the
// file stays as it was because there is nothing new to store.
TEST_F(LoadConfigTest, RandomSourceFailureLeavesNoToken) {
  testing::WriteFile(config_path(), R"({"mcpEnabled":true})");
  // Load has no parameter for the random source, so the request is built by hand. Its getenv stays
  // unset, which LoadConfigFrom treats as an empty environment.
  LoadRequest req;
  req.args = {"-ffmpeg-path", "ffmpeg", "-config-path", config_path()};
  req.exe_dir = exe_dir();
  req.random = [](std::span<unsigned char>) -> base::Status { return base::Fail("no entropy"); };
  LoadOutcome out = LoadConfigFrom(req);
  ASSERT_TRUE(out.config);
  EXPECT_EQ(out.diagnostics, "Warning: Failed to generate MCP token: no entropy\n");
  EXPECT_EQ(out.config->Snapshot().MCPToken, "");
  EXPECT_EQ(ReadAll(config_path()), R"({"mcpEnabled":true})");
}

// Permission checks do not stop root, so these cases run in a child process
// as an ordinary user when the tests run as root. The body answers "" on
// success or what went wrong.
std::string Unprivileged(const std::function<std::string()>& body) {
  if (geteuid() != 0) return body();
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // Starts out as a failure, so that a refused change of user is reported instead of passing for
    // the empty text that means success.
    std::string result = "could not drop privileges";
    // The groups go first, since the process may no longer change them once it has given up root.
    // Setting the real, effective and saved ids together leaves no way back to root.
    if (setgroups(0, nullptr) == 0 && setresgid(65534, 65534, 65534) == 0 && setresuid(65534, 65534, 65534) == 0) {
      result = body();
    }
    [[maybe_unused]] ssize_t n = write(fds[1], result.data(), result.size());
    _exit(0);
  }
  // The parent must drop its own copy of the write end, or read would never see the end of the
  // data and the loop below would not finish.
  close(fds[1]);
  std::string result;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) result.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  // Waiting comes after the pipe is drained: a child blocked on writing a long message to a full
  // pipe would never end.
  waitpid(pid, nullptr, 0);
  return result;
}

TEST_F(LoadConfigTest, UnreadableFileAndReadOnlyDirectory) {
  // The child may run as another user, who still has to reach the files below this directory.
  std::filesystem::permissions(dir_.path(), std::filesystem::perms::all);
  std::string ro = dir_ / "readonly";
  std::filesystem::create_directory(ro);
  std::string unreadable = dir_ / "unreadable.json";
  testing::WriteFile(unreadable, R"({"maxRunner":9})");
  std::string token_file = ro + "/config.json";
  testing::WriteFile(token_file, R"({"mcpEnabled":true})");
  // The modes are set last, because an ordinary user could not create files in the directory
  // afterwards. 0200 takes away reading, 0444 leaves the token file readable, and 0555 lets the
  // directory be entered but not changed, which is what makes the save fail.
  chmod(unreadable.c_str(), 0200);
  chmod(token_file.c_str(), 0444);
  chmod(ro.c_str(), 0555);

  std::string problem = Unprivileged([&]() -> std::string {
    // Problems travel as text, not as test assertions, because only the returned string gets back
    // from the child.
    auto check = [](const LoadOutcome& out, const std::string& want) -> std::string {
      if (!out.config) return "no configuration";
      return out.diagnostics == want ? "" : "diagnostics: " + out.diagnostics + " want: " + want;
    };
    std::string p = check(Load({"-config-path", unreadable}),
                          "Failed to read config file: open " + unreadable + ": permission denied\n");
    if (!p.empty()) return p;
    std::string missing = ro + "/sub/config.json";
    p = check(Load({"-config-path", missing}),
              "Warning: Failed to create default config file: mkdir " + ro + "/sub: permission denied\n");
    if (!p.empty()) return p;
    LoadOutcome token = Load({"-config-path", token_file});
    // The token cannot be saved, but the running program must still have it. A null config is left
    // for check to report.
    if (token.config && token.config->Snapshot().MCPToken.size() != 43) return "no token in memory";
    return check(token, "Warning: Failed to persist MCP token: create temporary file for " + token_file +
                            ": permission denied\n");
  });
  EXPECT_EQ(problem, "");
  // Write permission is given back so that an ordinary user can delete the directory's content
  // afterwards.
  chmod(ro.c_str(), 0755);
}

}  // namespace
}  // namespace quillon::config
