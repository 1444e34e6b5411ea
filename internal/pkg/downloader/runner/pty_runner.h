// Runs programs on a fresh pseudo-terminal so they print their live
// progress as in a terminal.
#pragma once

#include "internal/pkg/downloader/runner/runner.h"

namespace quillon::runner {

// The child gets the terminal's slave side as standard input, output, error
// and controlling terminal (it leads a new session), a window of 100 rows by
// 1000 columns, the engine's environment and working directory, default
// signal handling and an empty signal mask. A name without "/" is looked up
// in PATH.
//
// Each run uses the caller's thread, a reading thread and a waiting thread.
// When ctx ends, the child's whole process group is killed and Run returns
// ctx's error at once (after a line callback already under way returns);
// the waiting thread still reaps the child. When the child exits first, the
// rest of its process group is killed too, the output left in the terminal
// is read, and Run returns the exit result.
class PTYRunner final : public Runner {
 public:
  base::Status Run(const base::ContextPtr& ctx, const std::string& program, const std::vector<std::string>& args,
                   LineFunc on_line) override;
};

}  // namespace quillon::runner
