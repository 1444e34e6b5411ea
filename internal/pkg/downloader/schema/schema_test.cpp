#include "internal/pkg/downloader/schema/schema.h"

#include <gtest/gtest.h>

namespace quillon::schema {
namespace {

TEST(SchemaTest, ParsesEveryFieldWithKeysInAnyLetterCase) {
  auto cfg = ParsePluginConfig(R"json({
    "ID": "core-1", "name": "Core", "Type": "quillon-core", "version": "1.2.0",
    "author": "a", "BinName": "N_m3u8DL-RE", "script": "run.sh", "description": "d",
    "homepage": "https://example.org", "defaultMatches": ["*.m3u8", null],
    "unknownKey": {"anything": [1, 2]},
    "schema": {
      "type": "cli",
      "ARGS": {
        "url": {"type": "string", "default": "{url}", "index": 0, "label": "URL", "required": true},
        "--save-name": {"Type": "string", "Default": "{name}", "Index": -2},
        "--threads": {"type": "number", "default": 16, "min": 1},
        "--live": {"type": "boolean", "default": null, "index": null},
        "--empty": null
      },
      "consoleReg": {"percent": "([\\d.]+)%", "SPEED": "(\\S+/s)", "error": "ERROR",
                     "start": "Start", "isLive": "Live", "destination": "to (.+)"}
    },
    "formLayout": {"groups": [{"id": "basic"}]},
    "i18n": {"en": {"name": "Core"}}
  })json");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  EXPECT_EQ(cfg->ID, "core-1");
  EXPECT_EQ(cfg->Type, "quillon-core");
  EXPECT_EQ(cfg->BinName, "N_m3u8DL-RE");
  EXPECT_EQ(cfg->Script, "run.sh");
  EXPECT_EQ(cfg->Homepage, "https://example.org");
  EXPECT_EQ(cfg->DefaultMatches, (std::vector<std::string>{"*.m3u8", ""}));
  EXPECT_EQ(cfg->Schema.Type, "cli");

  const auto& args = cfg->Schema.Args;
  ASSERT_EQ(args.size(), 5u);
  EXPECT_EQ(args.at("url").Type, "string");
  EXPECT_EQ(args.at("url").Default, "{url}");
  EXPECT_EQ(args.at("url").Index, 0);
  EXPECT_EQ(args.at("url").Raw["label"], "URL");
  EXPECT_EQ(args.at("--save-name").Index, -2);
  EXPECT_EQ(args.at("--save-name").Default, "{name}");
  EXPECT_EQ(args.at("--threads").Default, 16);
  EXPECT_FALSE(args.at("--threads").Index.has_value());
  EXPECT_FALSE(args.at("--live").HasDefault());
  EXPECT_FALSE(args.at("--live").Index.has_value());
  EXPECT_TRUE(args.at("--empty").Type.empty());

  const ConsoleReg& reg = cfg->Schema.ConsoleReg;
  EXPECT_EQ(reg.Percent, "([\\d.]+)%");
  EXPECT_EQ(reg.Speed, "(\\S+/s)");
  EXPECT_EQ(reg.Error, "ERROR");
  EXPECT_EQ(reg.Start, "Start");
  EXPECT_EQ(reg.IsLive, "Live");
  EXPECT_EQ(reg.Destination, "to (.+)");
  EXPECT_EQ(cfg->FormLayout["groups"][0]["id"], "basic");
  EXPECT_EQ(cfg->I18n["en"]["name"], "Core");
}

TEST(SchemaTest, WrongKindFailsTheWholeFile) {
  struct Case {
    const char* json;
    const char* field;  // named in the error
  };
  const Case cases[] = {
      {R"({"type": 1})", "type"},
      {R"({"binName": true})", "binName"},
      {R"({"defaultMatches": "x"})", "defaultMatches"},
      {R"({"defaultMatches": ["a", 2]})", "defaultMatches"},
      {R"({"schema": "cli"})", "schema"},
      {R"({"schema": {"args": []}})", "schema.args"},
      {R"({"schema": {"args": {"-o": "x"}}})", "schema.args.-o"},
      {R"({"schema": {"args": {"-o": {"type": 3}}}})", "schema.args.-o.type"},
      {R"({"schema": {"args": {"-o": {"index": "1"}}}})", "schema.args.-o.index"},
      {R"({"schema": {"args": {"-o": {"index": 1.5}}}})", "schema.args.-o.index"},
      {R"({"schema": {"args": {"-o": {"index": 1.0}}}})", "schema.args.-o.index"},
      {R"({"schema": {"args": {"-o": {"index": 1e2}}}})", "schema.args.-o.index"},
      {R"({"schema": {"args": {"-o": {"index": 18446744073709551615}}}})", "schema.args.-o.index"},
      {R"({"schema": {"consoleReg": {"percent": 5}}})", "schema.consoleReg.percent"},
      {R"({"schema": {"consoleReg": []}})", "schema.consoleReg"},
      // A wrong kind is caught even when a later spelling of the key is fine.
      {R"({"type": 1, "TYPE": "ok"})", "type"},
  };
  for (const Case& c : cases) {
    auto cfg = ParsePluginConfig(c.json);
    ASSERT_FALSE(cfg.has_value()) << c.json;
    EXPECT_NE(cfg.error().Message().find(std::string("\"") + c.field + "\""), std::string::npos)
        << c.json << " -> " << cfg.error().Message();
  }
  for (const char* bad : {"[1]", "\"text\"", "{not json", ""}) {
    EXPECT_FALSE(ParsePluginConfig(bad).has_value()) << bad;
  }
}

TEST(SchemaTest, RepeatedSpellingsApplyInOrderAndNullChangesNothing) {
  auto cfg = ParsePluginConfig(R"json({
    "type": "a", "TYPE": "b", "name": "kept", "Name": null,
    "schema": {"type": "first", "args": {"x": {"type": "string"}}},
    "Schema": {"args": {"y": {"type": "number"}}}
  })json");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  EXPECT_EQ(cfg->Type, "b");
  EXPECT_EQ(cfg->Name, "kept");
  // The second spelling refines the record the first one filled.
  EXPECT_EQ(cfg->Schema.Type, "first");
  EXPECT_EQ(cfg->Schema.Args.size(), 2u);

  auto empty = ParsePluginConfig("null");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->Type.empty());
}

}  // namespace
}  // namespace quillon::schema
