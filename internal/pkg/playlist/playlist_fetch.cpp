/*
 * Fetches a playlist over HTTP with the caller's headers and passes the body to ParseHLS. FetchHLS
 * checks the URL, fills the request through applyHeaders and streams the response into two
 * callbacks: one judges the status and declared length, the other collects the body. They share
 * body, own and head_seen with the code after the call, which picks the error message from them.
 */
#include <charconv>
#include <optional>

#include "common/base/strings.h"
#include "common/httpx/client.h"
#include "common/netx/url.h"
#include "internal/pkg/playlist/playlist.h"

namespace quillon::playlist {

namespace {

bool IsTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// Tab is allowed, and so are bytes from 0x80 up, so UTF-8 values pass.
bool HasControl(std::string_view s) {
  for (unsigned char c : s) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

void applyHeaders(httpx::ClientRequest& req, std::string_view header_block) {
  // Only CRLF pairs become line ends; a lone carriage return stays in its line, where HasControl
  // finds it.
  std::string block = base::ReplaceAll(header_block, "\r\n", "\n");
  for (const std::string& line : base::Split(block, "\n")) {
    // The first colon splits the line, so a value such as "h:8443" keeps its own.
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string_view name = base::TrimSpace(std::string_view(line).substr(0, colon));
    if (!IsToken(name)) continue;
    if (base::EqualFold(name, "connection") || base::EqualFold(name, "content-length") ||
        base::EqualFold(name, "accept-encoding") || base::EqualFold(name, "proxy-connection") ||
        base::EqualFold(name, "transfer-encoding")) {
      continue;
    }
    std::string_view value = base::TrimSpace(std::string_view(line).substr(colon + 1));
    // A lone carriage return or other control byte would split the header.
    if (HasControl(value)) continue;
    // Set replaces, so the last of several lines with one name wins.
    req.headers.Set(base::EqualFold(name, "host") ? std::string_view("Host") : name, value);
  }
}

base::Result<HLSResult> FetchHLS(const base::ContextPtr& ctx, const std::string& url, std::string_view header_block) {
  auto parsed = netx::URL::Parse(url);
  if (!parsed || parsed->host.empty() || (parsed->scheme != "http" && parsed->scheme != "https")) {
    return base::Fail("playlist URL must use http or https");
  }
  httpx::ClientRequest req;
  req.method = "GET";
  req.url = url;
  req.ctx = ctx;
  applyHeaders(req, header_block);
  // Comes after applyHeaders so that the block's own User-Agent is kept; an empty one gets the
  // default.
  if (req.headers.Get("User-Agent").empty()) req.headers.Set("User-Agent", "Quillon");

  static const httpx::Client client;
  std::string body;
  // Failures decided here are returned as they are; the client's own are
  // wrapped by the step they ended.
  std::optional<base::Error> own;
  bool head_seen = false;
  auto resp = client.Stream(
      req,
      [&](const httpx::ClientResponse& head) -> base::Status {
        head_seen = true;
        if (head.status < 200 || head.status > 299) {
          own = base::Error::New("fetch playlist: unexpected HTTP status " + std::to_string(head.status));
          return base::Fail(*own);
        }
        std::string_view length = head.headers.Get("Content-Length");
        uint64_t declared = 0;
        auto [p, ec] = std::from_chars(length.data(), length.data() + length.size(), declared);
        // A missing or malformed length is not refused here; the body callback still counts the
        // bytes.
        if (!length.empty() && ec == std::errc() && p == length.data() + length.size() &&
            declared > kMaxPlaylistBytes) {
          own = base::Error::New("playlist is too large");
          return base::Fail(*own);
        }
        return base::Ok();
      },
      [&](std::string_view piece) -> base::Status {
        // Checked before appending, so body never outgrows the limit: 2097152 bytes pass, one more
        // fails.
        if (body.size() + piece.size() > kMaxPlaylistBytes) {
          own = base::Error::New("playlist is too large");
          return base::Fail(*own);
        }
        body.append(piece);
        return base::Ok();
      });
  if (!resp) {
    if (own) return base::Fail(*own);
    // Once the head has arrived, the failure happened while reading the body.
    return base::Fail(base::Wrap(resp.error(), head_seen ? "read playlist" : "fetch playlist"));
  }
  // After redirects, relative URIs must resolve against the address that answered, not the one
  // asked for.
  return ParseHLS(resp->url.empty() ? url : resp->url, body);
}

}  // namespace quillon::playlist
