// Requests for the player's tests, written byte for byte (unnormalised
// paths, odd headers) over the frame's raw test client.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillon::player::testsupport {

struct Answer {
  int status = 0;                              // 0: no answer (nothing listening, or a broken one)
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;

  // The value of a header (name without letter case), or nothing.
  std::optional<std::string> Header(std::string_view name) const;
};

// Sends "<method> <target> HTTP/1.1" with Host, the extra header lines and
// "Connection: close" to addr ("127.0.0.1:port") and reads the answer.
Answer Send(const std::string& addr, const std::string& method, const std::string& target,
            const std::vector<std::string>& header_lines = {});

// A GET whose body is counted instead of kept (large files).
struct CountedAnswer {
  int status = 0;
  long long body_bytes = 0;
};
CountedAnswer SendCounting(const std::string& addr, const std::string& target);

}  // namespace quillon::player::testsupport
