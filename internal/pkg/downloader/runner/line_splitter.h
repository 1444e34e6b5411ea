// Splits a stream of console output into lines.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/pkg/downloader/runner/runner.h"

namespace quillon::runner {

// A line ends at every line feed or carriage return; a carriage return
// directly followed by a line feed in the same chunk is one break; empty
// lines are never delivered. After each chunk the unterminated tail so far
// is delivered provisionally (again, completed, once its break arrives),
// unless it has grown beyond kMaxPending bytes: then it is dropped.
class LineSplitter {
 public:
  static constexpr size_t kMaxPending = 1 << 20;

  explicit LineSplitter(LineFunc deliver) : deliver_(std::move(deliver)) {}

  void Feed(std::string_view chunk);
  // The end of the stream: delivers the unterminated tail once more.
  void Finish();

 private:
  void Deliver(std::string_view line) {
    if (!line.empty()) deliver_(line);
  }

  LineFunc deliver_;
  std::string pending_;
};

}  // namespace quillon::runner
