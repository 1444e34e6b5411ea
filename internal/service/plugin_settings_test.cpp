#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/logger/logger.h"
#include "internal/service/plugin_service.h"
#include "internal/service/plugin_service_test_support.h"

namespace quillon::service {
namespace {

namespace fs = std::filesystem;
using base::OrderedJson;
using testing::PluginServiceFixture;

// Argument definitions covering every kind of check.
constexpr const char* kSchema = R"({
  "type": "object",
  "args": {
    "--limit": {"type": "string", "default": "0", "pattern": "^[0-9]+[KM]?$", "label": "限速", "description": "速度"},
    "--out": {"type": "string", "required": true, "label": "文件名"},
    "--log": {"type": "file", "pattern": "\\.txt", "description": "日志"},
    "--mode": {"type": "enum", "default": "fast"},
    "--split": {"type": "number", "default": 8, "min": 1, "max": 64},
    "--ratio": {"type": "number", "min": 0.5},
    "--cache": {"type": "number", "max": 1000000},
    "--quiet": {"type": "boolean", "default": false},
    "--broken": {"type": "string", "pattern": "("},
    "--color": {"type": "colour", "required": true},
    "--loose": {"default": null},
    "--untyped": {"type": 5},
    "--plain": "not an object"
  }
})";

class PluginSettingsTest : public PluginServiceFixture {
 protected:
  // Stores a plugin row of the given type with this config and saved text.
  std::string AddRow(const std::string& type, const std::string& config, const std::string& saved = "{}") {
    model::PluginEntity row;
    row.ID = "id-" + type;
    row.Name = type;
    row.Type = type;
    row.Version = "1.0.0";
    row.Config = config;
    row.AdvancedSettings = saved;
    EXPECT_TRUE(repo_->Create(row));
    return row.ID;
  }
  std::string Saved(const std::string& id) {
    auto row = repo_->FindByID(id);
    EXPECT_TRUE(row);
    return row ? row->AdvancedSettings : "";
  }
  // Starts the process logger on a fresh folder; returns what it wrote.
  void StartLog() {
    log_dir_ = tmp_.Join("logs");
    logger::Config cfg = logger::DefaultConfig();
    cfg.LogDir = log_dir_;
    cfg.Console = false;
    cfg.Level = "debug";
    ASSERT_TRUE(logger::Init(cfg));
  }
  std::string LogText() {
    logger::Sync();
    std::string all;
    for (const auto& e : fs::directory_iterator(log_dir_)) all += testing::ReadFileBytes(e.path().string());
    return all;
  }
  std::string log_dir_;
};

std::string ConfigWith(const std::string& extra = "") {
  return std::string(R"({"name": "p", "type": "p", "schema": )") + kSchema + extra + "}";
}

TEST_F(PluginSettingsTest, ValidationRules) {
  std::string id = AddRow("p", ConfigWith());
  struct Case {
    const char* settings;
    const char* error;  // empty: accepted
  };
  const Case cases[] = {
      {R"({"--out": ""})", "parameter --out is required"},
      {R"({"--out": null})", "parameter --out must be a string"},
      {R"({"--out": 3})", "parameter --out must be a string"},
      {R"({"--mode": false})", "parameter --mode must be a string"},
      {R"({"--log": ["a.txt"]})", "parameter --log must be a string"},
      {R"({"--split": null})", "parameter --split must be a number"},
      {R"({"--split": "8"})", "parameter --split must be a number"},
      {R"({"--split": 0})", "parameter --split must be >= 1"},
      {R"({"--split": 65})", "parameter --split must be <= 64"},
      {R"({"--split": 64.5})", "parameter --split must be <= 64"},
      {R"({"--ratio": 0.25})", "parameter --ratio must be >= 0.5"},
      {R"({"--cache": 1000001})", "parameter --cache must be <= 1e+06"},
      {R"({"--quiet": "true"})", "parameter --quiet must be a boolean"},
      {R"({"--quiet": 1})", "parameter --quiet must be a boolean"},
      {R"({"--limit": "2 M"})", "parameter --limit does not match required pattern"},
      {R"({"--limit": ""})", "parameter --limit does not match required pattern"},
      {R"({"--log": "run.doc"})", "parameter --log does not match required pattern"},
      {R"({"--color": null})", "parameter --color is required"},
      {R"({"--color": ""})", "parameter --color is required"},
      // accepted
      {R"({"--split": 1})", ""},
      {R"({"--split": 64})", ""},
      {R"({"--split": 2.5})", ""},
      {R"({"--ratio": 0.5})", ""},
      {R"({"--cache": 1000000})", ""},
      {R"({"--limit": "2M", "--out": "a.mp4", "--quiet": true})", ""},
      {R"({"--log": "notes.txt.old"})", ""},  // searched anywhere
      {R"({"--mode": "anything at all"})", ""},
      {R"({"--color": [1]})", ""},
      {R"({"--broken": "x"})", ""},
      {R"({"--loose": {"a": 1}})", ""},
      {R"({"--untyped": null})", ""},
      {R"({"--plain": 5})", ""},
      {R"({"--not-declared": [1, 2]})", ""},
      {R"({})", ""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(repo_->UpdateAdvancedSettings(id, R"({"before":1})"));
    auto settings = base::ParseOrderedJson(c.settings);
    ASSERT_TRUE(settings) << c.settings;
    auto st = service_->UpdateAdvancedSettings(id, *settings);
    if (*c.error) {
      ASSERT_FALSE(st) << c.settings;
      EXPECT_EQ(st.error().Message(), c.error) << c.settings;
      EXPECT_EQ(Saved(id), R"({"before":1})") << "nothing stored for " << c.settings;
    } else {
      EXPECT_TRUE(st) << c.settings << ": " << st.error().Message();
      EXPECT_EQ(base::ParseJson(Saved(id)).value(), base::ParseJson(c.settings).value()) << c.settings;
    }
  }

  // What the user reads beside the field: a number's whole range.
  struct Problem {
    const char* settings;
    const char* field;
    const char* reason;
  };
  const Problem problems[] = {
      {R"({"--split": 65})", "--split", "must be between 1 and 64"},
      {R"({"--split": 0})", "--split", "must be between 1 and 64"},
      {R"({"--ratio": 0.25})", "--ratio", "must be >= 0.5"},
      {R"({"--out": ""})", "--out", "is required"},
      {R"({"--quiet": 1})", "--quiet", "must be a boolean"},
  };
  for (const auto& p : problems) {
    SettingProblem problem;
    ASSERT_FALSE(service_->UpdateAdvancedSettings(id, *base::ParseOrderedJson(p.settings), &problem)) << p.settings;
    EXPECT_EQ(problem.Field, p.field) << p.settings;
    EXPECT_EQ(problem.Reason, p.reason) << p.settings;
  }
}

TEST_F(PluginSettingsTest, SavingReplacesTheObjectWithSortedKeysAndLogsWarnings) {
  StartLog();
  std::string id = AddRow("p", ConfigWith(), R"({"--split":4,"--quiet":true})");
  auto settings = base::ParseOrderedJson(R"({"zz-extra": "kept", "--split": 16, "--broken": "v"})");
  ASSERT_TRUE(service_->UpdateAdvancedSettings(id, *settings));
  EXPECT_EQ(Saved(id), R"({"--broken":"v","--split":16,"zz-extra":"kept"})");

  std::string log = LogText();
  EXPECT_NE(log.find("Unknown parameter in settings"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("param":"zz-extra")"), std::string::npos) << log;
  EXPECT_NE(log.find("Invalid regex pattern in schema"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("pattern":"(")"), std::string::npos) << log;
}

TEST_F(PluginSettingsTest, RowAndConfigFailures) {
  AddRow("broken", "{not json");
  AddRow("noschema", R"({"name": "x", "schema": []})");
  AddRow("array", "[1]");
  struct Case {
    const char* id;
    const char* prefix;
  };
  const Case cases[] = {
      {"id-broken", "failed to parse plugin config: "},
      {"id-array", "failed to parse plugin config: "},
      {"id-noschema", "plugin config missing schema section"},
      {"missing", ""},
  };
  for (const auto& c : cases) {
    auto got = service_->GetAdvancedSettings(c.id, "en");
    ASSERT_FALSE(got) << c.id;
    EXPECT_TRUE(got.error().Message().starts_with(c.prefix)) << got.error().Message();
    auto saved = service_->UpdateAdvancedSettings(c.id, OrderedJson::object());
    ASSERT_FALSE(saved) << c.id;
    EXPECT_TRUE(saved.error().Message().starts_with(c.prefix)) << saved.error().Message();
  }
  EXPECT_FALSE(service_->UpdateAdvancedSettings("id-broken", OrderedJson::array()));
}

TEST_F(PluginSettingsTest, MergedSettingsPreferSavedValuesOverDefaults) {
  struct Case {
    const char* what;
    const char* saved;
    const char* user;
    const char* merged;
  };
  const Case cases[] = {
      {"nothing saved", "{}", "{}", R"({"--limit":"0","--loose":null,"--mode":"fast","--quiet":false,"--split":8})"},
      {"empty text", "", "{}", R"({"--limit":"0","--loose":null,"--mode":"fast","--quiet":false,"--split":8})"},
      {"saved values, even null", R"({"--split":4,"--out":null,"extra":1})", R"({"--out":null,"--split":4,"extra":1})",
       R"({"--limit":"0","--loose":null,"--mode":"fast","--out":null,"--quiet":false,"--split":4})"},
      {"unreadable", "{oops", "{}", R"({"--limit":"0","--loose":null,"--mode":"fast","--quiet":false,"--split":8})"},
      {"not an object", "[1]", "{}", R"({"--limit":"0","--loose":null,"--mode":"fast","--quiet":false,"--split":8})"},
  };
  StartLog();
  for (const auto& c : cases) {
    std::string type = "t" + std::to_string(&c - cases);
    std::string id = AddRow(type, ConfigWith(), c.saved);
    auto got = service_->GetAdvancedSettings(id, "zh");
    ASSERT_TRUE(got) << c.what << ": " << got.error().Message();
    OrderedJson j = ToJson(*got);
    EXPECT_EQ(j["pluginId"], id);
    EXPECT_EQ(j["userSettings"].dump(), c.user) << c.what;
    EXPECT_EQ(j["mergedSettings"].dump(), c.merged) << c.what;
    EXPECT_TRUE(j["formLayout"].is_null()) << c.what;
    EXPECT_EQ(j["schema"]["args"]["--limit"]["label"], "限速") << c.what;
  }
  std::string log = LogText();
  EXPECT_NE(log.find("Failed to parse user settings, using empty"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("pluginID":"id-t3")"), std::string::npos) << log;
}

TEST_F(PluginSettingsTest, TranslationsFromTheStoredConfigThenThePackageFile) {
  const std::string layout =
      R"(, "formLayout": {"columns": 2, "groups": [{"id": "net", "label": "网络", "description": "说明", "fields": ["--limit"]},
                                                   {"label": "无编号"}, "loose"]})";
  const std::string table =
      R"({"--limit.label": "Speed limit", "--limit.description": "", "--out.label": "File name",
          "--log.label": "Log", "net.label": "Network", "net.description": "Network settings", ".label": "Unnamed"})";
  std::string stored = AddRow("stored", ConfigWith(layout + R"(, "i18n": {"en": )" + table + "}"));
  // Only the package's file on disk holds the table.
  std::string on_disk = AddRow("disk", ConfigWith(layout));
  fs::create_directories(PluginPath("disk"));
  std::ofstream(PluginPath("disk/config.json")) << ConfigWith(layout + R"(, "i18n": {"en": )" + table + "}");

  for (const std::string& id : {stored, on_disk}) {
    auto en = service_->GetAdvancedSettings(id, "en");
    ASSERT_TRUE(en) << en.error().Message();
    OrderedJson j = ToJson(*en);
    const OrderedJson& args = j["schema"]["args"];
    EXPECT_EQ(args["--limit"]["label"], "Speed limit") << id;
    EXPECT_EQ(args["--limit"]["description"], "速度") << "an empty translation keeps the text";
    EXPECT_EQ(args["--out"]["label"], "File name");
    EXPECT_FALSE(args["--out"].contains("description")) << "no description is added";
    EXPECT_FALSE(args["--log"].contains("label")) << "no label is added";
    EXPECT_EQ(args["--log"]["description"], "日志");
    const OrderedJson& groups = j["formLayout"]["groups"];
    EXPECT_EQ(groups[0]["label"], "Network");
    EXPECT_EQ(groups[0]["description"], "Network settings");
    EXPECT_EQ(groups[0]["fields"], OrderedJson::parse(R"(["--limit"])")) << "other keys pass through";
    EXPECT_EQ(groups[1]["label"], "Unnamed");
    EXPECT_EQ(groups[2], "loose");
    EXPECT_EQ(j["formLayout"]["columns"], 2);

    auto zh = service_->GetAdvancedSettings(id, "zh");
    ASSERT_TRUE(zh);
    OrderedJson z = ToJson(*zh);
    EXPECT_EQ(z["schema"]["args"]["--limit"]["label"], "限速");
    EXPECT_EQ(z["formLayout"]["groups"][0]["label"], "网络");
  }
}

// The shipped packages: every translatable text of the form has an English
// entry, and every declared default passes the package's own checks.
TEST_F(PluginSettingsTest, ShippedPackagesAreTranslatedAndTheirDefaultsValid) {
  for (const char* package : {"aria2", "quillon-core"}) {
    std::string config =
        testing::ReadFileBytes(std::string(QUILLON_SOURCE_DIR) + "/plugins/" + package + "/config.json");
    std::string id = AddRow(package, config);
    auto parsed = base::ParseOrderedJson(config);
    ASSERT_TRUE(parsed) << package;
    const OrderedJson& table = (*parsed)["i18n"]["en"];
    const OrderedJson& args = (*parsed)["schema"]["args"];
    for (auto it = args.begin(); it != args.end(); ++it) {
      for (const char* field : {"label", "description"}) {
        if (it->contains(field)) {
          EXPECT_TRUE(table.contains(it.key() + "." + field)) << package << " " << it.key();
        }
      }
    }
    ASSERT_TRUE((*parsed)["formLayout"]["groups"].is_array()) << package;
    for (const auto& group : (*parsed)["formLayout"]["groups"]) {
      EXPECT_TRUE(table.contains(group["id"].get<std::string>() + ".label")) << package;
      for (const auto& field : group["fields"]) EXPECT_TRUE(args.contains(field)) << package << " " << field;
    }
    auto form = service_->GetAdvancedSettings(id, "en");
    ASSERT_TRUE(form) << form.error().Message();
    EXPECT_TRUE(service_->UpdateAdvancedSettings(id, ToJson(*form)["mergedSettings"])) << package;
  }
}

}  // namespace
}  // namespace quillon::service
