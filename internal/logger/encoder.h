// The two renderings of a log entry: a JSON line for the file and a
// tab-separated, coloured line for the console.
#pragma once

#include <source_location>
#include <span>
#include <string>
#include <string_view>

#include "internal/logger/clock.h"
#include "internal/logger/logger.h"

namespace quillon::logger {

struct Entry {
  Level level = Level::kInfo;
  TimePoint time;
  std::string caller;
  std::string_view msg;
  std::span<const Field> fields;
};

// "debug", "warn" and "error" exactly; anything else is info.
Level ParseLevel(std::string_view text);
std::string_view LevelName(Level level);  // "DEBUG" ... "FATAL"

// Local time as 2025-03-01T14:05:09.123+0800.
std::string FormatTime(TimePoint t);
// Local date as 2025-03-01.
std::string LocalDate(TimePoint t);
// The last directory, file name and line: "logger/logger_test.cpp:42".
std::string ShortCaller(const std::source_location& where);

// Both end with a line feed.
std::string EncodeJSON(const Entry& e);
std::string EncodeConsole(const Entry& e);

}  // namespace quillon::logger
