// Waiting for the interrupt or terminate signal.
#pragma once

#include <functional>

namespace quillon::player {

// Blocks SIGINT and SIGTERM for the calling thread and every thread it
// starts later, so only GracefulShutdown receives them. Call first in main.
void BlockShutdownSignals();

// Waits for SIGINT or SIGTERM, then runs fn.
void GracefulShutdown(const std::function<void()>& fn);

}  // namespace quillon::player
