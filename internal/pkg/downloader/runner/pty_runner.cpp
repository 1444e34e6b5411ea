#include "internal/pkg/downloader/runner/pty_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "common/base/format.h"
#include "common/base/strings.h"
#include "common/procx/procx.h"
#include "internal/pkg/downloader/runner/line_splitter.h"

extern char** environ;

namespace quillon::runner {
namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned short kRows = 100;
constexpr unsigned short kCols = 1000;
constexpr size_t kChunk = 4096;
// After the child has exited and its group is gone, the terminal reports
// its end at once. Only a process that left the group can keep it open;
// then output is awaited for a short quiet spell, within a hard cap.
constexpr auto kDrainQuiet = std::chrono::milliseconds(200);
constexpr auto kDrainMax = std::chrono::seconds(2);
// SIGKILL ends a process at once unless it is stuck in the kernel; a run
// does not wait longer than this for it to be reaped.
constexpr auto kReapMax = std::chrono::seconds(5);

struct Pty {
  int master = -1;
  int slave = -1;
};

// A pseudo-terminal whose descriptors are close-on-exec from the start, so
// that programs other threads start at the same moment never inherit them.
base::Result<Pty> OpenPty() {
  Pty pty;
  pty.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (pty.master < 0) return base::Fail(base::ErrnoError("open pseudo-terminal", errno));
  char name[128];
  if (::grantpt(pty.master) != 0 || ::unlockpt(pty.master) != 0 || ::ptsname_r(pty.master, name, sizeof name) != 0) {
    int err = errno;
    ::close(pty.master);
    return base::Fail(base::ErrnoError("open pseudo-terminal", err));
  }
  pty.slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (pty.slave < 0) {
    int err = errno;
    ::close(pty.master);
    return base::Fail(base::ErrnoError("open " + std::string(name), err));
  }
  struct winsize ws = {};
  ws.ws_row = kRows;
  ws.ws_col = kCols;
  (void)::ioctl(pty.slave, TIOCSWINSZ, &ws);  // a terminal without a size still works
  return pty;
}

// Closes every descriptor above standard error but keep: whatever another
// library opened without close-on-exec (a pipe, a socket) must not live on
// in the downloader and hold it open after the engine is gone.
void CloseOtherDescriptors(int keep) {
  auto close_span = [](unsigned first, unsigned last) {
    if (first > last) return;
    if (::close_range(first, last, 0) == 0) return;
    for (unsigned fd = first; fd <= last && fd < 4096; ++fd) ::close(static_cast<int>(fd));
  };
  if (keep >= 3) {
    close_span(3, static_cast<unsigned>(keep) - 1);
    close_span(static_cast<unsigned>(keep) + 1, ~0U);
  } else {
    close_span(3, ~0U);
  }
}

// Between fork and exec only async-signal-safe calls.
[[noreturn]] void ExecChild(const Pty& pty, int err_pipe, const char* path, char* const argv[]) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);

  int err = 0;
  if (::setsid() < 0 || ::ioctl(pty.slave, TIOCSCTTY, 0) < 0 || ::dup2(pty.slave, 0) < 0 || ::dup2(pty.slave, 1) < 0 ||
      ::dup2(pty.slave, 2) < 0) {
    err = errno;
  } else {
    CloseOtherDescriptors(err_pipe);
    ::execve(path, argv, environ);
    err = errno;
  }
  ssize_t ignored = ::write(err_pipe, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

// What the caller, the reading thread and the waiting thread share. It lives
// as long as the longest of them, so Run may return before the other two end.
struct Shared {
  int master = -1;
  int wake = -1;  // eventfd: tells the reading thread to look at mode
  pid_t pid = -1;

  enum Mode { kRead, kDrain, kStop };
  std::atomic<int> mode{kRead};

  std::mutex mu;
  std::condition_variable cv;
  bool exited = false;
  bool reaped = false;
  bool ctx_done = false;
  base::Status exit_result = base::Ok();

  // Held while a line is delivered; once closed, nothing more is.
  std::mutex deliver_mu;
  bool deliver_closed = false;
  LineFunc on_line;

  ~Shared() {
    if (wake >= 0) ::close(wake);
  }

  // Modes only move forward: read, drain, stop.
  void Wake(Mode m) {
    int cur = mode.load();
    while (cur < m && !mode.compare_exchange_weak(cur, m)) {
    }
    uint64_t one = 1;
    ssize_t ignored = ::write(wake, &one, sizeof one);
    (void)ignored;
  }

  // The group is the child's own (it leads a new session); the zombie is
  // not reaped before this runs under mu, so the identifier cannot have
  // been reused.
  void SignalGroupLocked(int sig) {
    if (reaped) return;
    ::kill(-pid, sig);
    ::kill(pid, sig);
  }
};

void WaitForChild(std::shared_ptr<Shared> s) {
  siginfo_t info;
  while (::waitid(P_PID, s->pid, &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  int status = 0;
  {
    std::lock_guard lock(s->mu);
    // Nothing of the run may outlive it: whatever the child left behind in
    // its group goes with it.
    ::kill(-s->pid, SIGKILL);
    while (::waitpid(s->pid, &status, 0) < 0 && errno == EINTR) {
    }
    s->reaped = true;
    s->exited = true;
    s->exit_result = procx::ExitStatusResult(status);
  }
  s->cv.notify_all();
  s->Wake(Shared::kDrain);
}

void ReadOutput(std::shared_ptr<Shared> s) {
  LineSplitter splitter(s->on_line ? LineFunc([&s](std::string_view line) {
    std::lock_guard lock(s->deliver_mu);
    if (!s->deliver_closed) s->on_line(line);
  })
                                   : LineFunc());
  char buf[kChunk];
  std::optional<Clock::time_point> drain_until;
  for (;;) {
    int mode = s->mode.load();
    if (mode == Shared::kStop) break;
    if (mode == Shared::kDrain && !drain_until) drain_until = Clock::now() + kDrainMax;
    if (drain_until && Clock::now() >= *drain_until) break;

    ssize_t n = ::read(s->master, buf, sizeof buf);
    if (n > 0) {
      splitter.Feed(std::string_view(buf, size_t(n)));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) break;  // EIO: every holder of the slave side is gone

    pollfd fds[2] = {{s->master, POLLIN, 0}, {s->wake, POLLIN, 0}};
    int timeout = -1;
    if (drain_until) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*drain_until - Clock::now());
      timeout = int(std::min(left, std::chrono::duration_cast<std::chrono::milliseconds>(kDrainQuiet)).count());
      if (timeout < 0) timeout = 0;
    }
    int ready = ::poll(fds, 2, timeout);
    if (ready == 0 && drain_until) break;  // quiet after the exit
    if (ready > 0 && (fds[1].revents & POLLIN)) {
      uint64_t count;
      ssize_t ignored = ::read(s->wake, &count, sizeof count);
      (void)ignored;
    }
  }
  if (s->mode.load() != Shared::kStop) splitter.Finish();
  ::close(s->master);
}

}  // namespace

base::Status PTYRunner::Run(const base::ContextPtr& ctx, const std::string& program,
                            const std::vector<std::string>& args, LineFunc on_line) {
  if (auto err = ctx->Err()) return base::Fail(*err);
  auto path = procx::LookPath(program);
  if (!path) return base::Fail(path.error());

  std::vector<std::string> argv_storage;
  argv_storage.reserve(args.size() + 1);
  argv_storage.push_back(program);
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  auto shared = std::make_shared<Shared>();
  shared->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (shared->wake < 0) return base::Fail(base::ErrnoError("eventfd", errno));
  auto pty = OpenPty();
  if (!pty) return base::Fail(pty.error());
  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(pty->master);
    ::close(pty->slave);
    return base::Fail(base::ErrnoError("pipe", err));
  }

  pid_t pid = ::fork();
  if (pid == 0) ExecChild(*pty, err_pipe[1], path->c_str(), argv.data());
  int fork_errno = errno;
  ::close(pty->slave);
  ::close(err_pipe[1]);
  if (pid < 0) {
    ::close(pty->master);
    ::close(err_pipe[0]);
    return base::Fail(base::ErrnoError("fork/exec " + *path, fork_errno));
  }

  // The pipe closes unread at a successful exec; otherwise it carries errno.
  int child_errno = 0;
  ssize_t got;
  while ((got = ::read(err_pipe[0], &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
  }
  ::close(err_pipe[0]);
  if (got > 0) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ::close(pty->master);
    return base::Fail(base::ErrnoError("fork/exec " + *path, child_errno));
  }

  int flags = ::fcntl(pty->master, F_GETFL);
  ::fcntl(pty->master, F_SETFL, flags | O_NONBLOCK);
  shared->master = pty->master;
  shared->pid = pid;
  shared->on_line = std::move(on_line);

  std::thread waiter(WaitForChild, shared);
  std::thread reader(ReadOutput, shared);

  bool stopped = false;
  uint64_t handle = ctx->OnDone([shared] {
    {
      std::lock_guard lock(shared->mu);
      shared->ctx_done = true;
    }
    shared->cv.notify_all();
  });
  bool exited;
  {
    std::unique_lock lock(shared->mu);
    shared->cv.wait(lock, [&] { return shared->exited || shared->ctx_done; });
    exited = shared->exited;
    if (!exited) {
      // A polite stop first, so the program can save its state; then the
      // hard one. Both wait on the waiting thread's report, not a timer.
      shared->SignalGroupLocked(SIGTERM);
      exited = shared->cv.wait_for(lock, stop_grace_, [&] { return shared->exited; });
      if (!exited) {
        shared->SignalGroupLocked(SIGKILL);
        exited = shared->cv.wait_for(lock, kReapMax, [&] { return shared->exited; });
      }
      stopped = true;
    }
  }
  ctx->RemoveOnDone(handle);

  if (!exited) {
    {
      std::lock_guard lock(shared->deliver_mu);
      shared->deliver_closed = true;
    }
    shared->Wake(Shared::kStop);
    waiter.detach();
    reader.detach();
    return base::Fail(ctx->Err().value_or(base::ErrCanceled()));
  }

  waiter.join();
  reader.join();
  if (stopped) return base::Fail(ctx->Err().value_or(base::ErrCanceled()));
  return shared->exit_result;
}

}  // namespace quillon::runner
