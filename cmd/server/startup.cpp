#include "cmd/server/startup.h"

#include <unistd.h>

#include <algorithm>
#include <future>
#include <memory>

#include "cmd/server/signal_watcher.h"
#include "common/base/strings.h"
#include "common/httpx/mode.h"
#include "common/httpx/server.h"
#include "common/netx/hostport.h"
#include "internal/api/server/server.h"
#include "internal/logger/logger.h"
#include "internal/model/task_event.h"

namespace quillon::servermain {
namespace {

// How long open connections (live event streams included) get to end.
constexpr auto kShutdownGrace = std::chrono::seconds(3);

}  // namespace

Engine::~Engine() {
  if (scheduler) scheduler->Shutdown();
}

bool IsRouterMode(const std::string& mode) { return mode == "release" || mode == "debug" || mode == "test"; }

int Run(config::AppConfig* cfg) {
  Engine engine;
  engine.cfg = cfg;

  // 3. Plugin manager on PluginsPath.
  // The host the engine will listen on, which is loopback in every mode
  // but "server" unless HOST says otherwise, not the configured default.
  {
    auto listen = netx::SplitHostPort(server::ListenAddress(*cfg));
    logger::Infof("Starting Engine: mode=%s host=%s port=%s", cfg->Mode, listen ? listen->first : cfg->Host, cfg->Port);
  }
  logger::Infof("Loading plugin manager for: %s", cfg->PluginsPath);
  engine.plugin_mgr = std::make_unique<plugin::Manager>(cfg->PluginsPath);

  // 4.
  logger::Info("Initializing database");
  auto db = repository::NewDB(cfg->DBPath);
  if (!db) logger::Fatalf("Failed to initialize database: %v", db.error());
  engine.db = std::move(*db);

  // 5. Progress throttle (50 ms) and downloader.
  engine.tracker = std::make_unique<parser::ProgressTracker>(std::chrono::milliseconds(50));
  engine.pty = std::make_unique<runner::PTYRunner>();
  engine.downloader = std::make_unique<downloader::DownloaderSvc>(engine.plugin_mgr.get(), engine.pty.get(),
                                                                  engine.tracker.get(), downloader::AppConfigView(cfg));

  // 6. Repositories; the downloader gets the plugin repository.
  engine.task_repo = std::make_unique<repository::DownloadTaskRepository>(engine.db.get());
  engine.conversion_repo = std::make_unique<repository::ConversionRepository>(engine.db.get());
  engine.plugin_repo = std::make_unique<repository::PluginRepository>(engine.db.get());
  engine.favorite_repo = std::make_unique<repository::FavoriteRepository>(engine.db.get());
  engine.asset_repo = std::make_unique<repository::AssetRepository>(engine.db.get());
  engine.downloader->SetPluginRepo(
      [repo = engine.plugin_repo.get()](const std::string& type) { return repo->FindByType(type); });

  // 7. Plugin rows and the plugin directories of the enabled types.
  auto rows = engine.plugin_repo->FindAll();
  if (!rows) {
    logger::Warnf("Failed to fetch plugins from DB: %v", rows.error());
    rows = std::vector<model::PluginEntity>{};
  }
  if (!rows->empty()) {
    plugin::EnabledTypes enabled;
    for (const auto& row : *rows) enabled[row.Type] = enabled[row.Type] || row.Enabled;
    if (auto st = engine.plugin_mgr->LoadPlugins(enabled); !st) logger::Fatalf("Failed to load plugins: %v", st.error());
  } else if (auto st = engine.plugin_mgr->LoadPlugins(); !st) {
    logger::Fatalf("Failed to load initial plugins: %v", st.error());
  }

  // 8. Per-task log store and the scheduler, which owns the event bus. A
  //    stored maxRunner below 1 would let nothing run; one runner is used.
  engine.task_logs = logger::NewTaskManager(cfg->LogDir + "/tasks");
  engine.scheduler = std::make_unique<downloader::Scheduler>(engine.downloader.get(), std::max(cfg->MaxRunner, 1),
                                                             engine.task_logs);

  // 9. Plugin service and its default-plugin check.
  engine.plugin_service =
      std::make_unique<service::PluginService>(engine.plugin_repo.get(), engine.plugin_mgr.get(), cfg->PluginsPath);
  if (auto st = engine.plugin_service->CheckDefaultPlugins(cfg->DefaultPluginRepo); !st) {
    logger::Warnf("Failed to check/restore default plugins: %v", st.error());
  }

  // 10. Asset, download task, conversion and favourite services.
  engine.asset_service = std::make_unique<service::AssetService>(engine.asset_repo.get());
  engine.scheduler_view = std::make_unique<service::DownloaderServerOf<downloader::Scheduler>>(engine.scheduler.get());
  engine.task_service = std::make_unique<service::DownloadTaskService>(
      engine.task_repo.get(), engine.scheduler_view.get(), engine.plugin_service.get(), cfg);
  engine.task_service->SetAssetService(engine.asset_service.get());
  engine.task_service->SetTaskLogs(engine.task_logs);
  engine.conversion_service =
      std::make_unique<service::ConversionService>(engine.conversion_repo.get(), engine.pty.get(), cfg);
  engine.favorite_service = std::make_unique<service::FavoriteService>(engine.favorite_repo.get());
  // 11. Reset of interrupted tasks.
  if (auto st = engine.task_service->ResetInterruptedTasks(); !st) {
    logger::Warnf("Failed to reset interrupted tasks: %v", st.error());
  }
  // 12. The live-stream flag is kept by the HTTP server's progress
  //     subscriber (step 15).

  // 13.
  logger::Infof("Task queue initialized (maxRunner=%d)", cfg->MaxRunner);
  logger::Infof("Format conversion queue initialized (maxConversionRunner=%d)", cfg->MaxConversionRunner);
  logger::Infof("Task logs will be stored in %s", engine.task_logs.BaseDir());

  // 14. Local media processor (it trims the ffmpeg path itself).
  engine.media_processor = std::make_unique<service::LocalMediaProcessor>(
      engine.asset_repo.get(), engine.asset_service.get(), engine.pty.get(), cfg->FFmpegPath, cfg->FFprobePath);
  // 15. HTTP server with its event subscribers.
  server::Deps deps;
  deps.cfg = cfg;
  deps.resize_queue = [s = engine.scheduler.get()](int n) { s->SetMaxRunner(n); };
  deps.bus = &engine.scheduler->Bus();
  deps.task_repo = engine.task_repo.get();
  deps.task_logs = engine.task_logs;
  deps.plugin_service = engine.plugin_service.get();
  deps.favorite_service = engine.favorite_service.get();
  deps.conversion_service = engine.conversion_service.get();
  deps.task_service = engine.task_service.get();
  deps.scheduler = engine.scheduler_view.get();
  deps.media_processor = engine.media_processor.get();
  engine.http = server::NewServer(std::move(deps));

  // 16.
  if (!IsRouterMode(cfg->RouterMode)) {
    logger::Fatalf("Unknown router mode %q: use \"debug\", \"release\" or \"test\"", cfg->RouterMode);
  }
  (void)httpx::SetRouterMode(cfg->RouterMode);
  std::string address = server::ListenAddress(*cfg);
  // The watcher is armed before the line below, so a signal sent by whoever
  // waits for that line always ends the process through it.
  server::Server* http = engine.http.get();
  // Running extraction jobs and conversions end with the engine: their
  // ffmpeg is killed and their unfinished output removed before the process
  // exits (a conversion's request then answers its failure). The watcher
  // then ends serving; Run below returns, and the engine is torn down once
  // the watcher's Shutdown call is over.
  service::LocalMediaProcessor* processor = engine.media_processor.get();
  service::ConversionService* conversions = engine.conversion_service.get();
  std::promise<void> closed;
  std::shared_future<void> closed_done = closed.get_future().share();
  StartSignalWatcher([http, processor, conversions, closed = std::make_shared<std::promise<void>>(std::move(closed))] {
    processor->Close();
    conversions->Close();
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kShutdownGrace);
    (void)http->Shutdown(ctx);
    cancel();
    closed->set_value();
  });
  // 17. The line names the address actually bound.
  base::Status st = http->Listen(address);
  if (st) {
    logger::Infof("Starting HTTP server on %s", http->Addr());
    st = http->Serve();
  }
  http->Close();
  if (!st) {
    if (!base::Is(st.error(), httpx::ErrServerClosed())) logger::Fatalf("Failed to start server: %v", st.error());
    closed_done.wait();
  }
  return 0;  // the engine's destructor runs the orderly end
}

}  // namespace quillon::servermain
