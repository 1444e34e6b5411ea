// The player's log lines: standard error, each line starting with the local
// date and time ("2025/03/01 14:05:09 ").
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "common/base/format.h"

namespace quillon::player::http {

// "YYYY/MM/DD HH:MM:SS " of t in the local time zone.
std::string LogPrefix(std::time_t t);
// Writes one line (a newline is added when missing) in a single write.
void LogLine(std::string_view message);

template <class... A>
void Logf(std::string_view format, const A&... args) {
  LogLine(base::Sprintf(format, args...));
}

}  // namespace quillon::player::http
