// Ends the engine on an interrupt or terminate signal: logs "Shutting down
// HTTP server" and runs the close step, which ends serving so that the main
// thread tears the engine down and exits with status 0. If that takes
// longer than a few seconds, the watcher flushes the log and exits with
// status 0 itself.
#pragma once

#include <functional>

namespace quillon::servermain {

// Installs the SIGINT and SIGTERM handlers and starts the watching thread.
// Only the first signal counts; close runs on the watching thread.
void StartSignalWatcher(std::function<void()> close);

// Writes to a closed pipe or socket then fail with EPIPE instead of ending
// the process. A caught signal, unlike an ignored one, is reset to the
// default in programs the engine starts.
void IgnoreBrokenPipes();

}  // namespace quillon::servermain
