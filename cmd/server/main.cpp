// The engine: configuration, logger, the components in start-up order, then
// serving until SIGINT or SIGTERM.
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "cmd/server/signal_watcher.h"
#include "common/httpx/server.h"
#include "cmd/server/startup.h"
#include "internal/config/config.h"
#include "internal/logger/logger.h"

int main(int argc, char** argv) {
  using namespace quillon;
  // Before any thread starts, so that every thread inherits the mask.
  servermain::BlockStopSignals();
  servermain::IgnoreBrokenPipes();
  // glibc gives threads that allocate at once arenas of their own, up to
  // eight per core; with several threads per running download, what fifty
  // downloads freed stays spread over dozens of arenas and is never given
  // back. Two arenas keep the engine's memory near what it uses. A
  // MALLOC_ARENA_MAX in the environment is left to rule.
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) (void)mallopt(M_ARENA_MAX, 2);
  // Every connection holds a descriptor; the soft limit (often 1024) would
  // let a crowd of idle clients starve the database, logs and downloads.
  // Without a higher limit the engine still runs, only with fewer clients.
  (void)httpx::RaiseOpenFileLimit();

  // Flags, environment and the stored file; LoadConfig ends the process
  // itself on a bad flag, so there is nothing to check here.
  std::unique_ptr<config::AppConfig> cfg(config::LoadConfig(argc, argv));

  // Nothing is logged before this point: the logger needs the level and
  // the folder the configuration names.
  const config::Settings settings = cfg->Snapshot();
  logger::Config log_cfg = logger::DefaultConfig();
  log_cfg.Level = settings.LogLevel;
  log_cfg.LogDir = settings.LogDir;
  if (auto st = logger::Init(log_cfg); !st) {
    std::fprintf(stderr, "Failed to initialize logger: %s\n", st.error().Message().c_str());
    return 1;
  }

  int status = servermain::Run(cfg.get());
  logger::Sync();
  return status;
}
