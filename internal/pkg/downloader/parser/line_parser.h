// Classifies one console line of a downloader with the plugin's patterns.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/base/error.h"
#include "internal/pkg/downloader/schema/schema.h"

namespace quillon::parser {

// What one download has read from its console so far.
struct ParseState {
  bool Ready = false;   // the transfer has started; never cleared
  double Percent = 0;   // last percentage read; not clamped
  std::string Speed;    // last speed text read
  bool IsLive = false;  // never cleared
};

inline constexpr std::string_view kEventReady = "ready";

struct ParseResult {
  std::string_view Event;  // kEventReady or empty
  std::string Error;       // the line without control sequences when it is an error line
};

// The compiled patterns of one plugin: read-only, shared by all its
// downloads. An empty pattern is absent and never matches; patterns are
// searched anywhere in the line.
class LineParser {
 public:
  LineParser(LineParser&&) noexcept;
  LineParser& operator=(LineParser&&) noexcept;
  ~LineParser();

  // In this order: errorReg, isLiveReg, startReg (until ready), then the last
  // percent and speed matches; a first percent or speed implies "ready".
  ParseResult Parse(std::string_view line, ParseState& state) const;
  // The first non-empty (trimmed) capture group of the destination pattern's
  // first match, or empty.
  std::string ParseDestination(std::string_view line) const;
  bool HasDestination() const;

 private:
  friend base::Result<LineParser> NewLineParser(const schema::ConsoleReg& reg);
  struct Patterns;
  explicit LineParser(std::unique_ptr<Patterns> patterns);

  std::unique_ptr<Patterns> patterns_;
};

// Compiles the non-empty patterns in the order percent, speed, error, start,
// isLive, destination; the first that does not compile is the error.
base::Result<LineParser> NewLineParser(const schema::ConsoleReg& reg);

}  // namespace quillon::parser
