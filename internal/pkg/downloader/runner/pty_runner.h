// Runs programs on a fresh pseudo-terminal so they print their live
// progress as in a terminal.
#pragma once

#include <chrono>

#include "internal/pkg/downloader/runner/runner.h"

namespace quillon::runner {

// The child gets the terminal's slave side as standard input, output, error
// and controlling terminal (it leads a new session), a window of 100 rows by
// 1000 columns, the engine's environment and working directory, default
// signal handling and an empty signal mask. A name without "/" is looked up
// in PATH.
//
// Each run uses the caller's thread, a reading thread and a waiting thread.
// When ctx ends, the child's whole process group gets SIGTERM, so that a
// downloader can write what it needs to continue later (aria2c its control
// file); whatever is left of the group after the stop grace gets SIGKILL.
// Lines printed while the program winds down are still delivered; Run
// returns ctx's error once the child is gone, so the next run of the same
// download never races the last one. Only when the child outlives even
// SIGKILL (stuck in the kernel) does Run return before it is reaped; the
// waiting thread still reaps it then. When the child exits, by itself or
// on the stop signal, the rest of its process group is killed, the output
// left in the terminal is read, and Run returns the exit result (or ctx's
// error after a stop).
class PTYRunner final : public Runner {
 public:
  static constexpr std::chrono::milliseconds kDefaultStopGrace{3000};

  explicit PTYRunner(std::chrono::milliseconds stop_grace = kDefaultStopGrace) : stop_grace_(stop_grace) {}

  base::Status Run(const base::ContextPtr& ctx, const std::string& program, const std::vector<std::string>& args,
                   LineFunc on_line) override;

 private:
  std::chrono::milliseconds stop_grace_;
};

}  // namespace quillon::runner
