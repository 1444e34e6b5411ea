/*
 * Sends one hand-built HTTP request per connection and gives back the answer, whole or with its
 * body only counted. An exception on the way ends in the result as filled so far, with status 0 if
 * no answer was read, so callers test the status instead of catching.
 */
#include "player/internal/testsupport/http_client.h"

#include <unistd.h>

#include <exception>

#include "common/base/strings.h"
#include "common/httpx/test_support.h"

namespace quillon::player::testsupport {
namespace {

std::string Request(const std::string& method, const std::string& target, const std::vector<std::string>& lines) {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const std::string& h : lines) req += h + "\r\n";
  // SendCounting reads until the connection ends, so it relies on the server closing after one
  // answer.
  return req + "Connection: close\r\n\r\n";
}

}  // namespace

std::optional<std::string> Answer::Header(std::string_view name) const {
  auto it = headers.find(base::ToLower(name));
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

Answer Send(const std::string& addr, const std::string& method, const std::string& target,
            const std::vector<std::string>& header_lines) {
  Answer out;
  try {
    httpx::testing::RawClient client(addr);
    if (!client.Send(Request(method, target, header_lines))) return out;
    // An answer to HEAD has no body even when its Content-Length gives a size, so the client is
    // told.
    httpx::testing::RawResponse r = client.Read(std::chrono::seconds(60), method == "HEAD");
    out.status = r.status;
    out.headers = std::move(r.headers);
    out.body = std::move(r.body);
  } catch (const std::exception&) {
    // nothing listening yet
  }
  return out;
}

CountedAnswer SendCounting(const std::string& addr, const std::string& target) {
  CountedAnswer out;
  try {
    httpx::testing::RawClient client(addr);
    if (!client.Send(Request("GET", target, {}))) return out;
    std::string head;
    char buf[65536];
    bool in_body = false;
    for (ssize_t n; (n = ::read(client.fd(), buf, sizeof buf)) > 0;) {
      if (in_body) {
        out.body_bytes += n;
        continue;
      }
      head.append(buf, static_cast<size_t>(n));
      // The whole head is searched again after each read, as the blank line may be split between
      // two reads.
      if (size_t end = head.find("\r\n\r\n"); end != std::string::npos) {
        in_body = true;
        // In "HTTP/1.1 200" the status code starts at offset 9.
        out.status = std::atoi(head.substr(9, 3).c_str());
        // The read that completes the head may already hold body bytes: 300 bytes with the blank
        // line found at 196 leave 300 - 196 - 4 = 100.
        out.body_bytes = static_cast<long long>(head.size() - end - 4);
      }
    }
  } catch (const std::exception&) {
  }
  return out;
}

}  // namespace quillon::player::testsupport
