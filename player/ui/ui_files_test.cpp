/*
 * Compares the compiled-in interface with its sources, which are read from QUILLON_SOURCE_DIR and
 * so must be present when the tests run. It also checks that the HTML shell and the manifest refer
 * to files under the names they are held by.
 */
#include "player/ui/ui_files.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

#include "re2/re2.h"

namespace quillon::player::ui {
namespace {

// A source that cannot be opened reads as empty, which then shows up as a difference in the
// comparison.
std::string SourceFile(const std::string& rel) {
  std::ifstream in(std::string(QUILLON_SOURCE_DIR) + "/player/ui/" + rel, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(UiFiles, HoldsTheShellManifestAndIconsByteForByte) {
  for (const char* name : {"favicon.ico", "apple-touch-icon.png", "icon-192.png", "icon-192-maskable.png",
                           "icon-512.png", "icon-512-maskable.png", "manifest.json"}) {
    const File* f = Find(name);
    ASSERT_NE(f, nullptr) << name;
    EXPECT_EQ(f->data, SourceFile(name)) << name;
  }
  // Build helpers live in the same source tree but must not be compiled in.
  EXPECT_EQ(Find("tools/make_icons.py"), nullptr);
  EXPECT_EQ(Find("CMakeLists.txt"), nullptr);
}

TEST(UiFiles, AssetsCarryTheirContentHashAndTheShellLinksThem) {
  const File* index = Find("index.html");
  ASSERT_NE(index, nullptr);
  std::string js, css;
  for (const File& f : Files()) {
    if (RE2::FullMatch(f.path, R"(assets/index-[0-9a-f]{8}\.js)")) js = std::string(f.path);
    if (RE2::FullMatch(f.path, R"(assets/index-[0-9a-f]{8}\.css)")) css = std::string(f.path);
  }
  ASSERT_FALSE(js.empty());
  ASSERT_FALSE(css.empty());
  // Only the name gains a hash; the bytes are those of the source's assets/index.js.
  EXPECT_EQ(Find(js)->data, SourceFile("assets/index.js"));
  EXPECT_NE(index->data.find("src=\"/" + js + "\""), std::string_view::npos);
  EXPECT_NE(index->data.find("href=\"/" + css + "\""), std::string_view::npos);
  EXPECT_EQ(index->data.find("/assets/index.js"), std::string_view::npos);
  for (const char* link : {"/favicon.ico", "/manifest.json", "#111826"}) {
    EXPECT_NE(index->data.find(link), std::string_view::npos) << link;
  }
}

TEST(UiFiles, ManifestNamesTheIconsThatExist) {
  auto manifest = nlohmann::json::parse(Find("manifest.json")->data);
  EXPECT_EQ(manifest["start_url"], "/");
  EXPECT_EQ(manifest["display"], "standalone");
  EXPECT_EQ(manifest["background_color"], "#111826");
  EXPECT_EQ(manifest["theme_color"], "#111826");
  int maskable = 0;
  for (const auto& icon : manifest["icons"]) {
    std::string src = icon["src"];
    // Manifest paths begin with "/" and tree paths do not: "/icon-192.png" is looked up as
    // "icon-192.png".
    EXPECT_NE(Find(src.substr(1)), nullptr) << src;
    // An icon without a purpose counts as not maskable.
    if (icon.value("purpose", "") == "maskable") ++maskable;
  }
  EXPECT_EQ(maskable, 2);
}

}  // namespace
}  // namespace quillon::player::ui
