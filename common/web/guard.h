// The request guard of a local service, run before any handler: which
// names may address it (the Host rule, against DNS rebinding) and which
// browser pages may change anything (the cross-site rule, against pages of
// other sites posting to a loopback port).
//
// One piece for every door of the engine: the API router installs Guard as
// middleware; the MCP endpoint and the console call CheckCrossSite (and
// HostAllowed where they need it) directly, so all of them decide alike.
//
// Contract of the cross-site rule (CheckCrossSite):
//   - GET, HEAD and OPTIONS always pass (they change nothing; what a page
//     may read is the CORS step's business).
//   - An "Origin" listed in the allowed origins passes (a desktop shell
//     served from its own origin).
//   - Otherwise a "Sec-Fetch-Site" header decides: "same-origin" and "none"
//     pass, any other non-empty value is refused (kSecFetchSiteRefusal).
//   - Without it (older browsers, programs): no "Origin" passes (ordinary
//     programs), an "Origin" equal to "http://" or "https://" followed by
//     the request's Host passes, any other is refused (kOriginRefusal).
// A refusal is answered 403 with the reason text and a line feed.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/httpx/router.h"

namespace quillon::web {

inline constexpr std::string_view kSecFetchSiteRefusal = "cross-origin request detected from Sec-Fetch-Site header";
inline constexpr std::string_view kOriginRefusal =
    "cross-origin request detected, and/or browser is out of date: Sec-Fetch-Site is missing, and Origin does not "
    "match Host";
inline constexpr std::string_view kHostRefusal = "host not allowed";

// Names and addresses that always reach a loopback listener: "localhost"
// (any letter case, a trailing dot allowed), 127.0.0.0/8 and ::1. host is a
// bare name or address, brackets already removed.
bool IsLoopbackHost(std::string_view host);

struct HostRule {
  // The address the service was told to listen on; a wildcard ("",
  // "0.0.0.0", "::") names no host and adds nothing.
  std::string listen_host;
  // Further names (or addresses) that may address the service, compared
  // without letter case and without port.
  std::vector<std::string> allowed_hosts;
  // Any IP address literal (v4, or v6 in brackets) names the service: one
  // that serves its local network is reached by whatever address it has
  // there, and an address cannot be rebound the way a name can.
  bool allow_ip_literals = false;
};

// Whether a Host header value ("name", "name:port", "[::1]:port") names
// the service: a loopback name or address, the listen host, a listed
// name, or (when the rule says so) any IP address. An empty value (HTTP/1.0 programs) passes: browsers always send one.
bool HostAllowed(std::string_view host_header, const HostRule& rule);

// Whether origin is listed (compared without letter case, a trailing "/"
// of a listed entry ignored). "null" is never listed.
bool OriginListed(std::string_view origin, std::span<const std::string> allowed_origins);

// Whether origin is the service's own: "http://" or "https://" followed by
// the request's Host.
bool IsOwnOrigin(std::string_view origin, std::string_view host);

struct CrossSiteVerdict {
  bool allowed = true;
  // Set when refused: kSecFetchSiteRefusal or kOriginRefusal.
  std::string_view reason;
};

// The cross-site rule of the header comment.
CrossSiteVerdict CheckCrossSite(const httpx::Request& req, std::span<const std::string> allowed_origins);

struct GuardOptions {
  // Apply the Host rule (a service that authenticates every request, or
  // that listens beyond loopback by design, turns it off).
  bool check_host = true;
  HostRule host;
  // Apply the cross-site rule (a read-only service may turn it off).
  bool check_cross_site = true;
  std::vector<std::string> allowed_origins;
};

// Middleware: the Host rule, then the cross-site rule (each when on); refusals
// are 403 plain text and nothing after the guard runs.
httpx::Middleware Guard(GuardOptions options);

}  // namespace quillon::web
