// Ends the engine on an interrupt or terminate signal: logs "Shutting down
// HTTP server" and runs the close step, which ends serving so that the main
// thread tears the engine down and exits with status 0. If that takes
// longer than a few seconds, the watcher flushes the log and exits with
// status 0 itself.
#pragma once

#include <functional>

namespace quillon::servermain {

// Blocks SIGINT and SIGTERM in the calling thread and so in every thread it
// starts afterwards; call it first in main. Blocked, the signals wait for
// the watcher instead of landing on whichever thread the kernel picks (a
// thread in a long wait may take its time to run a handler, as under
// ThreadSanitizer). Programs the engine starts get an empty mask.
void BlockStopSignals();

// Starts the watching thread, which takes SIGINT and SIGTERM with sigwait.
// Only the first signal counts; close runs on the watching thread.
void StartSignalWatcher(std::function<void()> close);

// Writes to a closed pipe or socket then fail with EPIPE instead of ending
// the process. A caught signal, unlike an ignored one, is reset to the
// default in programs the engine starts.
void IgnoreBrokenPipes();

}  // namespace quillon::servermain
