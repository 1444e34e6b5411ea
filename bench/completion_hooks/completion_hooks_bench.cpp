// Measures what hooks add to the handling of a task-success event: the time
// Bus::Publish takes to return, with the engine's own kind of subscriber (a
// task row updated in SQLite) and the hooks' subscriber for three hooks, one
// of them down (a closed port, so every delivery to it fails and retries),
// against the same subscriber alone. Events come a few milliseconds apart,
// as downloads end, alternating between the two setups so that the
// machine's load weighs on both alike, and only the publishing is timed;
// the figure is the ratio of the median event times (aim: at most 1.1),
// which a slow disk write now and then does not sway.
//
//   build/release/bin/bench_completion_hooks [--events N] [--rounds N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/base/temp_dir.h"
#include "common/httpx/router.h"
#include "common/httpx/test_support.h"
#include "common/netx/free_port.h"
#include "internal/repository/db.h"
#include "internal/repository/download_task_repository.h"
#include "internal/service/completion_hooks.h"

namespace {

using namespace quillon;
using Clock = std::chrono::steady_clock;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench_completion_hooks: %s\n", what.c_str());
  std::exit(1);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int events = 200, rounds = 7;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--events") == 0) events = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
  }
  quillon::testing::TempDir tmp;
  auto db = repository::NewDB(tmp.Join("data.db"));
  if (!db) Die("database: " + db.error().Message());
  repository::DownloadTaskRepository tasks(db->get());
  std::vector<std::string> ids;
  for (int i = 0; i < events; ++i) {
    model::DownloadTask t;
    t.URL = "https://media.example/" + std::to_string(i) + ".mp4";
    t.Name = "clip-" + std::to_string(i);
    t.Status = "downloading";
    if (auto st = tasks.Create(t); !st) Die("task: " + st.error().Message());
    ids.push_back(t.ID);
  }

  auto router = std::make_shared<httpx::Router>();
  router->POST("/hook", [](httpx::Request&, httpx::ResponseWriter& w) { w.WriteHeader(204); });
  httpx::testing::TestServer receiver(router);
  config::Settings settings;
  const std::vector<std::string> all = {"download-success", "download-failed"};
  settings.Hooks = {{receiver.url("/hook"), all, "one"},
                    {receiver.url("/hook"), all, "two"},
                    {"http://127.0.0.1:" + std::to_string(netx::FreeLoopbackPort()) + "/down", all, "three"}};
  config::AppConfig cfg(settings);

  std::vector<double> plain_us, hooked_us;
  service::CompletionHookOptions options;
  options.backoff = std::chrono::milliseconds(200);
  for (int round = 0; round < rounds; ++round) {
    // Two buses side by side, each with the engine's own handling of the
    // event (the task row is updated); the second also has the hooks.
    // Events alternate between them, so the machine's load weighs on both
    // alike.
    event::Bus plain_bus, hooked_bus;
    auto update = [&](const model::TaskSuccessPayload& p) {
      (void)tasks.UpdateStatusAndFilePath(p.ID, "success", p.FilePath);
    };
    auto plain_sub = plain_bus.Subscribe(model::kTopicTaskSuccess, update);
    auto hooked_sub = hooked_bus.Subscribe(model::kTopicTaskSuccess, update);
    service::CompletionHooks hooks(&cfg, &hooked_bus, &tasks, options);
    for (size_t i = 0; i < ids.size(); ++i) {
      const bool with_hooks = (i + round) % 2 == 1;
      const auto start = Clock::now();
      (with_hooks ? hooked_bus : plain_bus)
          .Publish(model::kTopicTaskSuccess, model::TaskSuccessPayload{ids[i], "/d/x.mp4", ""});
      (with_hooks ? hooked_us : plain_us).push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      // Downloads end one by one, a few milliseconds apart.
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  }
  const double plain = Median(plain_us), hooked = Median(hooked_us);
  std::printf("task-success handling, %d events x %d rounds\n", events, rounds);
  std::printf("  no hooks:              %8.2f us per event (median)\n", plain);
  std::printf("  3 hooks, 1 down:       %8.2f us per event (median)\n", hooked);
  std::printf("  ratio hooks/no hooks:  %8.3f (aim <= 1.1)\n", hooked / plain);
  return 0;
}
