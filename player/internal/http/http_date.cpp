/*
 * Turns a time into HTTP date text and back, in GMT both ways. Reading tries three layouts in turn
 * and accepts one only when it consumes the whole text.
 */
#include "player/internal/http/http_date.h"

#include <cstring>

namespace quillon::player::http {

std::string FormatHttpDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

std::optional<std::time_t> ParseHttpDate(std::string_view text) {
  static constexpr const char* kLayouts[] = {
      "%a, %d %b %Y %H:%M:%S GMT",  // IMF-fixdate
      "%A, %d-%b-%y %H:%M:%S GMT",  // RFC 850
      "%a %b %e %H:%M:%S %Y",       // asctime
  };
  std::string s(text);
  for (const char* layout : kLayouts) {
    std::tm tm{};
    const char* end = strptime(s.c_str(), layout, &tm);
    // timegm reads the fields as UTC; mktime would shift the result by the local offset.
    if (end != nullptr && *end == '\0') return timegm(&tm);
  }
  return std::nullopt;
}

}  // namespace quillon::player::http
