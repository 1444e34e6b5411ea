// The engine's start-up sequence after the configuration and the logger:
// every component in its fixed order, then serving until a signal ends the
// process.
#pragma once

#include "internal/config/config.h"
#include "internal/logger/task_manager.h"

namespace quillon::servermain {

// The components, created once and kept for the life of the process.
struct Engine {
  config::AppConfig* cfg = nullptr;
  logger::TaskManager task_logs;
  // Still to come, in start-up order: plugin manager, database, progress
  // throttle and downloader, repositories, scheduler (with the event bus),
  // plugin service, asset/task/conversion/favourite services, live-stream
  // flag keeper, media processor, HTTP server.
};

// "release", "debug" and "test".
bool IsRouterMode(const std::string& mode);

// Steps 3 to 17 of the start-up; returns only when serving ends.
int Run(config::AppConfig* cfg);

}  // namespace quillon::servermain
