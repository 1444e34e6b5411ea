// Running external programs without a shell: an argument vector, standard
// output and standard error collected together, bound to a context whose end
// kills the program's whole process group.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/context.h"
#include "common/base/error.h"

namespace quillon::procx {

struct Command {
  // A name without a slash is looked up on the search path (PATH).
  std::string name;
  std::vector<std::string> args;
  // Working directory of the program; empty keeps the caller's.
  std::string dir;
  // The program's whole environment as NAME=value entries; none inherits the
  // caller's.
  std::optional<std::vector<std::string>> env;
};

struct RunResult {
  // Everything the program wrote to standard output and standard error, in
  // the order written.
  std::string output;
  // None when the program ran and exited with status 0.
  std::optional<base::Error> error;
  // The exit status when the program exited on its own, else -1.
  int exit_status = -1;

  bool ok() const { return !error.has_value(); }
};

// The program ran and ended with a non-zero status or by a signal
// ("exit status 3", "signal: killed").
const base::Error& ErrExitStatus();
// The program name was not found on the search path.
const base::Error& ErrNotFound();

// The file to run for name: a name with "/" as it is, any other name searched
// in PATH (the system's default search path when PATH is unset). A match
// found through a relative PATH entry is refused. Errors: "exec: no command",
// "exec: \"name\": executable file not found in $PATH" (wrapping ErrNotFound).
base::Result<std::string> LookPath(const std::string& name);

// The outcome of a wait status: success for exit status 0, else an error
// wrapping ErrExitStatus: "exit status 3", "signal: killed",
// "signal: segmentation fault (core dumped)".
base::Status ExitStatusResult(int wait_status);

// A started program: its own process group, standard input from /dev/null,
// output into one pipe read by Wait.
class Child {
 public:
  ~Child();  // kills and reaps a program that was never waited for
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t Pid() const { return pid_; }

  // Collects the output until the program ends. When ctx ends first, the
  // process group is killed and the error is ctx's error. Call once.
  RunResult Wait(const base::ContextPtr& ctx);

 private:
  friend base::Result<std::unique_ptr<Child>> Start(const Command& cmd);
  Child(pid_t pid, int out_fd) : pid_(pid), out_fd_(out_fd) {}

  pid_t pid_;
  int out_fd_;
  bool reaped_ = false;
};

base::Result<std::unique_ptr<Child>> Start(const Command& cmd);

// Start followed by Wait; a start failure is reported in the result's error.
RunResult CombinedOutput(const base::ContextPtr& ctx, const Command& cmd);

// Runs a platform tool under a deadline: the trimmed combined output in every
// case; the error is the deadline error once the time-out passed (whatever the
// program did), else "<name>: <failure>: <output>" ("<name>: <failure>" without
// output), wrapping the failure.
RunResult RunCommand(std::chrono::milliseconds timeout, std::string_view name, std::vector<std::string> args);
// The same for a full command (its own environment or working directory).
RunResult RunCommand(std::chrono::milliseconds timeout, Command cmd);

}  // namespace quillon::procx
