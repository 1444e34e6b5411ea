// quillon: drives a running engine through its automation API.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "common/base/context.h"
#include "internal/cli/cli.h"

#ifndef QUILLON_VERSION
#define QUILLON_VERSION ""
#endif

namespace {

// Shared by the signal handler, which writes, and the watcher thread, which polls. It is global
// because a handler receives only the signal number, and both ends stay -1 until pipe2 succeeds.
int g_interrupt_pipe[2] = {-1, -1};

void OnInterrupt(int) {
  // The handler can run between a failed call and the check of its errno, so the value is put
  // back. Write is among the few calls a handler may make.
  int saved = errno;
  char byte = 1;
  [[maybe_unused]] ssize_t n = ::write(g_interrupt_pipe[1], &byte, 1);
  errno = saved;
}

// Turns the first interrupt into the end of ctx; a second one ends the
// program the usual way. Owned by main, which stops it before returning.
class InterruptWatcher {
 public:
  explicit InterruptWatcher(quillon::base::CancelFunc cancel) {
    if (::pipe2(g_interrupt_pipe, O_CLOEXEC) != 0 || ::pipe2(stop_, O_CLOEXEC) != 0) return;
    struct sigaction sa {};
    sa.sa_handler = OnInterrupt;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    thread_ = std::thread([this, cancel = std::move(cancel)] {
      pollfd fds[2] = {{g_interrupt_pipe[0], POLLIN, 0}, {stop_[0], POLLIN, 0}};
      while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
      }
      // Only an interrupt cancels; a byte on stop_ alone just ends the thread. The default action
      // is restored before cancel, so a second interrupt works even while cancel runs.
      if (fds[0].revents & POLLIN) {
        ::signal(SIGINT, SIG_DFL);
        cancel();
      }
    });
  }
  ~InterruptWatcher() {
    // Without pipes no thread was started, and there is nothing to wake or join.
    if (!thread_.joinable()) return;
    char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(stop_[1], &byte, 1);
    thread_.join();
  }

 private:
  int stop_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto [ctx, cancel] = quillon::base::WithCancel(quillon::base::Background());
  quillon::cli::Terminal term;
  term.is_terminal = ::isatty(STDERR_FILENO) == 1;
  if (winsize ws{}; term.is_terminal && ::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) {
    term.columns = ws.ws_col;
  }
  std::string version = QUILLON_VERSION;
  if (version.empty()) version = "dev";
  int status;
  {
    // The inner scope joins the watcher thread before the output is flushed and main returns.
    InterruptWatcher watcher(cancel);
    status = quillon::cli::Run(args, std::cout, std::cerr, version, ctx, term);
  }
  std::cout.flush();
  return status;
}
