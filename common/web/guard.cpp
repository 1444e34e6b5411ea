/*
 * Decides from a request's headers whether it may go on, and answers 403 when it may not. Guard
 * ties the steps together: HostPart takes port and brackets off the Host value, HostAllowed
 * compares the rest with loopback, the listen host and the configured names, and then
 * CheckCrossSite judges Origin and Sec-Fetch-Site. The parsing helpers return views into the
 * caller's text, which must outlive them. The one lasting state is the options object, which the
 * closure made by Guard only reads.
 */
#include "common/web/guard.h"

#include <arpa/inet.h>

#include <optional>

#include "common/base/strings.h"
#include "common/httpx/response.h"

namespace quillon::web {
namespace {

// Empty text is not a number, so a Host of "localhost:" with nothing after the colon is malformed.
bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The host part of a Host header value; none when the value is malformed
// (two colons outside brackets, a port that is not a number ...).
std::optional<std::string_view> HostPart(std::string_view value) {
  if (value.starts_with('[')) {
    size_t close = value.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = value.substr(close + 1);
    // For "[::1]:59673" close is 4 and rest is ":59673", which passes and gives "::1"; "[::1]x"
    // fails here.
    if (!rest.empty() && !(rest.front() == ':' && AllDigits(rest.substr(1)))) return std::nullopt;
    return value.substr(1, close - 1);
  }
  size_t colon = value.find(':');
  if (colon == std::string_view::npos) return value;
  if (value.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
  if (!AllDigits(value.substr(colon + 1))) return std::nullopt;
  return value.substr(0, colon);
}

std::string_view StripDot(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  return name;
}

bool IsWildcard(std::string_view host) { return host.empty() || host == "0.0.0.0" || host == "::" || host == "[::]"; }

// A configured entry may be written "[::1]" or "name:port"; only the host
// part counts.
std::string_view EntryHost(std::string_view entry) {
  entry = base::TrimSpace(entry);
  // A bare IPv6 entry such as "fd00::7" has several colons, so HostPart gives none and the whole
  // text stands as the address.
  if (auto h = HostPart(entry)) return *h;
  return entry;
}

bool SameHost(std::string_view a, std::string_view b) {
  a = StripDot(a);
  b = StripDot(b);
  if (a.empty() || b.empty()) return false;
  if (base::EqualFold(a, b)) return true;
  // Two spellings of one IPv6 address ("::1" and "0:0::1").
  std::string sa(a), sb(b);
  in6_addr x{}, y{};
  return inet_pton(AF_INET6, sa.c_str(), &x) == 1 && inet_pton(AF_INET6, sb.c_str(), &y) == 1 &&
         std::equal(std::begin(x.s6_addr), std::end(x.s6_addr), std::begin(y.s6_addr));
}

void Refuse(httpx::ResponseWriter& w, std::string_view reason) { httpx::WriteText(w, 403, std::string(reason) + "\n"); }

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  std::string_view name = StripDot(host);
  if (base::EqualFold(name, "localhost")) return true;
  std::string text(host);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

namespace {

bool IsIPLiteral(std::string_view host) {
  std::string h(host);
  unsigned char buf[sizeof(struct in6_addr)];
  return ::inet_pton(AF_INET, h.c_str(), buf) == 1 || ::inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

}  // namespace

bool HostAllowed(std::string_view host_header, const HostRule& rule) {
  host_header = base::TrimSpace(host_header);
  if (host_header.empty()) return true;
  auto host = HostPart(host_header);
  // A value such as ":80" or "[]" parses but names nothing, so it is refused, unlike a wholly
  // empty header.
  if (!host || host->empty()) return false;
  if (IsLoopbackHost(*host)) return true;
  if (rule.allow_ip_literals && IsIPLiteral(*host)) return true;
  std::string_view listen = EntryHost(rule.listen_host);
  if (!IsWildcard(listen) && SameHost(*host, listen)) return true;
  for (const std::string& entry : rule.allowed_hosts) {
    if (SameHost(*host, EntryHost(entry))) return true;
  }
  return false;
}

bool OriginListed(std::string_view origin, std::span<const std::string> allowed_origins) {
  origin = base::TrimSpace(origin);
  if (origin.empty() || origin == "null") return false;
  for (const std::string& entry : allowed_origins) {
    std::string_view e = base::TrimSpace(entry);
    if (e.ends_with('/')) e.remove_suffix(1);
    if (!e.empty() && base::EqualFold(origin, e)) return true;
  }
  return false;
}

bool IsOwnOrigin(std::string_view origin, std::string_view host) {
  if (host.empty()) return false;
  for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
    // The remainder must equal Host in full, port included, so another port on the same address is
    // a foreign origin.
    if (base::HasPrefixFold(origin, scheme) && base::EqualFold(origin.substr(scheme.size()), host)) return true;
  }
  return false;
}

CrossSiteVerdict CheckCrossSite(const httpx::Request& req, std::span<const std::string> allowed_origins) {
  std::string_view method = req.Method();
  if (method == "GET" || method == "HEAD" || method == "OPTIONS") return {};
  std::string_view origin = base::TrimSpace(req.Header().Get("Origin"));
  // The list comes before Sec-Fetch-Site because a browser may mark a listed page's request as
  // cross-site, which the next step refuses.
  if (OriginListed(origin, allowed_origins)) return {};
  if (req.Header().Has("Sec-Fetch-Site")) {
    std::string_view site = base::TrimSpace(req.Header().Get("Sec-Fetch-Site"));
    if (base::EqualFold(site, "same-origin") || base::EqualFold(site, "none")) return {};
    // An empty value decides nothing and falls through to the Origin check.
    if (!site.empty()) return {false, kSecFetchSiteRefusal};
  }
  // This tests presence, not content: an Origin header sent empty goes on to IsOwnOrigin, fails
  // there and is refused.
  if (!req.Header().Has("Origin")) return {};
  if (IsOwnOrigin(origin, req.Host())) return {};
  return {false, kOriginRefusal};
}

httpx::Middleware Guard(GuardOptions options) {
  // Copies of the closure share this one immutable object, and the captured pointer keeps it alive
  // as long as any copy exists.
  auto opts = std::make_shared<const GuardOptions>(std::move(options));
  return [opts](httpx::Request& req, httpx::ResponseWriter& w, httpx::Next& next) {
    if (opts->check_host && !HostAllowed(req.Host(), opts->host)) return Refuse(w, kHostRefusal);
    if (opts->check_cross_site) {
      if (auto verdict = CheckCrossSite(req, opts->allowed_origins); !verdict.allowed) {
        return Refuse(w, verdict.reason);
      }
    }
    next();
  };
}

}  // namespace quillon::web
