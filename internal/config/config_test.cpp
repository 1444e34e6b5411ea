#include "internal/config/config.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include <atomic>
#include <thread>

#include "internal/logger/test_support.h"

namespace quillon::config {
namespace {

using testing::ReadAll;
using testing::ModeOf;
using testing::TempDir;

TEST(DecodeTest, AppliesMatchingKeysAndReportsTheFirstProblem) {
  struct Case {
    std::string name;
    std::string text;
    std::string local, proxy, mode, api_key;
    int max_runner;
    bool delete_segments;
    std::string error;  // prefix of the reported problem; empty: none
  };
  const Case cases[] = {
      {"all keys", R"({"local":"/d","proxy":"http://p","deleteSegments":false,"maxRunner":4,"apiKey":"k","mode":"server"})",
       "/d", "http://p", "server", "k", 4, false, ""},
      {"letter case ignored, last match wins", R"({"LOCAL":"/a","Local":"/b","MaxRunner":3,"APIKEY":"K"})", "/b", "",
       "electron", "K", 3, true, ""},
      {"unknown keys and nulls ignored", R"({"dbPath":"/x","port":"1","proxy":null,"maxRunner":null})", "", "",
       "electron", "", 2, true, ""},
      {"wrong types leave their fields", R"({"proxy":"http://p","deleteSegments":"no","maxRunner":"3","mode":7})", "",
       "http://p", "electron", "", 2, true,
       "cannot unmarshal string into field \"deleteSegments\" of type bool"},
      {"fractions and huge numbers are no int", R"({"maxRunner":2.5,"local":"/l"})", "/l", "", "electron", "", 2, true,
       "cannot unmarshal number 2.5 into field \"maxRunner\" of type int"},
      {"out of range", R"({"maxRunner":3000000000})", "", "", "electron", "", 2, true,
       "cannot unmarshal number 3000000000 into field \"maxRunner\" of type int"},
      {"not JSON changes nothing", R"({"local":"/l",)", "", "", "electron", "", 2, true, "invalid json"},
      {"not an object", R"(["local"])", "", "", "electron", "", 2, true, "cannot unmarshal array"},
      {"null document", "null", "", "", "electron", "", 2, true, ""},
      {"negative runner kept", R"({"maxRunner":-1})", "", "", "electron", "", -1, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppConfig cfg;
    auto err = DecodeInto(c.text, cfg);
    EXPECT_EQ(cfg.Local, c.local);
    EXPECT_EQ(cfg.Proxy, c.proxy);
    EXPECT_EQ(cfg.Mode, c.mode);
    EXPECT_EQ(cfg.GetApiKey(), c.api_key);
    EXPECT_EQ(cfg.MaxRunner, c.max_runner);
    EXPECT_EQ(cfg.DeleteSegments, c.delete_segments);
    if (c.error.empty()) {
      EXPECT_FALSE(err.has_value()) << err->Message();
    } else {
      ASSERT_TRUE(err.has_value());
      EXPECT_EQ(err->Message().rfind(c.error, 0), 0u) << err->Message();
    }
  }
}

TEST(SaveTest, WritesTabIndentedKeysInFileOrderWithOwnerOnlyPermissions) {
  TempDir dir;
  AppConfig cfg;
  cfg.ConfigPath = dir / "nested/configs/config.json";
  cfg.Local = "/downloads";
  cfg.MaxRunner = 3;
  cfg.SetApiKey("secret");
  cfg.FFmpegPath = "/usr/bin/ffmpeg";  // never written
  ASSERT_TRUE(cfg.Save().has_value());
  EXPECT_EQ(ReadAll(cfg.ConfigPath),
            "{\n\t\"local\": \"/downloads\",\n\t\"proxy\": \"\",\n\t\"deleteSegments\": true,\n\t\"maxRunner\": 3,\n"
            "\t\"maxConversionRunner\": 2,\n\t\"downloadProxySwitch\": false,\n\t\"apiKey\": \"secret\",\n"
            "\t\"mcpEnabled\": false,\n\t\"mode\": \"electron\"\n}");
  EXPECT_EQ(ModeOf(cfg.ConfigPath), 0600u);
  EXPECT_EQ(ModeOf(dir / "nested/configs"), 0755u & ~umask(umask(0)));

  cfg.MCPToken = "tok";
  ASSERT_EQ(chmod(cfg.ConfigPath.c_str(), 0644), 0);
  ASSERT_TRUE(cfg.Save().has_value());
  EXPECT_NE(ReadAll(cfg.ConfigPath).find("\t\"mcpEnabled\": false,\n\t\"mcpToken\": \"tok\",\n\t\"mode\""),
            std::string::npos);
  EXPECT_EQ(ModeOf(cfg.ConfigPath), 0600u);  // narrowed

  // What was saved reads back the same.
  AppConfig again;
  EXPECT_FALSE(DecodeInto(ReadAll(cfg.ConfigPath), again).has_value());
  EXPECT_EQ(again.GetApiKey(), "secret");
  EXPECT_EQ(again.MCPToken, "tok");
  EXPECT_EQ(again.MaxRunner, 3);
}

TEST(SaveTest, NoPathNoFileAndErrorsAreReturned) {
  AppConfig cfg;
  EXPECT_TRUE(cfg.Save().has_value());

  TempDir dir;
  testing::WriteFile(dir / "file", "");
  cfg.ConfigPath = dir / "file/config.json";
  auto st = cfg.Save();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "mkdir " + (dir / "file") + ": not a directory");

  // Invalid UTF-8 from an option still gives a readable file.
  cfg.ConfigPath = dir / "config.json";
  cfg.Local = "/dl/\xff";
  ASSERT_TRUE(cfg.Save().has_value());
  AppConfig back;
  EXPECT_FALSE(DecodeInto(ReadAll(cfg.ConfigPath), back).has_value());
  EXPECT_EQ(back.Local, "/dl/\xef\xbf\xbd");
}

TEST(UpdateTest, AppliesAndSavesOnlyAValidChange) {
  TempDir dir;
  AppConfig cfg;
  cfg.ConfigPath = dir / "config.json";
  Settings before = cfg.Snapshot();

  auto refused = cfg.Update([](Settings& s) {
    s.Local = "/elsewhere";
    return base::Status(base::Fail("no"));
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "no");
  EXPECT_EQ(cfg.Snapshot().Local, before.Local);
  EXPECT_EQ(ReadAll(cfg.ConfigPath), "");  // nothing saved

  ASSERT_TRUE(cfg.Update([](Settings& s) {
    s.Local = "/downloads";
    s.MaxRunner = 4;
    return base::Ok();
  }));
  EXPECT_EQ(cfg.Snapshot().Local, "/downloads");
  AppConfig back;
  EXPECT_FALSE(DecodeInto(ReadAll(cfg.ConfigPath), back).has_value());
  EXPECT_EQ(back.Local, "/downloads");
  EXPECT_EQ(back.MaxRunner, 4);
}

// Snapshots taken while updates run see one update's values or the next's,
// never a mix.
TEST(UpdateTest, SnapshotsAreConsistentWhileUpdating) {
  AppConfig cfg;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 500; ++i) {
      (void)cfg.Update([i](Settings& s) {
        s.Local = "/d" + std::to_string(i);
        s.Proxy = "/d" + std::to_string(i);
        return base::Ok();
      });
    }
    done = true;
  });
  while (!done) {
    Settings s = cfg.Snapshot();
    ASSERT_EQ(s.Local, s.Proxy);
  }
  writer.join();
  EXPECT_EQ(cfg.GetLocalDir(), "/d499");
}

TEST(MCPTokenTest, MadeOnlyWhenEnabledAndBlank) {
  struct Case {
    bool enabled;
    std::string token;
    bool made;
  };
  const Case cases[] = {{false, "", false}, {true, "", true}, {true, " \t\n", true}, {true, " kept ", false}};
  for (const Case& c : cases) {
    AppConfig cfg;
    cfg.MCPEnabled = c.enabled;
    cfg.MCPToken = c.token;
    auto made = cfg.EnsureMCPToken();
    ASSERT_TRUE(made.has_value());
    EXPECT_EQ(*made, c.made);
    if (!c.made) {
      EXPECT_EQ(cfg.MCPToken, c.token);
      continue;
    }
    ASSERT_EQ(cfg.MCPToken.size(), 43u);
    EXPECT_EQ(cfg.MCPToken.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << cfg.MCPToken;
  }
  AppConfig a, b;
  a.MCPEnabled = b.MCPEnabled = true;
  (void)a.EnsureMCPToken();
  (void)b.EnsureMCPToken();
  EXPECT_NE(a.MCPToken, b.MCPToken);
}

TEST(MCPTokenTest, EncodesURLSafeWithoutPaddingAndReportsRandomFailure) {
  AppConfig cfg;
  cfg.MCPEnabled = true;
  auto all_ones = [](std::span<unsigned char> buf) {
    std::fill(buf.begin(), buf.end(), 0xff);
    return base::Status();
  };
  ASSERT_TRUE(cfg.EnsureMCPTokenWith(all_ones).value());
  EXPECT_EQ(cfg.MCPToken, std::string(42, '_') + "8");

  AppConfig failing;
  failing.MCPEnabled = true;
  auto broken = [](std::span<unsigned char>) -> base::Status { return base::Fail("entropy exhausted"); };
  auto made = failing.EnsureMCPTokenWith(broken);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().Message(), "entropy exhausted");
  EXPECT_EQ(failing.MCPToken, "");
}

}  // namespace
}  // namespace quillon::config

namespace quillon::config {
namespace {

TEST(GuardKeysTest, ListsOfNamesReadAndWrittenOnlyWhenGiven) {
  AppConfig cfg;
  EXPECT_FALSE(DecodeInto(R"({"ALLOWEDHOSTS":["quillon.lan"],"allowedOrigins":["app://shell"]})", cfg));
  EXPECT_EQ(cfg.AllowedHosts, std::vector<std::string>{"quillon.lan"});
  EXPECT_EQ(cfg.AllowedOrigins, std::vector<std::string>{"app://shell"});
  // A list with a non-text item, or not a list, leaves the field as it was.
  for (std::string_view bad : {R"({"allowedHosts":["a",1]})", R"({"allowedHosts":"a"})"}) {
    auto err = DecodeInto(bad, cfg);
    ASSERT_TRUE(err.has_value()) << bad;
    EXPECT_EQ(cfg.AllowedHosts, std::vector<std::string>{"quillon.lan"}) << bad;
  }

  TempDir dir;
  cfg.ConfigPath = dir / "config.json";
  ASSERT_TRUE(cfg.Save().has_value());
  EXPECT_NE(ReadAll(cfg.ConfigPath).find("\t\"mode\": \"electron\",\n\t\"allowedHosts\": [\n\t\t\"quillon.lan\"\n\t],"),
            std::string::npos)
      << ReadAll(cfg.ConfigPath);
  AppConfig empty;
  empty.ConfigPath = dir / "empty.json";
  ASSERT_TRUE(empty.Save().has_value());
  EXPECT_EQ(ReadAll(empty.ConfigPath).find("allowed"), std::string::npos);
}

}  // namespace
}  // namespace quillon::config

namespace quillon::config {
namespace {

TEST(SaveTest, AFailedWriteLeavesTheOldFileWhole) {
  TempDir dir;
  AppConfig cfg;
  cfg.ConfigPath = dir / "config.json";
  cfg.SetApiKey("the-key");
  ASSERT_TRUE(cfg.Save().has_value());
  const std::string before = ReadAll(cfg.ConfigPath);

  // A child whose files may not grow past 64 bytes: the disk is full.
  pid_t child = fork();
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{64, 64};
    setrlimit(RLIMIT_FSIZE, &limit);
    cfg.Local = std::string(4096, 'x');
    _exit(cfg.Save().has_value() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the write should have failed";
  EXPECT_EQ(ReadAll(cfg.ConfigPath), before);
  AppConfig again;
  EXPECT_FALSE(DecodeInto(ReadAll(cfg.ConfigPath), again).has_value());
  EXPECT_EQ(again.GetApiKey(), "the-key");
  // No temporary file is left behind.
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
}

}  // namespace
}  // namespace quillon::config
