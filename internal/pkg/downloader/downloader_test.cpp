#include "internal/pkg/downloader/downloader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "common/base/strings.h"
#include "common/httpx/test_support.h"
#include "internal/logger/test_support.h"
#include "internal/model/download_name.h"
#include "internal/pkg/downloader/errors.h"

namespace quillon::downloader {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Nothing listens on port 1, so the HEAD request fails at once.
constexpr const char* kNoServer = "http://127.0.0.1:1";

class FixedConfig final : public DownloaderConfig {
 public:
  std::string local = "/dl";
  bool delete_segments = true;
  bool proxy_switch = false;
  std::string proxy = "http://proxy:1";
  std::string GetLocalDir() const override { return local; }
  bool GetDeleteSegments() const override { return delete_segments; }
  bool GetDownloadProxySwitch() const override { return proxy_switch; }
  std::string GetProxy() const override { return proxy; }
  std::string GetFFmpegPath() const override { return "/usr/bin/ffmpeg"; }
  std::string GetLogDir() const override { return "/logs"; }
};

// Records the command and plays back lines and a result.
class FakeRunner final : public runner::Runner {
 public:
  base::Status Run(const base::ContextPtr& ctx, const std::string& program, const Args& args,
                   runner::LineFunc on_line) override {
    {
      std::lock_guard lock(mu);
      this->program = program;
      this->args = args;
      ++runs;
    }
    for (const auto& l : lines) on_line(l);
    if (wait_for_cancel) {
      ctx->Wait();
      return base::Fail(*ctx->Err());
    }
    return result;
  }
  std::mutex mu;
  std::string program;
  Args args;
  int runs = 0;
  Args lines;
  base::Status result;
  bool wait_for_cancel = false;
};

class DownloaderTest : public ::testing::Test {
 protected:
  // A plugin package of the given type whose "args" are args_json.
  void AddPlugin(const std::string& type, const std::string& args_json, const std::string& reg = "{}") {
    fs::path dir = fs::path(dir_.path()) / type;
    fs::create_directories(dir);
    testing::WriteFile((dir / "config.json").string(),
                       R"({"id":"p.)" + type + R"(","name":")" + type + R"(","type":")" + type +
                           R"(","binName":"dl","schema":{"args":)" + args_json + R"(,"consoleReg":)" + reg + "}}");
    testing::WriteFile((dir / "dl").string(), "#!/bin/sh\n");
    chmod((dir / "dl").c_str(), 0755);
    ASSERT_TRUE(plugins_.LoadPlugins());
    ASSERT_NE(plugins_.GetByType(type), nullptr) << type;
  }

  DownloaderSvc& Svc() {
    if (!svc_) {
      auto cfg = std::make_unique<FixedConfig>();
      cfg_ = cfg.get();
      svc_ = std::make_unique<DownloaderSvc>(&plugins_, &runner_, &tracker_, std::move(cfg));
    }
    return *svc_;
  }

  base::Result<Args> Build(const std::string& type, model::DownloadParams task) {
    if (task.Type.empty()) task.Type = type;
    if (task.URL.empty()) task.URL = std::string(kNoServer) + "/v.mp4";
    if (task.ID.empty()) task.ID = "t1";
    auto p = plugins_.GetByType(type);
    return Svc().buildArgs(*p, type, task);
  }

  testing::TempDir dir_;
  plugin::Manager plugins_{dir_.path()};
  FakeRunner runner_;
  parser::ProgressTracker tracker_;
  FixedConfig* cfg_ = nullptr;
  std::unique_ptr<DownloaderSvc> svc_;
};

TEST_F(DownloaderTest, EmissionRulesByArgumentType) {
  struct Case {
    const char* name;
    const char* type;  // plugin type
    const char* args;
    std::vector<std::string> headers;
    Args want;
  } cases[] = {
      {"indexed first, then byte order",
       "p",
       R"({"zz":{"type":"string","default":"z"},"b":{"type":"string","default":"i2","index":2},
           "a":{"type":"string","default":"i1","index":1},"--m":{"type":"string","default":"m"}})",
       {},
       {"i1", "i2", "--m", "m", "z"}},
      {"headers template after a flag",
       "p",
       R"({"-H":{"type":"string","default":"{headers}"}})",
       {"Referer: r", "X-A: 1"},
       {"-H", "Referer: r", "-H", "X-A: 1"}},
      {"headers template without headers", "p", R"({"-H":{"type":"string","default":"{headers}"}})", {}, {}},
      {"boolean compares exactly",
       "p",
       R"({"--a":{"type":"boolean","default":"True"},"--b":{"type":"boolean","default":true},
           "c":{"type":"boolean","default":true}})",
       {},
       {"--b"}},
      {"number flag with empty text",
       "p",
       R"({"--n":{"type":"number","default":""},"m":{"type":"number","default":2.5}})",
       {},
       {"--n", "", "2.5"}},
      {"aria2 joins booleans with =",
       "aria2",
       R"({"--x":{"type":"string","default":"TRUE"},"-y":{"type":"string","default":"false"}})",
       {},
       {"--x=true", "-y", "false"}},
      {"other plugins keep two arguments", "p", R"({"--x":{"type":"string","default":"TRUE"}})", {}, {"--x", "TRUE"}},
      {"empty strings, enums and unknown templates drop out",
       "p",
       R"({"--e":{"type":"enum","default":"a"},"--s":{"type":"string","default":""},
           "--u":{"type":"string","default":"{nope}"},"--f":{"type":"file","default":"{true}"}})",
       {},
       {"--f", "true"}},
      {"embedded templates",
       "p",
       R"({"--o":{"type":"string","default":"d={localDir}/{name_auto}|{deleteSegments}|{nope}|{headers}"}})",
       {"A: 1", "B: 2"},
       {"--o", "d=/dl/clip.mp4|true|{nope}|[A: 1 B: 2]"}},
      {"whole-value text variable stays even when empty",
       "p",
       R"({"--p":{"type":"number","default":"{proxy}"}})",
       {},
       {"--p", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AddPlugin(c.type, c.args);
    model::DownloadParams task;
    task.Name = "clip";
    task.Headers = c.headers;
    auto got = Build(c.type, task);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST_F(DownloaderTest, NamesFoldersAndProxy) {
  AddPlugin("p", R"({"--name":{"type":"string","default":"{name}"},"--auto":{"type":"string","default":"{name_auto}"},
                     "--dir":{"type":"string","default":"{localDir}"},"--proxy":{"type":"string","default":"{proxy}"}})");
  struct Case {
    const char* name;
    const char* folder;
    bool proxy_switch;
    Args want;
  } cases[] = {
      {"clip.MP4", "", false, {"--auto", "clip.mp4", "--dir", "/dl", "--name", "clip"}},
      {".mp4", "", false, {"--auto", ".mp4.mp4", "--dir", "/dl", "--name", ".mp4"}},
      {"a.b c",
       "sub//x/../y/",
       true,
       {"--auto", "a.b c.mp4", "--dir", "/dl/sub/y", "--name", "a.b c", "--proxy", "http://proxy:1"}},
  };
  for (const auto& c : cases) {
    Svc();
    cfg_->proxy_switch = c.proxy_switch;
    model::DownloadParams task;
    task.Name = c.name;
    task.Folder = c.folder;
    auto got = Build("p", task);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // A folder from a request never leads out of the download directory.
  model::DownloadParams task;
  task.Name = "x";
  task.Folder = "a/../../etc";
  EXPECT_FALSE(Build("p", task));
  // Nor does a stored name: the download fails instead of writing elsewhere.
  for (const char* name : {"../../../../tmp/x", "a/b", "..", ".", "a\\b", "a\nb", "/etc/passwd"}) {
    task.Name = name;
    task.Folder = "";
    auto got = Build("p", task);
    ASSERT_FALSE(got) << name;
    EXPECT_TRUE(base::Is(got.error(), model::ErrDownloadName())) << got.error().Message();
  }
}

TEST_F(DownloaderTest, AdvancedSettingsMergeOverDefaults) {
  AddPlugin("p", R"({"--a":{"type":"string","default":"da"},"--b":{"type":"string","default":"db"},
                     "--c":{"type":"string"}})");
  struct Case {
    const char* stored;  // nullptr: the lookup fails
    Args want;
  } cases[] = {
      {R"({"--a":"ua","--c":"uc","--zzz":"ignored"})", {"--a", "ua", "--b", "db", "--c", "uc"}},
      {R"({"--a":null})", {"--b", "db"}},
      {"{}", {"--a", "da", "--b", "db"}},
      {"not json", {"--a", "da", "--b", "db"}},
      {"[1]", {"--a", "da", "--b", "db"}},
      {nullptr, {"--a", "da", "--b", "db"}},
  };
  for (const auto& c : cases) {
    std::string stored = c.stored ? c.stored : "";
    bool fail = c.stored == nullptr;
    Svc().SetPluginRepo([stored, fail](const std::string& type) -> base::Result<model::PluginEntity> {
      if (fail) return base::Fail("record not found");
      model::PluginEntity e;
      e.Type = type;
      e.AdvancedSettings = stored;
      return e;
    });
    auto got = Build("p", {});
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want) << stored;
  }
}

TEST_F(DownloaderTest, BBDownWithoutTokenLeavesApiModesOff) {
  AddPlugin("bbdown",
            R"({"--access-token":{"type":"string","default":""},"--use-tv-api":{"type":"boolean","default":true},
                          "--use-app-api":{"type":"boolean","default":false}})");
  auto got = Build("bbdown", {});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Args{});
  Svc().SetPluginRepo([](const std::string&) -> base::Result<model::PluginEntity> {
    model::PluginEntity e;
    e.AdvancedSettings = R"({"--access-token":"tok"})";
    return e;
  });
  got = Build("bbdown", {});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (Args{"--access-token", "tok", "--use-tv-api"}));
}

TEST(RedactArgs, CredentialsOnly) {
  Args in = {"-H",
             "Cookie: a=1",
             "--header",
             "Referer: r",
             "--header=Authorization:Bearer x",
             "-H",
             "x-api-key: k",
             "--cookie=s=1",
             "-c",
             "c=2",
             "-token",
             "t",
             "--access-token",
             "t2",
             "-token=t3",
             "-H=Proxy-Authorization: Basic z",
             "--header=NoColon",
             "plain",
             "-H"};
  Args want = {"-H",
               "Cookie: <redacted>",
               "--header",
               "Referer: r",
               "--header=Authorization:<redacted>",
               "-H",
               "x-api-key: <redacted>",
               "--cookie=<redacted>",
               "-c",
               "<redacted>",
               "-token",
               "<redacted>",
               "--access-token",
               "<redacted>",
               "-token=<redacted>",
               "-H=Proxy-Authorization: <redacted>",
               "--header=NoColon",
               "plain",
               "-H"};
  EXPECT_EQ(RedactArgs(in), want);
}

TEST(ResolveTemplate, ValuesOfEveryKind) {
  DownloadVars vars;
  vars.text = {{"url", "http://h/{name}"}, {"name", "n"}};
  vars.headers = {"A: 1"};
  struct Case {
    base::OrderedJson value;
    Args want;
  } cases[] = {
      {nullptr, {}},
      {"{url}", {"http://h/{name}"}},
      {"x{url}", {"xhttp://h/{name}"}},  // substituted text is not expanded again
      {"{a{name}}", {}},                 // a whole-value template naming no variable
      {"x{a{name}}", {"x{an}"}},
      {"{false}", {"false"}},
      {"{headers}", {"A: 1"}},
      {7, {"7"}},
      {1e6, {"1000000"}},
      {0.25, {"0.25"}},
      {true, {"true"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ResolveTemplate(c.value, vars), c.want) << c.value.dump();
}

// A HEAD server whose answers are chosen by path.
class ExtensionTest : public DownloaderTest {
 protected:
  void SetUp() override {
    auto r = std::make_shared<httpx::Router>();
    r->Any("/*path", [this](httpx::Request& req, httpx::ResponseWriter& w) {
      std::string path(req.Path());
      {
        std::lock_guard lock(mu_);
        user_agent_ = std::string(req.Header().Get("User-Agent"));
      }
      if (path.starts_with("/loop")) {
        w.Header().Set("Location", "/loop" + std::to_string(std::stoi(path.substr(5)) + 1) + ".mkv");
        w.WriteHeader(302);
        return;
      }
      if (path.starts_with("/hop")) {
        int n = std::stoi(path.substr(4));
        w.Header().Set("Location", n >= 10 ? "/disp.mp4" : "/hop" + std::to_string(n + 1));
        w.WriteHeader(302);
        return;
      }
      if (path.starts_with("/disp")) {
        w.Header().Set("Content-Disposition", "attachment; filename=\"Clip.MKV\"");
        w.Header().Set("Content-Type", "video/mp4");
      } else if (path.starts_with("/html")) {
        w.Header().Set("Content-Type", "text/html; charset=utf-8");
      } else if (path.starts_with("/hls")) {
        w.Header().Set("Content-Type", "application/x-mpegURL");
      } else if (path.starts_with("/pdfname")) {
        w.Header().Set("Content-Disposition", "inline; filename=doc.pdf");
      } else if (path.starts_with("/webm")) {
        w.Header().Set("Content-Type", "video/webm");
      }
      w.WriteHeader(200);
    });
    server_ = std::make_unique<httpx::testing::TestServer>(r);
  }
  std::string Ext(const std::string& path, std::vector<std::string> headers = {}) {
    model::DownloadParams t;
    t.URL = server_->url(path);
    t.Headers = std::move(headers);
    return Svc().guessExtFromURL(t);
  }
  std::mutex mu_;
  std::string user_agent_;
  std::unique_ptr<httpx::testing::TestServer> server_;
};

TEST_F(ExtensionTest, NetworkAnswersAndFallbacks) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"/disp", "mkv"},                                  // Content-Disposition before Content-Type
      {"/hls/x", "m3u8"},     {"/html/a.webm", "webm"},  // a direct extension in the path beats the network's
      {"/html/page", "html"}, {"/pdfname", "pdf"},
      {"/webm", "webm"},      {"/plain.flv", "flv"},  // no answer types: the path
      {"/plain", "mp4"},      {"/hop1", "mkv"},       // ten redirects are followed
      {"/loop0.avi", "avi"},                          // the eleventh fails the request: the path decides
  };
  for (const auto& c : cases) EXPECT_EQ(Ext(c.path), c.want) << c.path;
  EXPECT_EQ(Ext("/a.mov", {"NoColon", "User-Agent:  UA/1 "}), "mov");
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(user_agent_, "UA/1");
  }
  Ext("/b");
  std::lock_guard lock(mu_);
  EXPECT_EQ(user_agent_, "Mozilla/5.0");
}

TEST_F(ExtensionTest, Aria2RefusesPagesOtherTypesSaveThemAsMp4) {
  AddPlugin("aria2", R"({"--out":{"type":"string","default":"{name_auto}"}})");
  AddPlugin("quillon-core", R"({"--out":{"type":"string","default":"{name_auto}"}})");
  model::DownloadParams t;
  t.Name = "page";
  t.URL = server_->url("/html/page");
  auto got = Build("aria2", t);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrNotVideo()));
  EXPECT_EQ(got.error().Message(), "not a video file: html");
  got = Build("quillon-core", t);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (Args{"--out", "page.mp4"}));
}

// What the direct-file package's match rules accept keeps its extension.
TEST_F(ExtensionTest, Aria2KeepsAudioAndSubtitleExtensions) {
  AddPlugin("aria2", R"({"--out":{"type":"string","default":"{name_auto}"}})");
  for (const char* ext : {"mp3", "m4a", "aac", "flac", "wav", "ogg", "opus", "srt", "vtt", "ass", "m4v", "MP3"}) {
    model::DownloadParams t;
    t.Name = "song";
    t.URL = server_->url(std::string("/plain.") + ext);
    auto got = Build("aria2", t);
    ASSERT_TRUE(got) << ext << ": " << got.error().Message();
    EXPECT_EQ(*got, (Args{"--out", "song." + base::ToLower(ext)})) << ext;
  }
}

TEST_F(DownloaderTest, DownloadRunsAndReports) {
  AddPlugin("p", R"({"--header":{"type":"string","default":"{headers}"},"url":{"type":"string","default":"{url}"}})",
            R"({"error":"\\[ERROR\\]","destination":"saved: (.+)$"})");
  std::vector<std::string> messages;
  std::string dest;
  model::Callbacks cb;
  cb.OnMessage = [&](const model::MessageEvent& e) { messages.push_back(e.Message); };
  cb.OnDestination = [&](const model::TaskID&, const std::string& p) { dest = p; };
  model::DownloadParams t;
  t.ID = "t1";
  t.Type = "p";
  t.URL = std::string(kNoServer) + "/v.mp4";
  t.Headers = {"Cookie: secret"};

  struct Case {
    const char* name;
    Args lines;
    base::Status result;
    bool cancel;
    std::string want_error;  // empty: success
  } cases[] = {
      {"success", {"saved: /dl/v.mp4"}, base::Ok(), false, ""},
      {"failure with an error line",
       {"[ERROR] 404 gone  ", "more"},
       base::Fail("exit status 1"),
       false,
       "p: [ERROR] 404 gone: exit status 1"},
      {"failure without output", {}, base::Fail("exit status 2"), false, "exit status 2"},
      {"cancelled", {"[ERROR] broken pipe"}, base::Ok(), true, "p: [ERROR] broken pipe: context canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    messages.clear();
    dest.clear();
    runner_.lines = c.lines;
    runner_.result = c.result;
    runner_.wait_for_cancel = c.cancel;
    auto [ctx, cancel] = base::WithCancel(base::Background());
    if (c.cancel) cancel();
    auto st = Svc().Download(ctx, t, cb);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages[0],
              "Executing command: " + plugins_.GetByType("p")->BinPath + " --header Cookie: <redacted> " + t.URL);
    EXPECT_EQ(runner_.args, (Args{"--header", "Cookie: secret", t.URL}));  // the program gets the real values
    if (c.want_error.empty()) {
      EXPECT_TRUE(st);
      EXPECT_EQ(dest, "/dl/v.mp4");
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want_error);
    EXPECT_EQ(base::Is(st.error(), base::ErrCanceled()), c.cancel);
  }

  int runs = runner_.runs;
  t.Type = "none";
  auto st = Svc().Download(base::Background(), t, cb);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrUnsupportedType()));
  EXPECT_EQ(runner_.runs, runs);
}

}  // namespace
}  // namespace quillon::downloader
