// The proxy's plain helpers: target and authority parsing, the headers
// sent upstream, back to the client and kept with a source, and the copy
// loop of a tunnel.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "common/base/error.h"
#include "common/httpx/conn.h"
#include "common/httpx/headers.h"
#include "common/httpx/request.h"

namespace quillon::capture {

inline constexpr std::string_view kConnectEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";
inline constexpr std::string_view kConnectBadGateway = "HTTP/1.1 502 Bad Gateway\r\n\r\n";

// The absolute target of a plain proxy request, empty when there is none.
std::string resolveProxyTargetURL(const httpx::Request& req);
// Host (brackets trimmed) and port text of a CONNECT authority; a missing
// port is defaultPort.
base::Result<std::pair<std::string, std::string>> splitAuthority(std::string_view authority,
                                                                 std::string_view defaultPort);
// Host and numeric port (0 when not a number); the whole text and 0 when it
// does not split.
std::pair<std::string, int> splitRemoteAddr(std::string_view remoteAddr);
// The authority of an intercepted request's target: the host alone for
// 443, else host:port (IPv6 hosts bracketed).
std::string MitmAuthority(std::string_view hostname, std::string_view port);
std::string mitmRequestPath(const httpx::Request& req);
std::string sourceName(std::string_view target);
std::string requestDocumentURL(const httpx::Request& req, std::string_view fallback);
std::string formatCaptureHeaders(const httpx::Request& req);
httpx::Headers cloneForwardHeaders(const httpx::Headers& in);
void copyResponseHeaders(httpx::Headers& dst, const httpx::Headers& src);
bool isReusableRequestHeader(std::string_view name);
bool isHopByHopHeader(std::string_view name);
bool isRangeHeader(std::string_view name);
// Headers of a stored source reduced to reusable names, one line per
// value, control characters dropped (posted sources pass through it too).
std::string SanitizeHeaderLines(std::string_view lines);
// Copies src to dst until end of stream or error, then shuts both down.
void proxyCopy(httpx::Conn& dst, httpx::Conn& src);

}  // namespace quillon::capture
