#include "internal/pkg/capture/proxy_helpers.h"

#include <charconv>

#include "common/base/strings.h"
#include "common/netx/header.h"
#include "common/netx/hostport.h"
#include "common/netx/url.h"

namespace quillon::capture {

bool isHopByHopHeader(std::string_view name) {
  static constexpr std::string_view kNames[] = {"te",
                                                "trailer",
                                                "upgrade",
                                                "connection",
                                                "keep-alive",
                                                "proxy-connection",
                                                "transfer-encoding",
                                                "proxy-authenticate",
                                                "proxy-authorization"};
  for (std::string_view n : kNames) {
    if (base::EqualFold(name, n)) return true;
  }
  return false;
}

bool isRangeHeader(std::string_view name) {
  return base::EqualFold(name, "range") || base::EqualFold(name, "if-range");
}

bool isReusableRequestHeader(std::string_view name) {
  std::string n = base::ToLower(base::TrimSpace(name));
  if (n.empty() || n.front() == ':') return false;
  if (isRangeHeader(n) || isHopByHopHeader(n)) return false;
  return n != "host" && n != "content-length" && n != "accept-encoding";
}

namespace {

// A header value as one safe line: CR, LF and other control characters
// (tab excepted) would split the line or reach a command line raw.
std::string CleanValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) continue;
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::string resolveProxyTargetURL(const httpx::Request& req) {
  if (!req.URL().scheme.empty()) return std::string(req.Target());
  if (!req.Host().empty() && !req.Target().empty()) {
    std::string uri = req.URL().RequestURI();
    if (req.Target().starts_with("/")) uri = std::string(req.Target());
    return "http://" + std::string(req.Host()) + uri;
  }
  return {};
}

base::Result<std::pair<std::string, std::string>> splitAuthority(std::string_view authority,
                                                                 std::string_view defaultPort) {
  auto hp = netx::SplitHostPort(authority);
  if (hp) return std::pair{std::string(base::Trim(hp->first, "[]")), hp->second};
  if (base::Is(hp.error(), netx::ErrMissingPort())) {
    return std::pair{std::string(base::Trim(authority, "[]")), std::string(defaultPort)};
  }
  return base::Fail(hp.error());
}

std::pair<std::string, int> splitRemoteAddr(std::string_view remoteAddr) {
  auto hp = netx::SplitHostPort(remoteAddr);
  if (!hp) return {std::string(remoteAddr), 0};
  int port = 0;
  const std::string& p = hp->second;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
  if (ec != std::errc() || end != p.data() + p.size()) port = 0;
  return {hp->first, port};
}

std::string MitmAuthority(std::string_view hostname, std::string_view port) {
  if (port == "443") return std::string(hostname);
  std::string host(hostname);
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::string(port);
}

std::string mitmRequestPath(const httpx::Request& req) {
  const netx::URL& u = req.URL();
  if (!u.scheme.empty()) return u.RequestURI();
  std::string_view target = req.Target();
  if (!target.empty()) return std::string(target);
  return "/";
}

std::string sourceName(std::string_view target) {
  auto u = netx::URL::Parse(target);
  if (!u || u->host.empty()) return std::string(target);
  return u->Hostname();
}

std::string requestDocumentURL(const httpx::Request& req, std::string_view fallback) {
  std::string_view referer = base::TrimSpace(req.Header().Get("Referer"));
  return std::string(referer.empty() ? fallback : referer);
}

std::string formatCaptureHeaders(const httpx::Request& req) {
  std::string out;
  for (const auto& [name, value] : req.Header()) {
    if (!isReusableRequestHeader(name)) continue;
    if (!out.empty()) out.push_back('\n');
    out.append(base::ToLower(base::TrimSpace(name))).append(":").append(CleanValue(value));
  }
  return out;
}

std::string SanitizeHeaderLines(std::string_view lines) {
  std::string out;
  for (const auto& raw : base::Split(lines, "\n")) {
    std::string line = CleanValue(raw);
    size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) continue;
    std::string_view name = base::TrimSpace(std::string_view(line).substr(0, colon));
    if (!netx::IsToken(name) || !isReusableRequestHeader(name)) continue;
    if (!out.empty()) out.push_back('\n');
    out.append(base::ToLower(name)).append(":").append(std::string_view(line).substr(colon + 1));
  }
  return out;
}

httpx::Headers cloneForwardHeaders(const httpx::Headers& in) {
  httpx::Headers out;
  for (const auto& [name, value] : in) {
    if (isHopByHopHeader(name)) continue;
    out.Add(name, value);
  }
  return out;
}

void copyResponseHeaders(httpx::Headers& dst, const httpx::Headers& src) {
  for (const auto& [name, value] : src) {
    if (isHopByHopHeader(name)) continue;
    dst.Add(name, value);
  }
}

void proxyCopy(httpx::Conn& dst, httpx::Conn& src) {
  char buf[16 * 1024];
  while (true) {
    auto n = src.Read(buf, sizeof(buf));
    if (!n || *n == 0) break;
    if (!dst.Write(std::string_view(buf, *n))) break;
  }
  dst.Shutdown();
  src.Shutdown();
}

}  // namespace quillon::capture
