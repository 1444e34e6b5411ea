/*
 * Exercises LoadPackage and Manager against real package directories, built in a scratch directory
 * for each fixture test. Package writes a config.json and stub files, Config builds the JSON, and
 * Error and Types reduce results to strings that compare easily. The cases cover the error
 * messages, the enabled filter, the choice among packages of one type, and what stays loaded when
 * the plugins directory is gone or is not a directory. The last test stands outside the fixture
 * and loads the packages of the source tree that QUILLON_SOURCE_DIR points to.
 */
#include "internal/pkg/plugin/manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace quillon::plugin {
namespace {

namespace fs = std::filesystem;

// A plugins directory built per test.
class ManagerTest : public testing::Test {
 protected:
  void SetUp() override {
    // The test's name in the path keeps tests apart. The directory is wiped first because a run
    // that crashed never reached TearDown.
    root_ = fs::path(testing::TempDir()) /
            ("plugins-" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // A package directory with config.json and the given files.
  std::string Package(const std::string& name, const std::string& config, std::vector<std::string> files = {}) {
    fs::path dir = root_ / name;
    fs::create_directories(dir);
    std::ofstream(dir / "config.json") << config;
    // An ofstream creates no parent directories and fails silently, so a name in files has to be a
    // plain file name: "bin/dl" would leave nothing behind.
    for (const auto& f : files) std::ofstream(dir / f) << "#!/bin/sh\n";
    return dir.string();
  }
  // The arguments enter the JSON unescaped, so a caller escapes them itself, and extra has to
  // begin with a comma. Config("x") gives {"name": "x plugin", "type": "x", "binName": "dl"}.
  static std::string Config(const std::string& type, const std::string& bin = "dl", const std::string& extra = "") {
    return R"({"name": ")" + type + R"( plugin", "type": ")" + type + R"(", "binName": ")" + bin + "\"" + extra + "}";
  }
  std::string Error(const std::string& dir, const std::optional<EnabledTypes>& enabled = std::nullopt) {
    auto p = LoadPackage(dir, enabled);
    // An empty string means no error, which includes a skipped package, since nullptr is a value
    // here.
    return p ? std::string() : p.error().Message();
  }
  std::vector<std::string> Types(const Manager& m) {
    std::vector<std::string> out;
    for (const auto& p : m.GetAll()) out.push_back(p->Config.Type);
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path root_;
};

TEST_F(ManagerTest, PackageChecksAndTheirMessages) {
  const std::string d = root_.string();
  struct Case {
    std::string dir;
    std::string want;  // the exact error
  };
  // An empty want asks only for some error; the start of those messages is checked after the loop.
  // In the first case the ".." is removed by the lexical join, so the message names missing-dir
  // directly.
  const Case cases[] = {
      {Package("no-config", "{}") + "/../missing-dir",
       "failed to read config.json: open " + d + "/missing-dir/config.json: no such file or directory"},
      {Package("bad-json", "{not json"), ""},
      {Package("wrong-kind", R"({"type": "x", "binName": 5})"), ""},
      {Package("string-index", Config("x", "dl", R"(, "schema": {"args": {"-o": {"index": "1"}}})"), {"dl"}), ""},
      {Package("no-type", R"({"binName": "dl"})", {"dl"}), "plugin type is required"},
      {Package("no-bin-name", R"({"type": "x"})"), "binary name is required"},
      {Package("missing-bin", Config("x", "bin/dl")), "binary not found at " + d + "/missing-bin/bin/dl: stat " + d +
                                                          "/missing-bin/bin/dl: no such file or directory"},
      {Package("missing-script", Config("x", "dl", R"(, "script": "run.js")"), {"dl"}),
       "script not found at " + d + "/missing-script/run.js: stat " + d +
           "/missing-script/run.js: no such file or directory"},
      {Package("bad-pattern", Config("x\\\"q", "dl", R"(, "schema": {"consoleReg": {"speed": "(unclosed"}})"), {"dl"}),
       ""},
  };
  for (const Case& c : cases) {
    std::string err = Error(c.dir);
    ASSERT_FALSE(err.empty()) << c.dir;
    if (!c.want.empty()) {
      EXPECT_EQ(err, c.want) << c.dir;
    }
  }
  EXPECT_TRUE(Error(root_ / "bad-json").starts_with("failed to parse config.json: "));
  EXPECT_TRUE(Error(root_ / "wrong-kind").starts_with("failed to parse config.json: "));
  EXPECT_TRUE(Error(root_ / "string-index").starts_with("failed to parse config.json: "));
  // The type passes through three layers: the C++ literal yields x\"q, JSON decodes that to x"q,
  // and the message quotes it again as "x\"q".
  EXPECT_TRUE(Error(root_ / "bad-pattern").starts_with("failed to compile consoleReg for plugin \"x\\\"q\": "))
      << Error(root_ / "bad-pattern");
  auto missing = LoadPackage(root_ / "missing-bin", std::nullopt);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist())) << "the cause stays inspectable";
}

TEST_F(ManagerTest, DisabledPackagesAreSkippedBeforeAnyCheck) {
  std::string broken = Package("broken", R"({"binName": "missing"})");
  EXPECT_EQ(Error(broken), "plugin type is required");
  // The same directory that failed just above is now skipped: its empty type is not in the map,
  // and the filter runs before the check for a type.
  auto skipped = LoadPackage(broken, EnabledTypes{{"aria2", true}});
  ASSERT_TRUE(skipped.has_value()) << skipped.error().Message();
  EXPECT_EQ(*skipped, nullptr);
  std::string off = Package("off", Config("off", "missing"));
  // Here the type is in the map but false, so the absent binary is not looked for.
  skipped = LoadPackage(off, EnabledTypes{{"off", false}});
  ASSERT_TRUE(skipped.has_value());
  EXPECT_EQ(*skipped, nullptr);
  // A file that does not parse is never skipped: its type is unknown.
  EXPECT_FALSE(LoadPackage(Package("garbage", "[]"), EnabledTypes{}).has_value());
}

TEST_F(ManagerTest, LoadsValidPackagesAndSelectsEnabledTypes) {
  // The mixed-case keys show that names in config.json match whatever their case. JSON turns the
  // doubled backslashes into single ones, so the pattern is \((\d+)%\), which takes 42 out of
  // "(42%)" below.
  Package("aria2", R"json({"Name": "Aria", "TYPE": "aria2", "BinName": "aria2c", "script": "s.sh",
                       "schema": {"consoleReg": {"percent": "\\((\\d+)%\\)"}}})json",
          {"aria2c", "s.sh"});
  Package("bbdown", Config("bbdown", "BBDown"), {"BBDown"});
  Package("broken", Config("broken", "missing"));
  std::ofstream(root_ / "stray-file.json") << "{}";  // plain files are ignored

  Manager m(root_.string());
  ASSERT_TRUE(m.LoadPlugins().has_value());
  EXPECT_EQ(Types(m), (std::vector<std::string>{"aria2", "bbdown"}));
  PluginPtr aria = m.GetByType("aria2");
  ASSERT_NE(aria, nullptr);
  EXPECT_EQ(aria->Config.Name, "Aria");
  EXPECT_EQ(aria->Dir, (root_ / "aria2").string());
  EXPECT_EQ(aria->BinPath, (root_ / "aria2" / "aria2c").string());
  EXPECT_EQ(aria->ScriptPath, (root_ / "aria2" / "s.sh").string());
  parser::ParseState st;
  aria->LineParser.Parse("[#1 (42%)]", st);
  EXPECT_DOUBLE_EQ(st.Percent, 42);
  EXPECT_EQ(m.GetByType("Aria2"), nullptr) << "types compare exactly";
  EXPECT_EQ(m.GetByType("bbdown")->ScriptPath, "");

  ASSERT_TRUE(m.LoadPlugins(EnabledTypes{{"aria2", false}, {"bbdown", true}}).has_value());
  EXPECT_EQ(Types(m), (std::vector<std::string>{"bbdown"}));
  // An empty map enables no type, whereas passing no map at all enables every type.
  ASSERT_TRUE(m.LoadPlugins(EnabledTypes{}).has_value());
  EXPECT_TRUE(m.GetAll().empty());
  // A record handed out before a reload stays usable after it.
  EXPECT_EQ(aria->Config.Type, "aria2");
}

TEST_F(ManagerTest, SameTypeTwiceTheLastDirectoryWins) {
  // The packages are created out of name order, so the result cannot come from creation order.
  // They load as a-zero, b-first, c-last, each replacing the one before under "dup".
  Package("b-first", Config("dup", "one"), {"one"});
  Package("a-zero", Config("dup", "zero"), {"zero"});
  Package("c-last", Config("dup", "two"), {"two"});
  Manager m(root_.string());
  ASSERT_TRUE(m.LoadPlugins().has_value());
  ASSERT_EQ(m.GetAll().size(), 1u);
  EXPECT_EQ(m.GetByType("dup")->Dir, (root_ / "c-last").string());
}

TEST_F(ManagerTest, DirectoryProblems) {
  Package("aria2", Config("aria2"), {"dl"});
  Manager m(root_.string());
  ASSERT_TRUE(m.LoadPlugins().has_value());
  ASSERT_EQ(m.GetAll().size(), 1u);

  // Gone: a warning, and what was loaded stays.
  fs::rename(root_, root_.string() + "-moved");
  EXPECT_TRUE(m.LoadPlugins().has_value());
  EXPECT_EQ(m.GetAll().size(), 1u);

  // Not a directory: the error is returned and the map stays too.
  std::ofstream(root_) << "a file";
  auto st = m.LoadPlugins();
  EXPECT_FALSE(st.has_value());
  EXPECT_EQ(m.GetAll().size(), 1u);
  // The plain file has to go first, because a directory cannot be renamed onto a file.
  fs::remove(root_);
  fs::rename(root_.string() + "-moved", root_);

  // The constructor only stores the path; the directory is first read by LoadPlugins, so it may be
  // created in between.
  Manager empty((root_ / "aria2" / "nested-empty").string());
  fs::create_directories(root_ / "aria2" / "nested-empty");
  ASSERT_TRUE(empty.LoadPlugins().has_value());
  EXPECT_TRUE(empty.GetAll().empty());
}

TEST(ShippedPluginsTest, EveryShippedPackageLoads) {
  const char* src = std::getenv("QUILLON_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  const fs::path shipped = fs::path(src) / "plugins";
  size_t packages = 0;
  // LoadPlugins logs a broken package and still succeeds, so only the count reveals one. Two
  // packages sharing a type would also leave the loaded set short.
  for (const auto& entry : fs::directory_iterator(shipped)) packages += fs::exists(entry.path() / "config.json");
  Manager m(shipped.string());
  ASSERT_TRUE(m.LoadPlugins().has_value());
  EXPECT_EQ(m.GetAll().size(), packages);
  for (const auto& p : m.GetAll()) EXPECT_TRUE(fs::exists(p->BinPath)) << p->BinPath;
}

}  // namespace
}  // namespace quillon::plugin
