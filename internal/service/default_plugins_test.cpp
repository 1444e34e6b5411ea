/*
 * Exercises the start-up repair of default plugins on a temporary repository folder, using both
 * the archives packed by the build and small packages made in the test. Calling
 * CheckDefaultPlugins again on the same state stands for the next start, and the tests compare
 * rows, extracted files and loaded plugins before and after. Cases about a single archive call
 * installDefaultPluginFromZip directly, because CheckDefaultPlugins only logs its errors.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/service/plugin_service.h"
#include "internal/service/plugin_service_test_support.h"

namespace quillon::service {
namespace {

namespace fs = std::filesystem;
using testing::MakeZip;
using testing::PackageZip;
using testing::ReadFileBytes;
using testing::WriteFileBytes;

// The archives come from the build directory, so the plugins must have been packed before these
// tests run.
const std::string kShippedRepo = std::string(QUILLON_BUILD_DIR) + "/default-plugins";

class DefaultPluginsTest : public testing::PluginServiceFixture {
 protected:
  void SetUp() override {
    PluginServiceFixture::SetUp();
    // The repository starts empty, so each test decides which archives the service sees.
    repo_dir_ = tmp_.Join("repo");
    fs::create_directories(repo_dir_);
  }
  // The repository with the shipped archives copied in.
  void CopyShipped() {
    // A failed ASSERT returns from this helper only; the calling test carries on and fails at its
    // own expectations.
    ASSERT_TRUE(fs::exists(kShippedRepo + "/aria2.zip")) << "the build packs the default plugins";
    fs::copy_file(kShippedRepo + "/aria2.zip", repo_dir_ + "/aria2.zip");
    fs::copy_file(kShippedRepo + "/quillon-core.zip", repo_dir_ + "/quillon-core.zip");
    fs::copy_file(kShippedRepo + "/quillon-pages.zip", repo_dir_ + "/quillon-pages.zip");
  }
  std::string repo_dir_;
};

TEST_F(DefaultPluginsTest, FreshStartInstallsTheShippedDefaultsOnly) {
  CopyShipped();
  // Two entries that must be ignored: a valid package whose type is neither a default nor
  // installed, and a directory whose name merely ends in ".zip".
  WriteFileBytes(repo_dir_ + "/bbdown.zip", PackageZip("BBDown", "bbdown"));
  fs::create_directories(repo_dir_ + "/folder.zip");
  ASSERT_TRUE(service_->CheckDefaultPlugins(repo_dir_));

  EXPECT_EQ(RowCount(), 3u);
  for (const char* type : {"aria2", "quillon-core", "quillon-pages"}) {
    auto row = MustFindByType(type);
    EXPECT_TRUE(row.Enabled) << type;
    // Holds because the row stores the raw config text of the archive rather than a rewritten one.
    EXPECT_EQ(ReadFileBytes(PluginPath(std::string(type) + "/config.json")), row.Config) << type;
    EXPECT_NE(service_->GetPlugin(type), nullptr) << type;
  }
  EXPECT_FALSE(fs::exists(PluginPath("bbdown")));

  // A second start changes nothing.
  std::string id = MustFindByType("aria2").ID;
  // The versions are now equal, so no archive is applied. An unchanged identifier shows that the
  // row was not deleted and created again.
  ASSERT_TRUE(service_->CheckDefaultPlugins(repo_dir_));
  EXPECT_EQ(MustFindByType("aria2").ID, id);
  EXPECT_EQ(RowCount(), 3u);
}

// An installation from before the video pages plugin shipped: the two
// others, changed by the user, stay exactly as they were.
TEST_F(DefaultPluginsTest, AnEarlierInstallationGainsThePagesPluginAndKeepsTheOthers) {
  CopyShipped();
  // Without this archive the first check produces the older installation with two plugins.
  fs::remove(repo_dir_ + "/quillon-pages.zip");
  ASSERT_TRUE(service_->CheckDefaultPlugins(repo_dir_));
  ASSERT_EQ(RowCount(), 2u);
  auto aria2 = MustFindByType("aria2");
  ASSERT_TRUE(service_->SetPluginEnabled(aria2.ID, false));
  ASSERT_TRUE(service_->UpdateMatchRules(MustFindByType("quillon-core").ID, {"regex:\\.m3u8"}));
  ASSERT_TRUE(repo_->UpdateAdvancedSettings(MustFindByType("quillon-core").ID, R"({"--retries":3})"));
  // The snapshots are taken after the user's changes, so the comparison below covers those changes
  // and not the shipped values.
  const auto before_aria2 = MustFindByType("aria2");
  const auto before_core = MustFindByType("quillon-core");
  const std::string core_files = ReadFileBytes(PluginPath("quillon-core/quillon-stream"));

  // Only the added archive has work to do; the other two hold the installed versions and are
  // skipped.
  fs::copy_file(kShippedRepo + "/quillon-pages.zip", repo_dir_ + "/quillon-pages.zip");
  ASSERT_TRUE(service_->CheckDefaultPlugins(repo_dir_));

  EXPECT_EQ(RowCount(), 3u);
  auto pages = MustFindByType("quillon-pages");
  EXPECT_EQ(pages.Name, "Video pages");
  EXPECT_TRUE(pages.Enabled);
  EXPECT_NE(service_->GetPlugin("quillon-pages"), nullptr);
  for (const char* file : {"config.json", "quillon-pages", "progress.py"}) {
    EXPECT_TRUE(fs::is_regular_file(PluginPath(std::string("quillon-pages/") + file))) << file;
  }
  for (const auto& [before, after] : {std::pair{before_aria2, MustFindByType("aria2")},
                                      std::pair{before_core, MustFindByType("quillon-core")}}) {
    EXPECT_EQ(after.ID, before.ID);
    EXPECT_EQ(after.Enabled, before.Enabled);
    EXPECT_EQ(after.MatchRules, before.MatchRules);
    EXPECT_EQ(after.AdvancedSettings, before.AdvancedSettings);
    EXPECT_EQ(after.Version, before.Version);
    EXPECT_EQ(after.Config, before.Config);
  }
  EXPECT_EQ(ReadFileBytes(PluginPath("quillon-core/quillon-stream")), core_files);
  // Installing the pages plugin reloads the plugins, and that reload must not bring back a
  // disabled one.
  EXPECT_EQ(service_->GetPlugin("aria2"), nullptr) << "aria2 stays disabled";
}

// Direct files and streams keep their plugins; every other page goes to
// the pages plugin, asked last even when a plugin imported later would
// take the URL; aria2 (the empty type) only while it is disabled.
TEST_F(DefaultPluginsTest, PagesPluginTakesOnlyWhatNoOtherPluginTakes) {
  CopyShipped();
  ASSERT_TRUE(service_->CheckDefaultPlugins(repo_dir_));
  // Imported after the defaults, so its row is newer than that of the pages plugin and still has
  // to win for its own URL.
  ASSERT_TRUE(service_->ImportPlugin(PackageZip("BBDown", "bbdown"), ""));
  ASSERT_TRUE(service_->UpdateMatchRules(MustFindByType("bbdown").ID, {"bilibili.com/video/"}));
  struct Case {
    const char* url;
    const char* type;
    // The type expected once the pages plugin is disabled; an empty string means that no type is
    // returned.
    const char* when_pages_disabled;
  };
  // "subs.vtt?sig=1" and "manifest.mpd#t=3" show that a query or fragment after the extension does
  // not change the choice. The ftp address gives the empty type in both rounds, so the pages
  // plugin does not take it even while enabled.
  const Case cases[] = {
      {"http://127.0.0.1:8080/clip.mp4", "aria2", "aria2"},
      {"https://cdn.example/a/subs.vtt?sig=1", "aria2", "aria2"},
      {"http://127.0.0.1:8080/hls/index.m3u8", "quillon-core", "quillon-core"},
      {"https://cdn.example/live/manifest.mpd#t=3", "quillon-core", "quillon-core"},
      {"https://www.bilibili.com/video/BV1", "bbdown", "bbdown"},
      {"https://site.example/watch/123", "quillon-pages", ""},
      {"http://127.0.0.1:8080/page.html", "quillon-pages", ""},
      {"ftp://host/file.bin", "", ""},
  };
  for (const auto& c : cases) {
    auto type = service_->DetectPluginType(c.url);
    ASSERT_TRUE(type);
    EXPECT_EQ(*type, c.type) << c.url;
  }
  // In the second round only the two ordinary page addresses change, from "quillon-pages" to the
  // empty type.
  ASSERT_TRUE(service_->SetPluginEnabled(MustFindByType("quillon-pages").ID, false));
  for (const auto& c : cases) {
    auto type = service_->DetectPluginType(c.url);
    ASSERT_TRUE(type);
    EXPECT_EQ(*type, c.when_pages_disabled) << c.url;
  }
  // Being disabled does not make a default plugin deletable.
  auto del = service_->DeletePlugin(MustFindByType("quillon-pages").ID);
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().Message(), "cannot delete default plugins");
}

// The same archive is ignored at first and applied later. Once version 1.0.0 has been imported,
// its row puts "bbdown" among the allowed types, and 2.0.0 is newer.
TEST_F(DefaultPluginsTest, UpperCaseZipIsProcessedAndNonDefaultTypesUpdateOnceInstalled) {
  WriteFileBytes(repo_dir_ + "/BBDOWN.ZIP", PackageZip("BBDown", "bbdown", "2.0.0"));
  ASSERT_TRUE(service_->CheckDefaultPlugins(repo_dir_));
  EXPECT_EQ(RowCount(), 0u);

  ASSERT_TRUE(service_->ImportPlugin(PackageZip("BBDown", "bbdown", "1.0.0"), ""));
  ASSERT_TRUE(service_->CheckDefaultPlugins(repo_dir_));
  EXPECT_EQ(MustFindByType("bbdown").Version, "2.0.0");
}

// The user's choices on a default plugin, set after its first install.
struct UserChoices {
  // Filled by Apply and compared in ExpectKept, so Apply has to come first. The identifier reveals
  // a row that was deleted and inserted anew instead of updated.
  std::string id, name;
  void Apply(repository::PluginRepository& repo, const std::string& type) {
    auto row = repo.FindByType(type);
    ASSERT_TRUE(row);
    id = row->ID;
    name = row->Name;
    // These values go straight to the repository, not through the service, and differ from a fresh
    // install, so a reset to defaults would show.
    ASSERT_TRUE(repo.UpdateEnabled(id, false));
    ASSERT_TRUE(repo.UpdateMatchRules(id, R"(["mine"])"));
    ASSERT_TRUE(repo.UpdateAdvancedSettings(id, R"({"--split":4})"));
  }
  void ExpectKept(repository::PluginRepository& repo, const std::string& type) {
    auto row = repo.FindByType(type);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->ID, id);
    EXPECT_EQ(row->Name, name);
    EXPECT_FALSE(row->Enabled);
    EXPECT_EQ(row->MatchRules, R"(["mine"])");
    EXPECT_EQ(row->AdvancedSettings, R"({"--split":4})");
  }
};

// The installed and archived versions are equal throughout, so only the health check can cause the
// rewrite.
TEST_F(DefaultPluginsTest, DamagedDirectoryIsReExtractedKeepingTheUserChoices) {
  CopyShipped();
  ASSERT_TRUE(service_->CheckDefaultPlugins(repo_dir_));
  UserChoices choices;
  choices.Apply(*repo_, "aria2");
  std::string shipped_config = MustFindByType("aria2").Config;

  struct Case {
    const char* what;
    std::function<void()> damage;
  };
  // The cases reach each reason of the health check: an unreadable config (file or whole directory
  // gone), one that does not parse, and one that names another type.
  const Case cases[] = {
      {"config.json removed", [&] { fs::remove(PluginPath("aria2/config.json")); }},
      {"config.json garbled", [&] { WriteFileBytes(PluginPath("aria2/config.json"), "{garbled"); }},
      {"config.json of another type",
       [&] { WriteFileBytes(PluginPath("aria2/config.json"), R"({"name":"x","type":"other","binName":"aria2c"})"); }},
      {"directory removed", [&] { fs::remove_all(PluginPath("aria2")); }},
  };
  for (const auto& c : cases) {
    // The program is removed as well, so its return proves that the whole archive was extracted
    // and not just config.json.
    fs::remove(PluginPath("aria2/aria2c"));
    c.damage();
    ASSERT_TRUE(service_->CheckDefaultPlugins(repo_dir_)) << c.what;
    EXPECT_EQ(ReadFileBytes(PluginPath("aria2/config.json")), shipped_config) << c.what;
    EXPECT_TRUE(fs::exists(PluginPath("aria2/aria2c"))) << c.what;
    choices.ExpectKept(*repo_, "aria2");
  }
}

TEST_F(DefaultPluginsTest, ArchiveUpdatesOnlyWhenNewer) {
  struct Case {
    const char* installed;
    const char* archive;
    bool updates;
  };
  // "1.2" and "1.2.0" count as equal in both directions, so neither replaces the other.
  // "1.4.0-beta.2" replaces "1.4.0-test.7" but not the final "1.4.0". An installed version that is
  // no version at all gives way to "0.0.1".
  const Case cases[] = {
      {"1.4.0-test.7", "1.4.0-beta.2", true},
      {"1.4.0", "1.4.0-beta.2", false},
      {"1.4.0-beta.9", "1.4.0", true},
      {"1.2.0", "1.2", false},
      {"1.2", "1.2.0", false},
      {"v1.0.0", "1.0.1", true},
      {"1.0.0", "1.0.0", false},
      {"2.0.0", "1.9.9", false},
      {"not-a-version", "0.0.1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.installed) + " -> " + c.archive);
    // Row and directory are both cleared so that each case begins with a first install; otherwise
    // the version left by the previous case would decide whether c.installed is accepted.
    if (auto row = repo_->FindByType("aria2")) {
      ASSERT_TRUE(repo_->Delete(row->ID));
    }
    fs::remove_all(PluginPath("aria2"));
    ASSERT_TRUE(service_->installDefaultPluginFromZip(PackageZip("aria2", "aria2", c.installed), {"aria2"}));
    UserChoices choices;
    choices.Apply(*repo_, "aria2");

    auto changed = service_->installDefaultPluginFromZip(PackageZip("aria2", "aria2", c.archive), {"aria2"});
    ASSERT_TRUE(changed) << changed.error().Message();
    EXPECT_EQ(*changed, c.updates);
    // The version is stored as the package spells it, so a skipped update of "v1.0.0" would keep
    // its "v".
    EXPECT_EQ(MustFindByType("aria2").Version, c.updates ? c.archive : c.installed);
    choices.ExpectKept(*repo_, "aria2");
  }
}

// No row has the new type, but one has the same name and a type outside the allowed list. That row
// and its directory must go before the archive is installed.
TEST_F(DefaultPluginsTest, StaleRowOfARenamedDefaultIsReplaced) {
  ASSERT_TRUE(service_->ImportPlugin(PackageZip("Core", "old-core"), ""));
  auto changed = service_->installDefaultPluginFromZip(PackageZip("Core", "quillon-core"), {"quillon-core", "aria2"});
  ASSERT_TRUE(changed) << changed.error().Message();
  EXPECT_TRUE(*changed);
  EXPECT_FALSE(repo_->FindByType("old-core"));
  EXPECT_FALSE(fs::exists(PluginPath("old-core")));
  EXPECT_EQ(MustFindByType("quillon-core").Name, "Core");
}

// An empty repository path skips the archives, leaving only the pruning and the orphan step.
// "kept" survives because it has a row, and notes.txt because it is not a directory.
TEST_F(DefaultPluginsTest, LegacyAndOrphansGoPlainFilesStay) {
  ASSERT_TRUE(service_->ImportPlugin(PackageZip("Videva", "videva"), ""));
  ASSERT_TRUE(service_->ImportPlugin(PackageZip("Kept", "kept"), ""));
  fs::create_directories(PluginPath("orphan/sub"));
  WriteFileBytes(PluginPath("notes.txt"), "keep me");

  ASSERT_TRUE(service_->CheckDefaultPlugins(""));
  EXPECT_FALSE(repo_->FindByType("videva"));
  EXPECT_FALSE(fs::exists(PluginPath("videva")));
  EXPECT_FALSE(fs::exists(PluginPath("orphan")));
  EXPECT_TRUE(fs::exists(PluginPath("kept/config.json")));
  EXPECT_EQ(ReadFileBytes(PluginPath("notes.txt")), "keep me");
  EXPECT_EQ(RowCount(), 1u);
  EXPECT_EQ(service_->GetPlugin("videva"), nullptr);
  EXPECT_NE(service_->GetPlugin("kept"), nullptr);
}

TEST_F(DefaultPluginsTest, BadArchivesAreSkippedAndTheRestInstalled) {
  CopyShipped();
  // "a-broken.zip" sorts before "aria2.zip" and "b-noconfig.zip" before the two quillon archives,
  // so good archives follow each bad one and would be missing if the loop stopped.
  WriteFileBytes(repo_dir_ + "/a-broken.zip", "not a zip");
  WriteFileBytes(repo_dir_ + "/b-noconfig.zip", MakeZip({{"x", "y"}}));
  EXPECT_TRUE(service_->CheckDefaultPlugins(repo_dir_));
  EXPECT_EQ(RowCount(), 3u);
  // Called directly, the same kind of archive returns the error that the repository check above
  // only logged.
  auto missing = service_->installDefaultPluginFromZip(MakeZip({{"x", "y"}}), {"aria2"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "config.json not found");
  // A repository folder that does not exist is no failure either.
  EXPECT_TRUE(service_->CheckDefaultPlugins(tmp_.Join("no-such-repo")));
}

}  // namespace
}  // namespace quillon::service
