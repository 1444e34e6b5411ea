// Ends the engine on an interrupt or terminate signal: logs "Shutting down
// HTTP server", runs the close step, flushes the log and exits with status 0.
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
