/*
 * Checks the choice of language from an Accept-Language value and the translation of schema
 * arguments and form groups in place. The second test sends one config through the whole path:
 * TableFromConfig builds the table, then both Translate functions rewrite that same config, so
 * later checks see the results of earlier steps.
 */
#include "internal/pkg/i18n/i18n.h"

#include <gtest/gtest.h>

namespace quillon::i18n {
namespace {

using nlohmann::ordered_json;

// Only the first entry counts, so French before English still gives "zh". Spaces around the tag
// are tolerated, but its case matters.
TEST(I18nTest, ParseLang) {
  struct Case {
    const char* header;
    const char* lang;
  } cases[] = {
      {"", "zh"},
      {"en", "en"},
      {"en-GB,en;q=0.9", "en"},
      {" en-US ", "en"},
      {"zh-CN,en;q=0.8", "zh"},
      {"fr-FR,en;q=0.5", "zh"},
      {"EN-us", "zh"},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseLang(c.header), c.lang) << c.header;
}

TEST(I18nTest, TranslatesOnlyExistingTextsWithNonEmptyEntries) {
  ordered_json config = ordered_json::parse(R"({
    "i18n": {"en": {"--dir.label": "Folder", "--dir.description": "", "--out.description": "Name",
                    "out.label": "Output", "n": 5}},
    "schema": {"args": {"--dir": {"label": "目录", "description": "说明"},
                        "--out": {"type": "string"}, "bad": 3}},
    "formLayout": {"groups": [{"id": "out", "label": "输出", "extra": 1}, {"label": "无"}, 7]}
  })");
  auto table = TableFromConfig(config, "en");
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(table->count("n"), 0u);  // only string values make the table
  EXPECT_FALSE(TableFromConfig(config, "de").has_value());

  TranslateSchemaArgs(config["schema"], &*table);
  EXPECT_EQ(config["schema"]["args"]["--dir"]["label"], "Folder");
  EXPECT_EQ(config["schema"]["args"]["--dir"]["description"], "说明");      // empty entry: untranslated
  EXPECT_FALSE(config["schema"]["args"]["--out"].contains("description"));  // none added
  TranslateFormLayout(config["formLayout"], &*table);
  EXPECT_EQ(config["formLayout"]["groups"][0]["label"], "Output");
  EXPECT_EQ(config["formLayout"]["groups"][0]["extra"], 1);
  EXPECT_EQ(config["formLayout"]["groups"][1]["label"], "无");

  // The copy already holds the translations made above; a null table must change nothing in it.
  ordered_json untouched = config;
  TranslateSchemaArgs(config["schema"], nullptr);
  EXPECT_EQ(config, untouched);
}

}  // namespace
}  // namespace quillon::i18n
