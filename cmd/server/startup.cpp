#include "cmd/server/startup.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <memory>

#include "cmd/server/signal_watcher.h"
#include "common/base/strings.h"
#include "common/httpx/mode.h"
#include "common/httpx/server.h"
#include "common/netx/hostport.h"
#include "internal/api/server/server.h"
#include "internal/config/config.h"
#include "internal/pkg/downloader/downloader.h"
#include "internal/logger/logger.h"
#include "internal/model/task_event.h"

namespace quillon::servermain {
namespace {

// The address to open the console at: a listener on every address is
// reached on this machine through the loopback one.
std::string ConsoleURL(std::string addr) {
  auto host_port = netx::SplitHostPort(addr);
  if (!host_port) return "http://" + addr + "/";
  auto [host, port] = *host_port;
  if (host.empty() || host == "0.0.0.0") host = "127.0.0.1";
  if (host == "::") host = "::1";
  return "http://" + netx::JoinHostPort(host, port) + "/";
}

// How long open connections (live event streams included) get to end.
constexpr auto kShutdownGrace = std::chrono::seconds(3);

// The downloader reads its settings anew for every download, here from the
// engine's configuration record.
class AppConfigReader final : public downloader::DownloaderConfig {
 public:
  explicit AppConfigReader(const config::AppConfig* cfg) : cfg_(cfg) {}
  std::string GetLocalDir() const override { return cfg_->GetLocalDir(); }
  bool GetDeleteSegments() const override { return cfg_->GetDeleteSegments(); }
  bool GetDownloadProxySwitch() const override { return cfg_->GetDownloadProxySwitch(); }
  std::string GetProxy() const override { return cfg_->GetProxy(); }
  std::string GetFFmpegPath() const override { return cfg_->GetFFmpegPath(); }
  std::string GetLogDir() const override { return cfg_->GetLogDir(); }
  std::string GetDownloadProxy() const override { return cfg_->GetDownloadProxy(); }

 private:
  const config::AppConfig* cfg_;
};

}  // namespace

Engine::~Engine() {
  if (scheduler) scheduler->Shutdown();
}

bool IsRouterMode(const std::string& mode) { return mode == "release" || mode == "debug" || mode == "test"; }

int Run(config::AppConfig* cfg) {
  Engine engine;
  engine.cfg = cfg;
  // The values the components start with; later changes reach those that
  // read the record at each use.
  const config::Settings settings = cfg->Snapshot();

  // The host the engine will listen on, which is loopback in every mode
  // but "server" unless HOST says otherwise, not the configured default.
  {
    auto listen = netx::SplitHostPort(server::ListenAddress(settings));
    logger::Infof("Starting Engine: mode=%s host=%s port=%s", settings.Mode, listen ? listen->first : settings.Host,
                  settings.Port);
  }
  // The manager only records where plugins live; they are loaded once the
  // database says which types are enabled.
  logger::Infof("Loading plugin manager for: %s", settings.PluginsPath);
  engine.plugin_mgr = std::make_unique<plugin::Manager>(settings.PluginsPath);

  // Without its database the engine can keep no task, so a file it cannot
  // open or bring up to date ends the start.
  logger::Info("Initializing database");
  auto db = repository::NewDB(settings.DBPath);
  if (!db) logger::Fatalf("Failed to initialize database: %v", db.error());
  engine.db = std::move(*db);

  // Progress lines come many times a second; publishing one per task every
  // 50 ms is as often as anyone looks at them.
  engine.tracker = std::make_unique<parser::ProgressTracker>(std::chrono::milliseconds(50));
  engine.pty = std::make_unique<runner::PTYRunner>();
  engine.downloader = std::make_unique<downloader::DownloaderSvc>(engine.plugin_mgr.get(), engine.pty.get(),
                                                                  engine.tracker.get(), std::make_unique<AppConfigReader>(cfg));

  // The downloader finds a task's plugin row by type through this look-up,
  // so it needs no repository of its own.
  engine.task_repo = std::make_unique<repository::DownloadTaskRepository>(engine.db.get());
  engine.conversion_repo = std::make_unique<repository::ConversionRepository>(engine.db.get());
  engine.plugin_repo = std::make_unique<repository::PluginRepository>(engine.db.get());
  engine.favorite_repo = std::make_unique<repository::FavoriteRepository>(engine.db.get());
  engine.asset_repo = std::make_unique<repository::AssetRepository>(engine.db.get());
  engine.downloader->SetPluginRepo(
      [repo = engine.plugin_repo.get()](const std::string& type) { return repo->FindByType(type); });

  // A type is loaded when any of its rows is enabled. An empty table (first
  // start, or a database that could not be read) loads every plugin
  // directory, so the defaults work before anything is stored.
  auto rows = engine.plugin_repo->FindAll();
  if (!rows) {
    logger::Warnf("Failed to fetch plugins from DB: %v", rows.error());
    rows = std::vector<model::PluginEntity>{};
  }
  if (!rows->empty()) {
    plugin::EnabledTypes enabled;
    for (const auto& row : *rows) enabled[row.Type] = enabled[row.Type] || row.Enabled;
    if (auto st = engine.plugin_mgr->LoadPlugins(enabled); !st)
      logger::Fatalf("Failed to load plugins: %v", st.error());
  } else if (auto st = engine.plugin_mgr->LoadPlugins(); !st) {
    logger::Fatalf("Failed to load initial plugins: %v", st.error());
  }

  // The scheduler owns the event bus that every later component subscribes
  // to, so it comes before them. A stored maxRunner below 1 would let
  // nothing run; one runner is used.
  engine.task_logs = logger::NewTaskManager(settings.LogDir + "/tasks");
  engine.scheduler = std::make_unique<downloader::Scheduler>(engine.downloader.get(), std::max(settings.MaxRunner, 1),
                                                             engine.task_logs);

  // Default plugins that are missing, damaged or older than the shipped
  // archives are put back before any task can start; a failed repair leaves
  // what is installed and is only logged.
  engine.plugin_service =
      std::make_unique<service::PluginService>(engine.plugin_repo.get(), engine.plugin_mgr.get(), settings.PluginsPath);
  if (auto st = engine.plugin_service->CheckDefaultPlugins(settings.DefaultPluginRepo); !st) {
    logger::Warnf("Failed to check/restore default plugins: %v", st.error());
  }

  // The task service subscribes to the scheduler's task events; the asset
  // service registers finished files, and the task logs let it note why an
  // interrupted task failed.
  engine.asset_service = std::make_unique<service::AssetService>(engine.asset_repo.get());
  engine.scheduler_view = std::make_unique<service::DownloaderServerOf<downloader::Scheduler>>(engine.scheduler.get());
  engine.task_service = std::make_unique<service::DownloadTaskService>(
      engine.task_repo.get(), engine.scheduler_view.get(), engine.plugin_service.get(), cfg);
  engine.task_service->SetAssetService(engine.asset_service.get());
  engine.task_service->SetTaskLogs(engine.task_logs);
  engine.conversion_service =
      std::make_unique<service::ConversionService>(engine.conversion_repo.get(), engine.pty.get(), cfg,
                                                   engine.asset_repo.get());
  // A conversion or extraction cut by a kill leaves its temporary output
  // beside its source; those names are the engine's own, so they go here,
  // in the folders of the conversion records and of the assets.
  {
    std::vector<std::string> folders;
    if (auto assets = engine.asset_repo->FindAll(); assets) {
      for (const auto& a : *assets) {
        if (!a.Path.empty()) folders.push_back(std::filesystem::path(a.Path).parent_path().string());
      }
    }
    (void)engine.conversion_service->RemoveLeftovers(folders);
  }
  engine.favorite_service = std::make_unique<service::FavoriteService>(engine.favorite_repo.get());
  // Tasks left waiting or downloading by a previous run that did not end in
  // order have no job any more: they are marked failed so that they can be
  // started again.
  if (auto st = engine.task_service->ResetInterruptedTasks(); !st) {
    logger::Warnf("Failed to reset interrupted tasks: %v", st.error());
  }
  // The live-stream flag of a task is kept by the HTTP server's progress
  // subscriber, created with the server below.

  logger::Infof("Task queue initialized (maxRunner=%d)", settings.MaxRunner);
  logger::Infof("Format conversion queue initialized (maxConversionRunner=%d)", settings.MaxConversionRunner);
  logger::Infof("Task logs will be stored in %s", engine.task_logs.BaseDir());

  // Hooks and the onComplete program follow the task events from here on;
  // they outlive the processor, which reports its finished jobs to them.
  engine.completion_hooks = std::make_unique<service::CompletionHooks>(cfg, &engine.scheduler->Bus(),
                                                                        engine.task_repo.get());
  // The processor trims the configured ffmpeg and ffprobe paths itself.
  engine.media_processor = std::make_unique<service::LocalMediaProcessor>(
      engine.asset_repo.get(), engine.asset_service.get(), engine.pty.get(), settings.FFmpegPath, settings.FFprobePath);
  engine.media_processor->SetOnFinished(
      [hooks = engine.completion_hooks.get()](const model::MediaJob& job) { hooks->JobFinished(job); });
  // The server builds the handlers and subscribes the live event stream and
  // the task log writer to the bus; it listens only further down.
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

  // A mistyped router mode is refused here, before the port is taken.
  if (!IsRouterMode(settings.RouterMode)) {
    logger::Fatalf("Unknown router mode %q: use \"debug\", \"release\" or \"test\"", settings.RouterMode);
  }
  // The mode was checked just above, so setting it cannot fail.
  (void)httpx::SetRouterMode(settings.RouterMode);
  std::string address = server::ListenAddress(settings);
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
    // Connections still open after the grace period are cut by the Close
    // below, once Serve returns; the engine is ending either way.
    (void)http->Shutdown(ctx);
    cancel();
    closed->set_value();
  });
  // The line names the address actually bound (port 0 picks a free one),
  // which is what whoever started the engine waits for.
  base::Status st = http->Listen(address);
  if (st) {
    logger::Infof("Starting HTTP server on %s", http->Addr());
    logger::Infof("Console: %s", ConsoleURL(http->Addr()));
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
