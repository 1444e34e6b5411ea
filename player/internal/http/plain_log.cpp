/*
 * Writes log lines to standard error, each built in full behind its local time prefix before
 * anything is written.
 */
#include "player/internal/http/plain_log.h"

#include <unistd.h>

namespace quillon::player::http {

std::string LogPrefix(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return std::string(buf, n);
}

void LogLine(std::string_view message) {
  std::string line = LogPrefix(std::time(nullptr));
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  // One write per line keeps lines from concurrent threads whole.
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
    // An error or an empty write drops the rest of the line; a short write goes on from off.
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

}  // namespace quillon::player::http
