/*
 * Receives the shutdown signals by waiting for them instead of through a handler. Both functions
 * use the same set, since sigwait needs its signals blocked beforehand.
 */
#include "player/cmd/server/shutdown.h"

#include <pthread.h>
#include <signal.h>

namespace quillon::player {
namespace {

sigset_t ShutdownSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void BlockShutdownSignals() {
  sigset_t set = ShutdownSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void GracefulShutdown(const std::function<void()>& fn) {
  sigset_t set = ShutdownSignals();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  // Runs on the waiting thread as ordinary code, so it may lock, allocate and log, which a signal
  // handler must not.
  fn();
}

}  // namespace quillon::player
