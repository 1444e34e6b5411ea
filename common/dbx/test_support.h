// Test helpers: a fresh temporary directory, and a guard for forked children.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/base/temp_dir.h"

namespace quillon::dbx::testing {

using quillon::testing::TempDir;

// Kills and reaps a forked child when a failed assertion leaves the test
// early; set pid to -1 once the child has been reaped.
struct ChildGuard {
  pid_t pid;
  ~ChildGuard() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

}  // namespace quillon::dbx::testing
