// HTTP dates (RFC 9110 section 5.6.7): written as IMF-fixdate, read in all
// three forms a client may send.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace quillon::player::http {

// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string FormatHttpDate(std::time_t t);
// IMF-fixdate, the obsolete RFC 850 form or asctime; nothing when it is none of them.
std::optional<std::time_t> ParseHttpDate(std::string_view text);

}  // namespace quillon::player::http
