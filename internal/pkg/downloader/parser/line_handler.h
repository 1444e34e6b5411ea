// Turns the console lines of one download into its callbacks: every cleaned
// line a message, reported paths a destination, the start "ready" and
// throttled progress.
#pragma once

#include <string>
#include <string_view>

#include "internal/model/download.h"
#include "internal/pkg/downloader/parser/line_parser.h"
#include "internal/pkg/downloader/parser/progress_tracker.h"

namespace quillon::parser {

// One per download; called on the runner's reading thread only, so it needs
// no lock. The parser and the tracker must outlive it.
class LineHandler {
 public:
  LineHandler(model::TaskID id, const LineParser& parser, model::Callbacks callbacks, ProgressTracker& tracker);

  void HandleLine(std::string_view line);

  // The last error line of the output, backspaces removed and trimmed.
  const std::string& LastOutputError() const { return last_error_; }
  const ParseState& State() const { return state_; }

 private:
  const model::TaskID id_;
  const LineParser& parser_;
  const model::Callbacks callbacks_;
  ProgressTracker& tracker_;
  ParseState state_;
  std::string last_error_;
};

}  // namespace quillon::parser
