// Names of the log files: the day file base-YYYY-MM-DD.ext and its
// size-rotated backups base-YYYY-MM-DD-<UTC time>.ext[.gz].
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/logger/clock.h"

namespace quillon::logger {

// LogFileName split at its last dot: "quillon-core.log" → "quillon-core",
// ".log"; a name without a dot has no extension.
struct NameParts {
  std::string base;
  std::string ext;
};
NameParts SplitFileName(std::string_view name);

// UTC as YYYY-MM-DDTHH-MM-SS.mmm.
std::string FormatBackupTime(TimePoint t);
std::optional<TimePoint> ParseBackupTime(std::string_view text);
// YYYY-MM-DD as midnight UTC of that date; nothing else parses.
std::optional<TimePoint> ParseDate(std::string_view text);

inline constexpr std::string_view kCompressSuffix = ".gz";

}  // namespace quillon::logger
