// The engine program started as the README's run command starts it, on a
// fresh data folder with the shipped default plugin repository.
#include <gtest/gtest.h>

#include "common/base/temp_dir.h"
#include "tests/e2e/engine/engine_process.h"

namespace quillon::e2e {
namespace {

TEST(DefaultPluginsE2E, FreshStartInstallsBothDefaults) {
  quillon::testing::TempDir tmp;
  EngineProcess engine({.home = tmp.path(), .default_plugin_repo = DefaultPluginRepo()});
  ASSERT_TRUE(engine.WaitHealthy()) << engine.Diagnostics();

  auto list = engine.Call("plugins/list");
  ASSERT_TRUE(list) << list.error().Message() << engine.Diagnostics();
  const base::Json plugins = (*list)["list"];
  std::vector<std::string> types;
  for (const auto& p : plugins) types.push_back(p.value("type", ""));
  std::sort(types.begin(), types.end());
  EXPECT_EQ(types, (std::vector<std::string>{"aria2", "quillon-core"})) << list->dump(2);
  for (const auto& p : plugins) {
    EXPECT_TRUE(p.value("enabled", false)) << p.dump(2);
    EXPECT_TRUE(std::filesystem::is_directory(engine.home() / "plugins" / p.value("type", "?"))) << p.dump(2);
  }
  EXPECT_EQ(engine.Stop(), 0) << engine.Diagnostics();
}

}  // namespace
}  // namespace quillon::e2e
