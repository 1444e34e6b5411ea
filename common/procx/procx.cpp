#include "common/procx/procx.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/base/format.h"
#include "common/base/strings.h"

extern char** environ;

namespace quillon::procx {
namespace {

// How long output is still read after the process group was killed; a
// descendant that left the group may keep the pipe open for ever.
constexpr auto kDrainAfterKill = std::chrono::seconds(1);

// Signalled from whatever thread ends the context. Shared with the callback,
// so a callback that runs late still writes to this descriptor, never to a
// recycled one.
struct Wakeup {
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ~Wakeup() {
    if (fd >= 0) close(fd);
  }
  void Signal() const {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(fd, &one, sizeof one);
  }
};

void KillGroup(pid_t pid) {
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);  // in case it left its group
}

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

}  // namespace

const base::Error& ErrExitStatus() {
  static const base::Error err = base::Error::Sentinel("exit status");
  return err;
}

const base::Error& ErrNotFound() {
  static const base::Error err = base::Error::Sentinel("executable file not found in $PATH");
  return err;
}

base::Result<std::string> LookPath(const std::string& name) {
  if (name.empty()) return base::Fail("exec: no command");
  if (name.find('/') != std::string::npos) return name;
  const char* env_path = std::getenv("PATH");
  std::string search;
  if (env_path) {
    search = env_path;
  } else {
    // What execvp searches when PATH is unset.
    size_t n = confstr(_CS_PATH, nullptr, 0);
    search.resize(n > 0 ? n - 1 : 0);
    if (n > 0) confstr(_CS_PATH, search.data(), n);
  }
  for (const std::string& dir : base::Split(search, ":")) {
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    struct stat st;
    if (stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || access(candidate.c_str(), X_OK) != 0) continue;
    // A file in the working directory must never stand in for a system
    // program because PATH holds "." or another relative entry.
    if (candidate[0] != '/') {
      return base::Fail(base::Sprintf("exec: %q: cannot run executable found relative to current directory", name));
    }
    return candidate;
  }
  return base::Fail(base::WrapWith(base::Sprintf("exec: %q: %s", name, ErrNotFound().Message()), ErrNotFound()));
}

base::Status ExitStatusResult(int wait_status) {
  if (WIFEXITED(wait_status)) {
    if (WEXITSTATUS(wait_status) == 0) return base::Ok();
    return base::Fail(base::WrapWith("exit status " + std::to_string(WEXITSTATUS(wait_status)), ErrExitStatus()));
  }
  if (WIFSIGNALED(wait_status)) {
    // sigdescr_np, unlike strsignal, does not follow the locale: the text is
    // the same wherever the program runs.
    const char* descr = sigdescr_np(WTERMSIG(wait_status));
    std::string message =
        "signal: " + (descr ? base::ToLower(descr) : "signal " + std::to_string(WTERMSIG(wait_status)));
    if (WCOREDUMP(wait_status)) message += " (core dumped)";
    return base::Fail(base::WrapWith(std::move(message), ErrExitStatus()));
  }
  return base::Fail(base::WrapWith("exit status unknown", ErrExitStatus()));
}

base::Result<std::unique_ptr<Child>> Start(const Command& cmd) {
  auto found = LookPath(cmd.name);
  if (!found) return base::Fail(found.error());
  const std::string& path = *found;
  if (!cmd.dir.empty()) {
    struct stat st;
    if (stat(cmd.dir.c_str(), &st) != 0) return base::Fail(base::ErrnoError("chdir " + cmd.dir, errno));
    if (!S_ISDIR(st.st_mode)) return base::Fail(base::ErrnoError("chdir " + cmd.dir, ENOTDIR));
  }

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return base::Fail(base::ErrnoError("pipe", errno));

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&setup.actions, fds[1], 2);
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  if (!cmd.dir.empty()) posix_spawn_file_actions_addchdir_np(&setup.actions, cmd.dir.c_str());

  // The engine may block or catch signals for its own watcher; the program
  // starts with an empty mask and default dispositions.
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setsigmask(&setup.attr, &empty);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(cmd.name.c_str()));
  for (const std::string& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (cmd.env) {
    for (const std::string& e : *cmd.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }

  pid_t pid = 0;
  int rc = posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attr, argv.data(), cmd.env ? envp.data() : environ);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return base::Fail(base::ErrnoError("fork/exec " + path, rc));
  }
  return std::unique_ptr<Child>(new Child(pid, fds[0]));
}

Child::~Child() {
  if (out_fd_ >= 0) close(out_fd_);
  if (!reaped_) {
    KillGroup(pid_);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

RunResult Child::Wait(const base::ContextPtr& ctx) {
  RunResult result;
  auto wake = std::make_shared<Wakeup>();
  uint64_t handle = ctx->OnDone([wake] { wake->Signal(); });
  bool killed = false;
  base::Clock::time_point drain_until{};

  auto kill_now = [&] {
    if (killed) return;
    KillGroup(pid_);
    killed = true;
    drain_until = base::Clock::now() + kDrainAfterKill;
  };

  char buf[16384];
  while (out_fd_ >= 0) {
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {wake->fd, POLLIN, 0}};
    int timeout_ms = -1;
    if (killed) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(drain_until - base::Clock::now()).count();
      if (left <= 0) break;
      timeout_ms = static_cast<int>(left);
    }
    int n = poll(fds, killed ? 1 : 2, timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (!killed && (fds[1].revents & POLLIN)) kill_now();
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t got = read(out_fd_, buf, sizeof buf);
      if (got > 0) {
        result.output.append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        break;
      }
    }
  }
  if (out_fd_ >= 0) {
    close(out_fd_);
    out_fd_ = -1;
  }

  // The output is closed; the program may still run (it closed its streams
  // or handed them to a descendant), so waiting stays bound to ctx.
  int status = 0;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    pid_t r = waitpid(pid_, &status, killed ? 0 : WNOHANG);
    if (r == pid_) break;
    if (r < 0) {
      if (errno == EINTR) continue;
      status = -1;
      break;
    }
    pollfd wait_fd{wake->fd, POLLIN, 0};
    if (poll(&wait_fd, 1, static_cast<int>(pause.count())) > 0) kill_now();
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  reaped_ = true;
  ctx->RemoveOnDone(handle);

  if (killed) {
    result.error = ctx->Err().value_or(base::ErrCanceled());
  } else if (status == -1) {
    result.error = base::ErrnoError("wait", ECHILD);
  } else {
    if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
    if (auto exited = ExitStatusResult(status); !exited) result.error = exited.error();
  }
  return result;
}

RunResult CombinedOutput(const base::ContextPtr& ctx, const Command& cmd) {
  auto child = Start(cmd);
  if (!child) {
    RunResult result;
    result.error = child.error();
    return result;
  }
  return (*child)->Wait(ctx);
}

RunResult RunCommand(std::chrono::milliseconds timeout, std::string_view name, std::vector<std::string> args) {
  return RunCommand(timeout, Command{std::string(name), std::move(args), {}, std::nullopt});
}

RunResult RunCommand(std::chrono::milliseconds timeout, Command cmd) {
  const std::string name = cmd.name;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), timeout);
  RunResult result = CombinedOutput(ctx, cmd);
  std::optional<base::Error> ended = ctx->Err();
  cancel();
  result.output = std::string(base::TrimSpace(result.output));
  if (ended && base::Is(*ended, base::ErrDeadlineExceeded())) {
    result.error = *ended;
  } else if (result.error) {
    std::string message = result.output.empty() ? base::Sprintf("%s: %w", name, *result.error)
                                                : base::Sprintf("%s: %w: %s", name, *result.error, result.output);
    result.error = base::WrapWith(std::move(message), *result.error);
  }
  return result;
}

}  // namespace quillon::procx
