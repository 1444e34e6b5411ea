/*
 * Checks the configuration record from its JSON text to its use by several threads. The decoding,
 * token and hook tests run tables of cases, mostly against fresh default settings; the saving
 * tests write into a temporary directory and read the file back through DecodeInto. The
 * concurrency tests run a writer thread against a reader and look for a combination of values that
 * no single change ever wrote. One test forks a child with a tiny file size limit to make a save
 * fail midway.
 */
#include "internal/config/config.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include <atomic>
#include <functional>
#include <thread>

#include "internal/logger/test_support.h"

namespace quillon::config {
namespace {

using testing::ModeOf;
using testing::ReadAll;
using testing::TempDir;

// Each case decodes over default settings, so a column whose key is missing, null or refused
// expects the default: mode "electron", two runners, segments deleted. In the case with three
// wrong types the error names deleteSegments, the earliest of them in the field table, while the
// valid proxy beside them is still applied.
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
      {"all keys",
       R"({"local":"/d","proxy":"http://p","deleteSegments":false,"maxRunner":4,"apiKey":"k","mode":"server"})", "/d",
       "http://p", "server", "k", 4, false, ""},
      {"letter case ignored, last match wins", R"({"LOCAL":"/a","Local":"/b","MaxRunner":3,"APIKEY":"K"})", "/b", "",
       "electron", "K", 3, true, ""},
      {"unknown keys and nulls ignored", R"({"dbPath":"/x","port":"1","proxy":null,"maxRunner":null})", "", "",
       "electron", "", 2, true, ""},
      {"wrong types leave their fields", R"({"proxy":"http://p","deleteSegments":"no","maxRunner":"3","mode":7})", "",
       "http://p", "electron", "", 2, true, "cannot unmarshal string into field \"deleteSegments\" of type bool"},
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
    Settings cfg;
    auto err = DecodeInto(c.text, cfg);
    EXPECT_EQ(cfg.Local, c.local);
    EXPECT_EQ(cfg.Proxy, c.proxy);
    EXPECT_EQ(cfg.Mode, c.mode);
    EXPECT_EQ(cfg.ApiKey, c.api_key);
    EXPECT_EQ(cfg.MaxRunner, c.max_runner);
    EXPECT_EQ(cfg.DeleteSegments, c.delete_segments);
    if (c.error.empty()) {
      EXPECT_FALSE(err.has_value()) << err->Message();
    } else {
      ASSERT_TRUE(err.has_value());
      // rfind with position 0 can match only at the start, which makes this a prefix test.
      EXPECT_EQ(err->Message().rfind(c.error, 0), 0u) << err->Message();
    }
  }
}

// The exact text also pins down what is left out: the empty token, lists and hooks have no key,
// while the empty proxy is written as "".
TEST(SaveTest, WritesTabIndentedKeysInFileOrderWithOwnerOnlyPermissions) {
  TempDir dir;
  // Neither directory exists yet, so Save has to create both.
  const std::string path = dir / "nested/configs/config.json";
  Settings values;
  values.ConfigPath = path;
  values.Local = "/downloads";
  values.MaxRunner = 3;
  values.ApiKey = "secret";
  values.FFmpegPath = "/usr/bin/ffmpeg";  // never written
  AppConfig cfg(values);
  ASSERT_TRUE(cfg.Save().has_value());
  EXPECT_EQ(ReadAll(path),
            "{\n\t\"local\": \"/downloads\",\n\t\"proxy\": \"\",\n\t\"deleteSegments\": true,\n\t\"maxRunner\": 3,\n"
            "\t\"maxConversionRunner\": 2,\n\t\"downloadProxySwitch\": false,\n\t\"apiKey\": \"secret\",\n"
            "\t\"mcpEnabled\": false,\n\t\"mode\": \"electron\"\n}");
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(dir / "nested/configs"), 0755u & ~umask(umask(0)));

  // Widened by hand, so that the check after the next save shows the mode being set again and not
  // merely left over. The token is written although MCP is off: whether its key appears depends on
  // the token alone.
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  ASSERT_TRUE(cfg.Update([](Settings& s) {
    s.MCPToken = "tok";
    return base::Ok();
  }));
  EXPECT_NE(ReadAll(path).find("\t\"mcpEnabled\": false,\n\t\"mcpToken\": \"tok\",\n\t\"mode\""), std::string::npos);
  EXPECT_EQ(ModeOf(path), 0600u);  // narrowed

  // What was saved reads back the same.
  Settings again;
  EXPECT_FALSE(DecodeInto(ReadAll(path), again).has_value());
  EXPECT_EQ(again.ApiKey, "secret");
  EXPECT_EQ(again.MCPToken, "tok");
  EXPECT_EQ(again.MaxRunner, 3);
}

// A default record has no ConfigPath, and saving it succeeds without writing. Next, a regular file
// stands where the directory should be, so the save ends at creating the directory and passes that
// error on.
TEST(SaveTest, NoPathNoFileAndErrorsAreReturned) {
  EXPECT_TRUE(AppConfig().Save().has_value());

  TempDir dir;
  testing::WriteFile(dir / "file", "");
  Settings values;
  values.ConfigPath = dir / "file/config.json";
  auto st = AppConfig(values).Save();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "mkdir " + (dir / "file") + ": not a directory");

  // Invalid UTF-8 from an option still gives a readable file.
  values.ConfigPath = dir / "config.json";
  // The byte 0xff never occurs in valid UTF-8. It comes back as ef bf bd, the encoding of U+FFFD,
  // and the rest of the path is kept.
  values.Local = "/dl/\xff";
  ASSERT_TRUE(AppConfig(values).Save().has_value());
  Settings back;
  EXPECT_FALSE(DecodeInto(ReadAll(values.ConfigPath), back).has_value());
  EXPECT_EQ(back.Local, "/dl/\xef\xbf\xbd");
}

// The refused change edits Local before it fails, which shows that it worked on a copy. Update
// returns before its save, so the file does not exist yet at that point.
TEST(UpdateTest, AppliesAndSavesOnlyAValidChange) {
  TempDir dir;
  Settings values;
  values.ConfigPath = dir / "config.json";
  AppConfig cfg(values);
  Settings before = cfg.Snapshot();

  auto refused = cfg.Update([](Settings& s) {
    s.Local = "/elsewhere";
    return base::Status(base::Fail("no"));
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "no");
  EXPECT_EQ(cfg.Snapshot().Local, before.Local);
  EXPECT_EQ(ReadAll(values.ConfigPath), "");  // nothing saved

  ASSERT_TRUE(cfg.Update([](Settings& s) {
    s.Local = "/downloads";
    s.MaxRunner = 4;
    return base::Ok();
  }));
  EXPECT_EQ(cfg.Snapshot().Local, "/downloads");
  Settings back;
  EXPECT_FALSE(DecodeInto(ReadAll(values.ConfigPath), back).has_value());
  EXPECT_EQ(back.Local, "/downloads");
  EXPECT_EQ(back.MaxRunner, 4);
}

// Snapshots taken while updates run see one update's values or the next's,
// never a mix.
TEST(UpdateTest, SnapshotsAreConsistentWhileUpdating) {
  // Without a ConfigPath the save inside Update returns at once, so the threads contend for the
  // locks and not for the disk.
  AppConfig cfg;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 500; ++i) {
      (void)cfg.Update([i](Settings& s) {
        // Both fields get the same text in each update, so a snapshot in which they differ would
        // hold halves of two updates.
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

// Getters of two values read them of one moment. Updates alternate between
// two states; a reader that took one value of each would see a mix.
TEST(UpdateTest, PairsAreReadOfOneMoment) {
  struct Case {
    std::string name;
    std::function<void(Settings&, bool)> state;
    std::function<bool(const AppConfig&)> mixed;
  };
  const Case cases[] = {
      // (on, "http://a") and (off, "http://b"): "http://b" is a mix.
      {"download proxy",
       [](Settings& s, bool first) {
         s.DownloadProxySwitch = first;
         s.Proxy = first ? "http://a" : "http://b";
       },
       [](const AppConfig& cfg) { return cfg.GetDownloadProxy() == "http://b"; }},
      // ("server", "k1") and ("electron", "k2"): "server" with "k2" is a mix.
      {"key check",
       [](Settings& s, bool first) {
         s.Mode = first ? "server" : "electron";
         s.ApiKey = first ? "k1" : "k2";
       },
       [](const AppConfig& cfg) {
         auto check = cfg.GetKeyCheck();
         return check.mode == "server" && check.api_key == "k2";
       }},
  };
  for (const Case& c : cases) {
    AppConfig cfg;
    std::atomic<bool> done{false};
    std::thread writer([&] {
      for (int i = 0; i < 5000; ++i) {
        (void)cfg.Update([&c, i](Settings& s) {
          // Even rounds write the first state and odd ones the second, so each update changes both
          // values of the pair.
          c.state(s, i % 2 == 0);
          return base::Ok();
        });
      }
      done = true;
    });
    // Counted rather than asserted inside the loop, so the writer is joined before a failure is
    // reported.
    int mixed = 0;
    while (!done) mixed += c.mixed(cfg);
    writer.join();
    EXPECT_EQ(mixed, 0) << c.name;
  }
}

// A setter that runs while an update is between its copy and its apply is
// not undone by it. The long list makes each update's edit take a while.
TEST(UpdateTest, SettersAndUpdatesLoseNoChange) {
  Settings values;
  values.AllowedHosts.assign(10000, "host.example");
  AppConfig cfg(values);
  // Counts the finished updates and also ends both loops, so the setter keeps running for as long
  // as updates do.
  std::atomic<int> updated{0};
  std::thread updates([&] {
    for (; updated < 100; ++updated) {
      (void)cfg.Update([](Settings& s) {
        s.AllowedHosts.push_back("more.example");
        s.AllowedHosts.pop_back();
        return base::Ok();
      });
    }
  });
  // Only this thread writes Local: it must read what it wrote last.
  int lost = 0;
  std::string last;
  for (int i = 0; updated < 100; ++i) {
    // Were the setter not to wait for a running update, that update could copy "/d6", the setter
    // write "/d7", and the update then put "/d6" back; the next round would count that as lost. In
    // the first round last is empty, as is the default Local.
    lost += cfg.GetLocalDir() != last;
    last = "/d" + std::to_string(i);
    cfg.SetLocalDir(last);
  }
  updates.join();
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(cfg.GetLocalDir(), last);
}

// A token of spaces, tabs and line feeds is replaced like an empty one, while " kept " stays
// exactly as it is, outer spaces included.
TEST(MCPTokenTest, MadeOnlyWhenEnabledAndBlank) {
  struct Case {
    bool enabled;
    std::string token;
    bool made;
  };
  const Case cases[] = {{false, "", false}, {true, "", true}, {true, " \t\n", true}, {true, " kept ", false}};
  for (const Case& c : cases) {
    Settings values;
    values.MCPEnabled = c.enabled;
    values.MCPToken = c.token;
    AppConfig cfg(values);
    auto made = cfg.EnsureMCPToken();
    ASSERT_TRUE(made.has_value());
    EXPECT_EQ(*made, c.made);
    const std::string token = cfg.Snapshot().MCPToken;
    if (!c.made) {
      EXPECT_EQ(token, c.token);
      continue;
    }
    // 32 random bytes are 256 bits; at six bits a character that takes 43 characters once the
    // padding is gone.
    ASSERT_EQ(token.size(), 43u);
    EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << token;
  }
  Settings enabled;
  enabled.MCPEnabled = true;
  // Two records with equal settings, both drawing on the system's random source, must not end up
  // with the same token.
  AppConfig a(enabled), b(enabled);
  (void)a.EnsureMCPToken();
  (void)b.EnsureMCPToken();
  EXPECT_NE(a.Snapshot().MCPToken, b.Snapshot().MCPToken);
}

// With all 256 bits set, the first 42 characters each carry six ones, value 63, which is '/' in
// plain Base64 and '_' here. The four bits left over are filled up with two zeros to 111100, value
// 60, which is '8'. The same input thus checks the replaced letter and the dropped padding.
TEST(MCPTokenTest, EncodesURLSafeWithoutPaddingAndReportsRandomFailure) {
  Settings enabled;
  enabled.MCPEnabled = true;
  AppConfig cfg(enabled);
  auto all_ones = [](std::span<unsigned char> buf) {
    std::fill(buf.begin(), buf.end(), 0xff);
    return base::Status();
  };
  ASSERT_TRUE(cfg.EnsureMCPTokenWith(all_ones).value());
  EXPECT_EQ(cfg.Snapshot().MCPToken, std::string(42, '_') + "8");

  // The failure has to reach the caller with its own message and leave the token empty, with no
  // part of a buffer stored.
  AppConfig failing(enabled);
  auto broken = [](std::span<unsigned char>) -> base::Status { return base::Fail("entropy exhausted"); };
  auto made = failing.EnsureMCPTokenWith(broken);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().Message(), "entropy exhausted");
  EXPECT_EQ(failing.Snapshot().MCPToken, "");
}

}  // namespace
}  // namespace quillon::config

namespace quillon::config {
namespace {

// The same settings object goes through the good document and then both bad ones, so the first
// list has to survive them. In ["a",1] the valid "a" must not get through either.
TEST(GuardKeysTest, ListsOfNamesReadAndWrittenOnlyWhenGiven) {
  Settings cfg;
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
  ASSERT_TRUE(AppConfig(cfg).Save().has_value());
  // The comma after the closing bracket is there because allowedOrigins follows in the file.
  EXPECT_NE(ReadAll(cfg.ConfigPath).find("\t\"mode\": \"electron\",\n\t\"allowedHosts\": [\n\t\t\"quillon.lan\"\n\t],"),
            std::string::npos)
      << ReadAll(cfg.ConfigPath);
  // With both lists empty neither key is written; searching for "allowed" covers the two at once.
  Settings empty;
  empty.ConfigPath = dir / "empty.json";
  ASSERT_TRUE(AppConfig(empty).Save().has_value());
  EXPECT_EQ(ReadAll(empty.ConfigPath).find("allowed"), std::string::npos);
}

}  // namespace
}  // namespace quillon::config

namespace quillon::config {
namespace {

// The limit is set in a forked child because it holds for a whole process and would otherwise
// hinder the tests that follow. The parent then checks the file that the child failed to replace.
TEST(SaveTest, AFailedWriteLeavesTheOldFileWhole) {
  TempDir dir;
  Settings values;
  values.ConfigPath = dir / "config.json";
  values.ApiKey = "the-key";
  AppConfig cfg(values);
  ASSERT_TRUE(cfg.Save().has_value());
  const std::string before = ReadAll(values.ConfigPath);

  // A child whose files may not grow past 64 bytes: the disk is full.
  pid_t child = fork();
  if (child == 0) {
    // Going past the limit raises SIGXFSZ, which ends the process by default. Ignored, it lets the
    // write fail with an error that Save can return.
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{64, 64};
    setrlimit(RLIMIT_FSIZE, &limit);
    // 4096 characters take the encoded text far beyond the 64 bytes allowed.
    cfg.SetLocalDir(std::string(4096, 'x'));
    // Status 0 means that the save failed, as it should. _exit skips the destructors and exit
    // handlers the child inherited, which belong to the parent's run of the test.
    _exit(cfg.Save().has_value() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Tells a child that ended by itself from one killed by a signal, whose exit status would mean
  // nothing.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the write should have failed";
  EXPECT_EQ(ReadAll(values.ConfigPath), before);
  Settings again;
  EXPECT_FALSE(DecodeInto(ReadAll(values.ConfigPath), again).has_value());
  EXPECT_EQ(again.ApiKey, "the-key");
  // No temporary file is left behind.
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
}

// Hooks from config.json: only usable ones are taken, with the reason for
// the first that is not.
TEST(ParseHooks, TakesUsableHooksAndSaysWhyNot) {
  struct Case {
    const char* json;
    const char* error;  // empty: parsed
  };
  const Case cases[] = {
      {R"([{"url":"https://h.example/x","events":["download-success","job-failed"],"secret":"k"}])", ""},
      {R"([{"URL":"http://127.0.0.1:9/x","Events":["download-failed"]}])", ""},
      {R"({"url":"https://h.example"})", "hooks must be a list"},
      {R"([{"url":"file:///etc/passwd","events":["download-success"]}])", "hook 1: url must be an absolute http"},
      {R"([{"url":"gopher://h/x","events":["download-success"]}])", "hook 1: url must be an absolute http"},
      {R"([{"url":"http:///x","events":["download-success"]}])", "hook 1: url must be an absolute http"},
      {R"([{"url":"https://h/x","events":[]}])", "hook 1: events must be a non-empty list"},
      {R"([{"url":"https://h/x","events":["download-success"]},{"url":"https://h/y","events":["done"]}])",
       "hook 2: events must be of"},
      {R"([{"url":"https://h/x","events":["job-succeeded"],"secret":5}])", "hook 1: secret must be a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto hooks = ParseHooks(base::Json::parse(c.json));
    if (std::string_view(c.error).empty()) {
      ASSERT_TRUE(hooks) << hooks.error().Message();
      EXPECT_EQ(hooks->size(), 1u);
    } else {
      ASSERT_FALSE(hooks);
      EXPECT_TRUE(hooks.error().Message().starts_with(c.error)) << hooks.error().Message();
    }
  }
  // The same hooks again, now as a field of the configuration text. The {filePath} placeholder has
  // to come through as written, since decoding replaces nothing in the arguments.
  Settings s;
  ASSERT_FALSE(DecodeInto(R"({"hooks":[{"url":"https://h/x","events":["job-failed"],"secret":"k"}],)"
                          R"("onComplete":["/usr/bin/touch","{filePath}.done"]})",
                          s));
  EXPECT_EQ(s.Hooks, (std::vector<Hook>{{"https://h/x", {"job-failed"}, "k"}}));
  EXPECT_EQ(s.OnComplete, (std::vector<std::string>{"/usr/bin/touch", "{filePath}.done"}));
}

}  // namespace
}  // namespace quillon::config
