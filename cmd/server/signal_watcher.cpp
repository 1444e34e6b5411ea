#include "cmd/server/signal_watcher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "internal/logger/logger.h"

namespace quillon::servermain {
namespace {

// How long the orderly end after a signal may take.
constexpr std::chrono::milliseconds kTeardownLimit{15000};

// The signal queue: the handler writes one byte, the watcher reads it.
int queue_fds[2] = {-1, -1};

void OnSignal(int) {
  int saved = errno;
  char byte = 1;
  [[maybe_unused]] ssize_t n = write(queue_fds[1], &byte, 1);  // a full queue drops the signal
  errno = saved;
}

void OnBrokenPipe(int) {}

}  // namespace

void StartSignalWatcher(std::function<void()> close) {
  if (pipe2(queue_fds, O_CLOEXEC) != 0) {
    logger::Errorf("Failed to watch signals: %v", base::ErrnoError("pipe", errno));
    return;
  }
  fcntl(queue_fds[1], F_SETFL, O_NONBLOCK);
  fcntl(queue_fds[1], F_SETPIPE_SZ, 4096);

  std::thread([close = std::move(close)] {
    char byte;
    while (read(queue_fds[0], &byte, 1) < 0 && errno == EINTR) {
    }
    logger::Info("Shutting down HTTP server");
    if (close) close();
    // close ends serving; the main thread then tears the engine down and
    // exits. Should that hang, the process still ends, with status 0.
    ::poll(nullptr, 0, static_cast<int>(kTeardownLimit.count()));
    logger::Sync();
    std::_Exit(0);
  }).detach();

  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

void IgnoreBrokenPipes() {
  struct sigaction sa {};
  sa.sa_handler = OnBrokenPipe;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGPIPE, &sa, nullptr);
}

}  // namespace quillon::servermain
