// A raw HTTP/1.1 client for tests: sends a request exactly as written and
// reads the whole answer, so tests control every byte (unnormalised paths,
// odd headers) and see every byte back.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillon::player::testsupport {

struct RawResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of a header (name without letter case), or nothing.
  std::optional<std::string> Header(std::string_view name) const;
};

// Sends "<method> <target> HTTP/1.1" with Host, the extra header lines and
// "Connection: close" to 127.0.0.1:port and reads until the server closes.
// A failed exchange gives status 0.
RawResponse Send(int port, const std::string& method, const std::string& target,
                 const std::vector<std::string>& header_lines = {});

// Like Send, but counts the body bytes instead of keeping them (large files).
struct CountedResponse {
  int status = 0;
  long long body_bytes = 0;
};
CountedResponse SendCounting(int port, const std::string& target);

}  // namespace quillon::player::testsupport
