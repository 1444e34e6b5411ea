#include "internal/service/page_title.h"

#include <chrono>

#include <re2/re2.h>

#include "common/base/strings.h"
#include "common/httpx/client.h"
#include "common/netx/mediatype.h"
#include "common/netx/url.h"
#include "internal/model/download_name.h"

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

httpx::ClientOptions TitleClientOptions() {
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
  return options;
}

// The title sits in the head of a page; a media file or a live stream
// behind the URL must not be read whole into memory.
constexpr uint64_t kMaxPageBytes = 2 << 20;

// Ends a streamed answer once what the name needs has been read.
const base::Error& ErrEnoughRead() {
  static const base::Error err = base::Error::Sentinel("enough of the answer read");
  return err;
}

bool IsHTML(std::string_view content_type) {
  // An answer without a type may still be a page; its body decides.
  if (base::TrimSpace(content_type).empty()) return true;
  auto mt = netx::ParseMediaType(content_type);
  return mt && (mt->type == "text/html" || mt->type == "application/xhtml+xml");
}

}  // namespace

std::string NameFromFileName(std::string_view file_name) {
  std::string name = model::SanitizeDownloadName(file_name);
  if (size_t dot = name.rfind('.'); dot != std::string::npos && dot > 0) name.resize(dot);
  return model::SanitizeDownloadName(name);
}

std::string NameFromURL(std::string_view url) {
  auto parsed = netx::URL::Parse(url);
  if (!parsed) return "";
  std::string_view path = parsed->path;
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return NameFromFileName(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string NameFromDisposition(std::string_view header) {
  auto mt = netx::ParseMediaType(header);
  if (!mt) return "";
  auto it = mt->params.find("filename");
  if (it == mt->params.end()) return "";
  // Only the last element of a file name that carries folders.
  std::string_view file = it->second;
  if (size_t sep = file.find_last_of("/\\"); sep != std::string_view::npos) file = file.substr(sep + 1);
  return NameFromFileName(file);
}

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
  httpx::Client client(TitleClientOptions());
  httpx::ClientRequest req;
  req.url = url;
  req.ctx = ctx;
  req.headers.Set("User-Agent", kBrowserUserAgent);
  auto resp = client.Do(req, kMaxPageBytes);
  if (!resp) return base::Fail(resp.error());
  return ExtractTitle(resp->body);
}

base::Result<std::string> GuessTaskName(const std::string& url, const base::ContextPtr& ctx) {
  httpx::Client client(TitleClientOptions());
  httpx::ClientRequest req;
  req.url = url;
  req.ctx = ctx;
  req.headers.Set("User-Agent", kBrowserUserAgent);
  bool page = false;
  std::string from_disposition;
  std::string body;
  auto resp = client.Stream(
      req,
      [&](const httpx::ClientResponse& head) -> base::Status {
        page = head.status >= 200 && head.status < 300 && IsHTML(head.headers.Get("Content-Type"));
        if (page) return base::Ok();
        from_disposition = NameFromDisposition(head.headers.Get("Content-Disposition"));
        return base::Fail(ErrEnoughRead());
      },
      [&](std::string_view piece) -> base::Status {
        body.append(piece.substr(0, kMaxPageBytes - body.size()));
        if (body.size() >= kMaxPageBytes) return base::Fail(ErrEnoughRead());
        return base::Ok();
      });
  if (!resp && !base::Is(resp.error(), ErrEnoughRead())) return base::Fail(resp.error());
  if (!page) return from_disposition;
  return model::SanitizeDownloadName(ExtractTitle(body));
}

}  // namespace quillon::service
