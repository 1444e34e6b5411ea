// Running an external program bound to a cancellation context, with its
// console output delivered line by line.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/context.h"
#include "common/base/error.h"

namespace quillon::runner {

// Receives one output line (its bytes as printed, no line break). The view
// is valid only during the call.
using LineFunc = std::function<void(std::string_view line)>;

class Runner {
 public:
  virtual ~Runner() = default;

  // Runs program with args until it exits or ctx ends. The result is no
  // error for exit status 0, an error naming the exit status or the signal
  // otherwise, the start error when the program cannot start, and ctx's
  // error when ctx ends first. on_line may be empty: the output is then
  // read and discarded. No call of on_line starts after Run has returned.
  virtual base::Status Run(const base::ContextPtr& ctx, const std::string& program,
                           const std::vector<std::string>& args, LineFunc on_line) = 0;
};

}  // namespace quillon::runner
