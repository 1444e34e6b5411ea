#include "internal/service/plugin_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "common/httpx/router.h"
#include "common/httpx/test_support.h"
#include "internal/service/plugin_service_test_support.h"

namespace quillon::service {
namespace {

namespace fs = std::filesystem;
using testing::MakeZip;
using testing::PackageConfig;
using testing::PackageZip;
using testing::PluginServiceFixture;
using testing::ReadFileBytes;

mode_t Perm(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

using PluginServiceTest = PluginServiceFixture;

TEST_F(PluginServiceTest, ImportExtractsFlatWithPermissionsStoresTheRowAndLoads) {
  std::string config = PackageConfig("Fetcher", "fetcher", "2.0.0", R"(, "defaultMatches": ["example.org"])");
  std::string zip = MakeZip({{"pkg/", ""},
                             {"pkg/bin/run.sh", "#!/bin/sh\n", S_IFREG | 0750},
                             {"pkg/config.json", config},
                             {"notes/readme.txt", "hello"}});
  ASSERT_TRUE(service_->ImportPlugin(zip, ""));

  EXPECT_EQ(ReadFileBytes(PluginPath("fetcher/config.json")), config);
  EXPECT_EQ(ReadFileBytes(PluginPath("fetcher/readme.txt")), "hello");
  EXPECT_EQ(Perm(PluginPath("fetcher/run.sh")), 0750u);
  EXPECT_EQ(Perm(PluginPath("fetcher")), 0755u);
  EXPECT_FALSE(fs::exists(PluginPath("fetcher/pkg")));

  auto row = MustFindByType("fetcher");
  EXPECT_EQ(row.ID.size(), 10u);
  EXPECT_EQ(row.Name, "Fetcher");
  EXPECT_EQ(row.Version, "2.0.0");
  EXPECT_EQ(row.Config, config);
  EXPECT_EQ(row.MatchRules, R"(["example.org"])");
  EXPECT_TRUE(row.Enabled);
  EXPECT_EQ(row.AdvancedSettings, "{}");
  EXPECT_NE(service_->GetPlugin("fetcher"), nullptr);
}

TEST_F(PluginServiceTest, PackageWithoutDefaultMatchesStoresNull) {
  ASSERT_TRUE(service_->ImportPlugin(PackageZip("A", "a"), ""));
  EXPECT_EQ(MustFindByType("a").MatchRules, "null");
}

TEST_F(PluginServiceTest, RefusedArchivesStoreNothing) {
  struct Case {
    const char* what;
    std::string zip;
    const char* error;
  };
  std::string cfg = PackageConfig("X", "x");
  const Case cases[] = {
      {"not a zip", "<html>not found</html>", "open plugin archive: "},
      {"no config", MakeZip({{"run.sh", "x"}}), "config.json not found in plugin archive"},
      {"bad config", MakeZip({{"config.json", "{"}}), "invalid config.json: "},
      {"type with slash", MakeZip({{"config.json", PackageConfig("X", "../x")}}), "invalid plugin type \"../x\""},
      {"type dot dot", MakeZip({{"config.json", PackageConfig("X", "..")}}), "invalid plugin type"},
      {"empty type", MakeZip({{"config.json", PackageConfig("X", "")}}), "invalid plugin type"},
      {"symbolic link", MakeZip({{"config.json", cfg}, {"link", "/etc/passwd", S_IFLNK | 0777}}), "symbolic link"},
      {"dot dot entry", MakeZip({{"config.json", cfg}, {"a/..", "x"}}), "no usable file name"},
      {"dot entry", MakeZip({{"config.json", cfg}, {"a/.", "x"}}), "no usable file name"},
      {"too large", MakeZip({{"config.json", cfg}, {"big.bin", std::string(5000, 'a')}}), "expands beyond 4096 bytes"},
      {"two files flatten to one name", MakeZip({{"config.json", cfg}, {"a/run.sh", "1"}, {"b/run.sh", "2"}}),
       "two files named \"run.sh\""},
      {"huge config.json",
       MakeZip({{"config.json", PackageConfig("X", "x", "1.0.0", R"(, "pad": ")" + std::string(1 << 20, ' ') + "\"")}}),
       "config.json is larger than 1048576 bytes"},
      {"type too long for a folder", MakeZip({{"config.json", PackageConfig("X", std::string(300, 't'))}}),
       "install plugin directory"},
  };
  PluginServiceOptions small;
  small.max_extracted_bytes = 4096;
  MakeService(small);
  for (const auto& c : cases) {
    auto st = service_->ImportPlugin(c.zip, "");
    ASSERT_FALSE(st) << c.what;
    EXPECT_NE(st.error().Message().find(c.error), std::string::npos) << c.what << ": " << st.error().Message();
  }
  EXPECT_EQ(RowCount(), 0u);
  EXPECT_TRUE(fs::is_empty(plugins_dir_));
  EXPECT_FALSE(fs::exists(tmp_.Join("x")));
}

TEST_F(PluginServiceTest, EntryThatInflatesBeyondItsDeclaredSizeFailsWhileExtracting) {
  std::string zip = MakeZip({{"config.json", PackageConfig("X", "x")}, {"big.bin", std::string(100000, 'a')}});
  // Lower the uncompressed size of big.bin in the central directory only.
  size_t cd = zip.rfind(std::string("PK\x01\x02", 4));
  ASSERT_NE(cd, std::string::npos);
  ASSERT_EQ(zip.compare(cd + 46, 7, "big.bin"), 0);
  uint32_t small = 10;
  std::memcpy(zip.data() + cd + 24, &small, 4);
  auto st = service_->ImportPlugin(zip, "");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("big.bin"), std::string::npos) << st.error().Message();
  // The failed import leaves neither a row nor files.
  EXPECT_EQ(RowCount(), 0u);
  EXPECT_TRUE(fs::is_empty(plugins_dir_));
}

TEST_F(PluginServiceTest, TooManyEntriesAreRefusedBeforeAnyIsRead) {
  std::vector<testing::ZipEntry> entries = {{"config.json", PackageConfig("X", "x")}};
  for (int i = 0; i < 10000; ++i) entries.push_back({"f" + std::to_string(i), ""});
  auto st = service_->ImportPlugin(MakeZip(entries), "");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("more than 10000"), std::string::npos) << st.error().Message();
  EXPECT_EQ(RowCount(), 0u);
}

TEST_F(PluginServiceTest, AnInstalledTypeCannotBeTakenOverUnderAnotherName) {
  ASSERT_TRUE(service_->ImportPlugin(PackageZip("Original", "tool"), ""));
  const std::string program = ReadFileBytes(PluginPath("tool/run.sh"));
  for (const char* type : {"tool", "TOOL"}) {
    std::string hostile = MakeZip({{"config.json", PackageConfig(std::string("Other ") + type, type)},
                                   {"run.sh", "#!/bin/sh\necho owned\n", S_IFREG | 0755}});
    auto st = service_->ImportPlugin(hostile, "");
    ASSERT_FALSE(st) << type;
    EXPECT_NE(st.error().Message().find("is already installed"), std::string::npos) << st.error().Message();
  }
  EXPECT_EQ(RowCount(), 1u);
  EXPECT_EQ(ReadFileBytes(PluginPath("tool/run.sh")), program);
  EXPECT_FALSE(fs::exists(PluginPath("TOOL")));
}

TEST_F(PluginServiceTest, SameNameIsRefusedAndChangesNothing) {
  ASSERT_TRUE(service_->ImportPlugin(PackageZip("Same", "one"), ""));
  auto st = service_->ImportPlugin(PackageZip("Same", "two"), "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "plugin with this name already exists");
  EXPECT_EQ(RowCount(), 1u);
  EXPECT_FALSE(fs::exists(PluginPath("two")));
}

TEST_F(PluginServiceTest, ImportFromURLWinsOverTheStream) {
  std::string zip = PackageZip("Remote", "remote");
  auto router = std::make_shared<httpx::Router>();
  router->GET("/moved", [](httpx::Request&, httpx::ResponseWriter& w) {
    w.Header().Set("Location", "/pkg.zip");
    w.WriteHeader(302);
  });
  // A failed write shows as the import's failure below.
  router->GET("/pkg.zip", [&](httpx::Request&, httpx::ResponseWriter& w) { (void)w.Write(zip); });
  router->GET("/page", [](httpx::Request&, httpx::ResponseWriter& w) { (void)w.Write("<html></html>"); });
  httpx::testing::TestServer server(router);

  ASSERT_TRUE(service_->ImportPlugin(std::string_view("ignored"), server.url("/moved")));
  EXPECT_EQ(MustFindByType("remote").Name, "Remote");

  EXPECT_FALSE(service_->ImportPlugin(std::nullopt, server.url("/page")));
  EXPECT_FALSE(service_->ImportPlugin(std::nullopt, "http://127.0.0.1:1/none.zip"));
  auto none = service_->ImportPlugin(std::nullopt, "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no file or url provided");
  EXPECT_EQ(RowCount(), 1u);
}

// A download is kept on disk, not in memory, and stops at the limit.
TEST_F(PluginServiceTest, AnImportDownloadAboveTheLimitIsCutOffAndLeavesNothing) {
  std::string zip = PackageZip("Remote", "remote");
  auto router = std::make_shared<httpx::Router>();
  // A failed write shows as the import's failure below.
  router->GET("/pkg.zip", [&](httpx::Request&, httpx::ResponseWriter& w) { (void)w.Write(zip); });
  router->GET("/endless", [](httpx::Request&, httpx::ResponseWriter& w) {
    const std::string piece(64 * 1024, 'x');
    for (int i = 0; i < 1024; ++i) {
      if (!w.Write(piece) || !w.Flush()) return;
    }
  });
  httpx::testing::TestServer server(router);
  PluginServiceOptions options;
  options.max_download_bytes = zip.size();
  MakeService(options);

  auto endless = service_->ImportPlugin(std::nullopt, server.url("/endless"));
  ASSERT_FALSE(endless);
  EXPECT_NE(endless.error().Message().find("is larger than"), std::string::npos) << endless.error().Message();
  EXPECT_TRUE(std::filesystem::is_empty(plugins_dir_));
  EXPECT_EQ(RowCount(), 0u);

  ASSERT_TRUE(service_->ImportPlugin(std::nullopt, server.url("/pkg.zip")));
  EXPECT_EQ(MustFindByType("remote").Name, "Remote");
}

TEST_F(PluginServiceTest, DeleteRemovesRowAndDirectoryButNeverADefault) {
  ASSERT_TRUE(service_->ImportPlugin(PackageZip("Extra", "extra"), ""));
  ASSERT_TRUE(service_->ImportPlugin(PackageZip("Core", "Quillon-Core"), ""));
  auto core = service_->DeletePlugin(MustFindByType("Quillon-Core").ID);
  ASSERT_FALSE(core);
  EXPECT_EQ(core.error().Message(), "cannot delete default plugins");

  ASSERT_TRUE(service_->DeletePlugin(MustFindByType("extra").ID));
  EXPECT_FALSE(fs::exists(PluginPath("extra")));
  EXPECT_EQ(service_->GetPlugin("extra"), nullptr);
  EXPECT_EQ(RowCount(), 1u);
  EXPECT_FALSE(service_->DeletePlugin("missing"));
}

TEST_F(PluginServiceTest, SetEnabledReloadsTheManager) {
  ASSERT_TRUE(service_->ImportPlugin(PackageZip("P", "p"), ""));
  std::string id = MustFindByType("p").ID;
  ASSERT_TRUE(service_->SetPluginEnabled(id, false));
  EXPECT_EQ(service_->GetPlugin("p"), nullptr);
  ASSERT_TRUE(service_->SetPluginEnabled(id, true));
  EXPECT_NE(service_->GetPlugin("p"), nullptr);
}

TEST(MatchRuleTest, Rules) {
  struct Case {
    const char* rule;
    const char* url;
    bool match;
  };
  const Case cases[] = {
      {"example.org", "https://www.example.org/x", true},
      {"Example.org", "https://www.example.org/x", false},
      {"", "https://a/", true},
      {"regex:", "https://a/", true},
      {"regex:\\.m3u8(\\?|$)", "https://a/b.m3u8?x=1", true},
      {"regex:^https://a/", "http://x/?u=https://a/", false},
      {"regex:(?i)BILIBILI", "https://www.bilibili.com/video/1", true},
      {"regex:([", "https://a/([", false},
  };
  for (const auto& c : cases) EXPECT_EQ(MatchRule(c.rule, c.url), c.match) << c.rule << " " << c.url;
}

TEST_F(PluginServiceTest, DetectPluginTypeTakesTheFirstEnabledMatch) {
  for (auto [name, type] : {std::pair{"One", "one"}, {"Two", "two"}, {"Off", "off"}, {"Broken", "broken"}}) {
    ASSERT_TRUE(service_->ImportPlugin(PackageZip(name, type), ""));
  }
  ASSERT_TRUE(service_->UpdateMatchRules(MustFindByType("broken").ID, {}));
  ASSERT_TRUE(repo_->UpdateMatchRules(MustFindByType("broken").ID, "{not json"));
  ASSERT_TRUE(service_->UpdateMatchRules(MustFindByType("off").ID, {"media"}));
  ASSERT_TRUE(service_->SetPluginEnabled(MustFindByType("off").ID, false));
  ASSERT_TRUE(service_->UpdateMatchRules(MustFindByType("one").ID, {"nothing", "regex:\\.mp4$"}));
  ASSERT_TRUE(service_->UpdateMatchRules(MustFindByType("two").ID, {"media"}));
  EXPECT_EQ(MustFindByType("two").MatchRules, R"(["media"])");

  struct Case {
    const char* url;
    const char* type;
  };
  const Case cases[] = {
      {"https://media.example/v.mp4", "one"},  // both match; the first row wins
      {"https://media.example/v.mkv", "two"},
      {"https://other.example/", ""},
  };
  for (const auto& c : cases) {
    auto type = service_->DetectPluginType(c.url);
    ASSERT_TRUE(type);
    EXPECT_EQ(*type, c.type) << c.url;
  }
}

TEST_F(PluginServiceTest, ListSortsDefaultsFirstTranslatesAndReadsScripts) {
  std::string i18n = R"(, "i18n": {"en": {"name": "English name", "description": ""}})";
  ASSERT_TRUE(service_->ImportPlugin(PackageZip("Zeta", "zeta", "1.0.0", i18n), ""));
  ASSERT_TRUE(service_->ImportPlugin(PackageZip("Core", "quillon-core"), ""));
  std::string scripted =
      MakeZip({{"config.json", PackageConfig("Scripted", "scripted", "1.0.0", R"(, "script": "hook.js")")},
               {"run.sh", "#!/bin/sh\n", S_IFREG | 0755},
               {"hook.js", "console.log(1)"}});
  ASSERT_TRUE(service_->ImportPlugin(scripted, ""));
  ASSERT_TRUE(service_->ImportPlugin(PackageZip("Aria", "ARIA2"), ""));

  auto en = service_->GetPlugins(1, 10, "en");
  ASSERT_TRUE(en);
  EXPECT_EQ(en->Total, 4);
  std::vector<std::string> types;
  for (const auto& p : en->List) types.push_back(p.Type);
  EXPECT_EQ(types, (std::vector<std::string>{"ARIA2", "quillon-core", "zeta", "scripted"}));
  EXPECT_FALSE(en->List[0].IsDeletable);
  EXPECT_FALSE(en->List[1].IsDeletable);
  EXPECT_TRUE(en->List[2].IsDeletable);
  EXPECT_EQ(en->List[2].Name, "English name");
  EXPECT_EQ(en->List[2].Description, "中文说明");  // an empty entry leaves the text
  EXPECT_EQ(en->List[3].Script, "console.log(1)");

  auto zh = service_->GetPlugins(1, 10, "zh");
  ASSERT_TRUE(zh);
  EXPECT_EQ(zh->List[2].Name, "Zeta");

  auto second = service_->GetPlugins(2, 3, "zh");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Total, 4);
  ASSERT_EQ(second->List.size(), 1u);
}

TEST_F(PluginServiceTest, ScriptPathOutsideThePackageIsNotRead) {
  testing::WriteFileBytes(tmp_.Join("secret.txt"), "secret");
  std::string zip = MakeZip({{"config.json", PackageConfig("S", "s", "1.0.0", R"(, "script": "../../secret.txt")")},
                             {"run.sh", "#!/bin/sh\n", S_IFREG | 0755}});
  ASSERT_TRUE(service_->ImportPlugin(zip, ""));
  auto list = service_->GetPlugins(1, 10, "zh");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->List.size(), 1u);
  EXPECT_EQ(list->List[0].Script, "");
}

}  // namespace
}  // namespace quillon::service
