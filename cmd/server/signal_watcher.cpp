#include "cmd/server/signal_watcher.h"

#include <poll.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "internal/logger/logger.h"

namespace quillon::servermain {
namespace {

// How long the orderly end after a signal may take.
constexpr std::chrono::milliseconds kTeardownLimit{15000};

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

void OnBrokenPipe(int) {}

}  // namespace

void BlockStopSignals() {
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void StartSignalWatcher(std::function<void()> close) {
  // Blocked here too, in case main did not: the watcher must be the one
  // thread that takes them.
  BlockStopSignals();
  std::thread([close = std::move(close)] {
    sigset_t set = StopSignals();
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    logger::Info("Shutting down HTTP server");
    if (close) close();
    // close ends serving; the main thread then tears the engine down and
    // exits. Should that hang, the process still ends, with status 0.
    ::poll(nullptr, 0, static_cast<int>(kTeardownLimit.count()));
    logger::Sync();
    std::_Exit(0);
  }).detach();
}

void IgnoreBrokenPipes() {
  struct sigaction sa {};
  sa.sa_handler = OnBrokenPipe;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGPIPE, &sa, nullptr);
}

}  // namespace quillon::servermain
