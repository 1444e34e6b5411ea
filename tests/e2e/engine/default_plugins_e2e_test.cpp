// The engine program started as the README's run command starts it, on a
// fresh data folder with the shipped default plugin repository.
#include <gtest/gtest.h>

#include "common/base/temp_dir.h"
#include "tests/e2e/engine/engine_process.h"

namespace quillon::e2e {
namespace {

TEST(DefaultPluginsE2E, FreshStartInstallsEveryDefault) {
  quillon::testing::TempDir tmp;
  EngineProcess engine({.home = tmp.path(), .default_plugin_repo = DefaultPluginRepo()});
  ASSERT_TRUE(engine.WaitHealthy()) << engine.Diagnostics();

  auto list = engine.Call("plugins/list");
  ASSERT_TRUE(list) << list.error().Message() << engine.Diagnostics();
  const base::Json plugins = (*list)["list"];
  std::vector<std::string> types;
  for (const auto& p : plugins) types.push_back(p.value("type", ""));
  std::sort(types.begin(), types.end());
  EXPECT_EQ(types, (std::vector<std::string>{"aria2", "quillon-core", "quillon-pages"})) << list->dump(2);
  for (const auto& p : plugins) {
    EXPECT_TRUE(p.value("enabled", false)) << p.dump(2);
    EXPECT_TRUE(std::filesystem::is_directory(engine.home() / "plugins" / p.value("type", "?"))) << p.dump(2);
  }
  EXPECT_EQ(engine.Stop(), 0) << engine.Diagnostics();
}

// A small body nested 100,000 levels deep once overflowed the stack; every
// route answers it as a body that does not bind and the engine lives on.
// Certificate install reads no body and, run as root, would write the
// machine's own trust anchors, so it is not among them.
TEST(DefaultPluginsE2E, DeepJSONOnEveryRouteIsABadBody) {
  quillon::testing::TempDir tmp;
  EngineProcess engine({.home = tmp.path(), .default_plugin_repo = DefaultPluginRepo()});
  ASSERT_TRUE(engine.WaitHealthy()) << engine.Diagnostics();
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string deep_object = [] {
    std::string s;
    for (int i = 0; i < 100000; ++i) s += "{\"a\":";
    return s + "1" + std::string(100000, '}');
  }();
  const std::pair<const char*, const char*> routes[] = {
      {"POST", "tasks/list"},
      {"POST", "tasks/start"},
      {"POST", "tasks/stop"},
      {"POST", "tasks/resume"},
      {"POST", "tasks/create"},
      {"POST", "tasks/batchCreate"},
      {"POST", "tasks/batchDelete"},
      {"POST", "tasks/batchStart"},
      {"POST", "tasks/edit"},
      {"POST", "tasks/logs"},
      {"POST", "tasks/progress"},
      {"POST", "tasks/delete"},
      {"POST", "tasks/folders"},
      {"POST", "tasks/fetchTitle"},
      {"POST", "conversions/list"},
      {"POST", "conversions/add"},
      {"POST", "conversions/delete"},
      {"POST", "conversions/start"},
      {"POST", "plugins/list"},
      {"POST", "plugins/import"},
      {"POST", "plugins/delete"},
      {"POST", "plugins/setEnabled"},
      {"POST", "plugins/updateRules"},
      {"POST", "plugins/updateAdvancedSettings"},
      {"POST", "config/get"},
      {"POST", "config/set"},
      {"POST", "favorites/list"},
      {"POST", "favorites/add"},
      {"POST", "favorites/delete"},
      {"POST", "media/probe"},
      {"POST", "media/playlist"},
      {"POST", "media/formats"},
      {"POST", "automation/downloads"},
      {"POST", "automation/processes"},
      {"POST", "automation/jobs/get"},
      {"POST", "automation/jobs/cancel"},
      {"POST", "capture/start"},
      {"POST", "capture/stop"},
      {"POST", "capture/browser/start"},
      {"POST", "capture/browser/stop"},
      {"POST", "capture/sources"},
      {"PATCH", "capture/sources/x/meta"},
      {"DELETE", "capture/sources"},
      {"DELETE", "capture/sources/x"},
      {"POST", "auth/setup-auth"},
      {"POST", "auth/signin"},
      {"POST", "auth/is-setup"},
  };
  for (const auto& [method, route] : routes) {
    for (const std::string* body : {&deep, &deep_object}) {
      auto resp = engine.Send(method, std::string("/api/v1/") + route, "application/json", *body);
      ASSERT_TRUE(resp) << route << ": " << resp.error().Message() << engine.Diagnostics();
      EXPECT_LT(resp->status, 500) << route;
    }
  }
  ASSERT_TRUE(engine.Running()) << engine.Diagnostics();
  // Nothing was stored from those bodies.
  auto cfg = engine.Call("config/get");
  ASSERT_TRUE(cfg) << engine.Diagnostics();
  EXPECT_EQ(cfg->value("maxRunner", 0), 2);
  EXPECT_EQ(engine.Stop(), 0) << engine.Diagnostics();
}

}  // namespace
}  // namespace quillon::e2e
