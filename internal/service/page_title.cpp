#include "internal/service/page_title.h"

#include <chrono>

#include <re2/re2.h>

#include "common/base/strings.h"
#include "common/httpx/client.h"
#include "common/netx/url.h"

namespace quillon::service {
namespace {

constexpr std::string_view kBrowserUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 "
    "Safari/537.36";
constexpr std::string_view kPlainUserAgent = "quillon/1.0";

// The host a redirect goes from or to, for comparing them; empty when the
// URL does not parse (then no two hosts are taken as the same).
std::string HostOf(std::string_view url) {
  auto parsed = netx::URL::Parse(url);
  return parsed ? parsed->Hostname() : std::string();
}

}  // namespace

std::string ExtractTitle(std::string_view body) {
  static const RE2 og(R"re((?i)<meta\s+property=["']og:title["']\s+content=["']([^"']*)["'])re");
  static const RE2 meta(R"re((?i)<meta\s+name=["']title["']\s+content=["']([^"']*)["'])re");
  static const RE2 title(R"re((?i)<title[^>]*>([^<]+)</title>)re");
  std::string_view text = base::TrimSpace(body);
  if (text.empty()) return "";
  for (const RE2* re : {&og, &meta, &title}) {
    std::string capture;
    if (RE2::PartialMatch(text, *re, &capture)) return std::string(base::TrimSpace(capture));
  }
  return "";
}

base::Result<std::string> GetPageTitle(const std::string& url, const base::ContextPtr& ctx) {
  httpx::ClientOptions options;
  options.timeout = std::chrono::seconds(10);
  options.max_redirects = 5;
  options.redirect_policy = [](httpx::RedirectStep& step) {
    std::string from = HostOf(step.from);
    if (from.empty() || !base::EqualFold(from, HostOf(step.to))) {
      step.headers = httpx::Headers{};
      step.headers.Set("User-Agent", kPlainUserAgent);
    }
    return base::Ok();
  };
  httpx::Client client(options);
  httpx::ClientRequest req;
  req.url = url;
  req.ctx = ctx;
  req.headers.Set("User-Agent", kBrowserUserAgent);
  // The title sits in the head of a page; a media file or a live stream
  // behind the URL must not be read whole into memory.
  constexpr uint64_t kMaxPageBytes = 2 << 20;
  auto resp = client.Do(req, kMaxPageBytes);
  if (!resp) return base::Fail(resp.error());
  return ExtractTitle(resp->body);
}

}  // namespace quillon::service
