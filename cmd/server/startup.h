// The engine's start-up sequence after the configuration and the logger:
// every component in its fixed order, then serving until a signal ends the
// process.
#pragma once

#include <memory>

#include "internal/api/server/server.h"
#include "internal/config/config.h"
#include "internal/pkg/downloader/downloader.h"
#include "internal/pkg/downloader/parser/progress_tracker.h"
#include "internal/pkg/downloader/runner/pty_runner.h"
#include "internal/pkg/downloader/scheduler.h"
#include "internal/logger/task_manager.h"
#include "internal/pkg/plugin/manager.h"
#include "internal/repository/asset_repository.h"
#include "internal/repository/conversion_repository.h"
#include "internal/repository/db.h"
#include "internal/repository/download_task_repository.h"
#include "internal/repository/favorite_repository.h"
#include "internal/repository/plugin_repository.h"
#include "internal/service/asset_service.h"
#include "internal/service/completion_hooks.h"
#include "internal/service/conversion_service.h"
#include "internal/service/favorite_service.h"
#include "internal/service/media_processor.h"
#include "internal/service/task_service.h"
#include "internal/service/plugin_service.h"

namespace quillon::servermain {

// The components in the order of their creation. Destroying the engine
// stops the scheduler and waits for its jobs (their last events still reach
// every subscriber), then destroys the components in reverse order of
// declaration, that is of creation: declare a new component where it is
// created.
struct Engine {
  Engine() = default;
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  config::AppConfig* cfg = nullptr;
  std::unique_ptr<plugin::Manager> plugin_mgr;
  std::unique_ptr<repository::DB> db;
  std::unique_ptr<parser::ProgressTracker> tracker;
  std::unique_ptr<runner::PTYRunner> pty;
  std::unique_ptr<downloader::DownloaderSvc> downloader;
  std::unique_ptr<repository::DownloadTaskRepository> task_repo;
  std::unique_ptr<repository::ConversionRepository> conversion_repo;
  std::unique_ptr<repository::PluginRepository> plugin_repo;
  std::unique_ptr<repository::FavoriteRepository> favorite_repo;
  std::unique_ptr<repository::AssetRepository> asset_repo;
  logger::TaskManager task_logs;
  std::unique_ptr<downloader::Scheduler> scheduler;
  std::unique_ptr<service::PluginService> plugin_service;
  std::unique_ptr<service::AssetService> asset_service;
  std::unique_ptr<service::FavoriteService> favorite_service;
  std::unique_ptr<service::DownloaderServer> scheduler_view;
  std::unique_ptr<service::DownloadTaskService> task_service;
  std::unique_ptr<service::ConversionService> conversion_service;
  std::unique_ptr<service::CompletionHooks> completion_hooks;
  std::unique_ptr<service::LocalMediaProcessor> media_processor;
  std::unique_ptr<server::Server> http;
};

// "release", "debug" and "test".
bool IsRouterMode(const std::string& mode);

// The start-up after the configuration and the logger: every component
// in its order, then serving; returns only when serving ends.
int Run(config::AppConfig* cfg);

}  // namespace quillon::servermain
