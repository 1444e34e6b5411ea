// Internal: the current time as text, formatted at most once per second
// per thread (every request needs one for its Date header and log line).
#pragma once

#include <ctime>
#include <string_view>

namespace quillon::httpx::detail {

class SecondStamp {
 public:
  SecondStamp(const char* format, bool utc) : format_(format), utc_(utc) {}
  std::string_view Now() {
    std::time_t now = std::time(nullptr);
    if (now != at_) {
      std::tm tm{};
      if (utc_) {
        ::gmtime_r(&now, &tm);
      } else {
        ::localtime_r(&now, &tm);
      }
      len_ = std::strftime(text_, sizeof(text_), format_, &tm);
      at_ = now;
    }
    return {text_, len_};
  }

 private:
  const char* format_;
  bool utc_;
  std::time_t at_ = -1;
  char text_[64] = {};
  size_t len_ = 0;
};

// "Mon, 02 Jan 2006 15:04:05 GMT", the form of HTTP dates.
inline constexpr const char* kHTTPTimeFormat = "%a, %d %b %Y %H:%M:%S GMT";

}  // namespace quillon::httpx::detail
