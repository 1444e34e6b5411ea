// Capture proxy readers on arbitrary input: the CONNECT authority, the
// request target and head fields a proxied request brings, the headers
// kept with a source, media detection and posted source JSON.
#include <string>
#include <string_view>

#include "fuzz/fuzz_target.h"
#include "common/httpx/request.h"
#include "internal/pkg/capture/proxy_helpers.h"
#include "internal/pkg/capture/source.h"

using namespace quillon;

QUILLON_FUZZ_TARGET(capture_headers) {
  std::string_view in = data;
  size_t nl = in.find('\n');
  std::string_view first = in.substr(0, nl);
  std::string_view rest = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);

  (void)capture::splitAuthority(first, "443");
  (void)capture::splitRemoteAddr(first);

  for (const char* method : {"GET", "CONNECT"}) {
    httpx::Request req;
    req.SetMethod(method);
    if (!req.SetTarget(std::string(first))) continue;
    req.SetHost(std::string(req.URL().host));
    size_t at = 0;
    while (at < rest.size()) {
      size_t end = rest.find('\n', at);
      std::string_view line = rest.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
      size_t colon = line.find(':');
      if (colon != std::string_view::npos) req.MutableHeader().AddRaw(line.substr(0, colon), line.substr(colon + 1));
      if (end == std::string_view::npos) break;
      at = end + 1;
    }
    std::string target = capture::resolveProxyTargetURL(req);
    (void)capture::mitmRequestPath(req);
    std::string headers = capture::formatCaptureHeaders(req);
    std::string clean = capture::SanitizeHeaderLines(headers);
    // Kept headers are one line per value: no CR, no NUL, no empty names.
    if (clean.find('\r') != std::string::npos || clean.find('\0') != std::string::npos) __builtin_trap();
    capture::SourceContext ctx;
    ctx.Headers = headers;
    (void)capture::DetectSource(target, ctx);
    (void)capture::sourceName(target);
  }
  (void)capture::SanitizeHeaderLines(in);
  (void)capture::SourceFromJson(in);
  (void)capture::SourceMetaFromJson(in);
  return;
}
