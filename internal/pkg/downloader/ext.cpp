/*
 * Picks a file extension for a download from what the server says and from the URL itself. A HEAD
 * request comes first: a direct extension in the Content-Disposition file name wins, then the
 * Content-Type, then whatever other extension that file name had. The caller weighs that answer
 * against the extension in the URL path and falls back to mp4 when neither source gives one.
 */
#include "common/base/strings.h"
#include "common/httpx/client.h"
#include "common/netx/mediatype.h"
#include "common/netx/mime.h"
#include "common/netx/url.h"
#include "internal/pkg/downloader/downloader.h"

namespace quillon::downloader {
namespace {

// The lower-case extension after the last dot of a path, not crossing "/".
std::string PathExt(std::string_view path) {
  // For "/v1.2/clip" the last dot lies before a slash, so the result is empty; "/v/clip.MP4" gives
  // "mp4".
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || path.find('/', dot) != std::string_view::npos) return "";
  return base::ToLower(path.substr(dot + 1));
}

// The URL path's extension when it is a direct-download one.
std::string URLPathExt(const std::string& url) {
  auto parsed = netx::URL::Parse(url);
  if (!parsed) return "";
  std::string ext = PathExt(parsed->path);
  return IsDirectExt(ext) ? ext : "";
}

// The match is exact, so type has to arrive in lower case to hit the table; other types go to the
// general lookup.
std::string ExtByMediaType(const std::string& type) {
  static const std::pair<std::string_view, std::string_view> kKnown[] = {
      {"video/mp4", "mp4"},
      {"video/mp2t", "ts"},
      {"video/x-flv", "flv"},
      {"video/x-matroska", "mkv"},
      {"application/x-mpegurl", "m3u8"},
      {"application/vnd.apple.mpegurl", "m3u8"},
  };
  for (const auto& [t, e] : kKnown) {
    if (type == t) return std::string(e);
  }
  return netx::ExtensionByType(type);
}

}  // namespace

std::string DownloaderSvc::getExtFromNetwork(const std::string& url, const std::vector<std::string>& headers) const {
  httpx::ClientRequest req;
  req.method = "HEAD";
  req.url = url;
  for (const std::string& line : headers) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    // Splits at the first colon only, so "X-Time: 12:30" keeps "12:30" as its value.
    req.headers.Set(base::TrimSpace(std::string_view(line).substr(0, colon)),
                    base::TrimSpace(std::string_view(line).substr(colon + 1)));
  }
  if (!req.headers.Has("User-Agent")) req.headers.Set("User-Agent", "Mozilla/5.0");
  auto resp = head_client_->Do(req, 0);
  if (!resp) return "";

  std::string remembered;
  if (std::string_view cd = resp->headers.Get("Content-Disposition"); !cd.empty()) {
    if (auto mt = netx::ParseMediaType(cd)) {
      if (auto it = mt->params.find("filename"); it != mt->params.end() && !it->second.empty()) {
        std::string ext = PathExt(it->second);
        if (IsDirectExt(ext)) return ext;
        remembered = ext;
      }
    }
  }
  if (std::string_view ct = resp->headers.Get("Content-Type"); !ct.empty()) {
    if (auto mt = netx::ParseMediaType(ct)) {
      if (std::string ext = ExtByMediaType(mt->type); !ext.empty()) return ext;
    }
  }
  return remembered;
}

std::string DownloaderSvc::guessExtFromURL(const model::DownloadParams& task) const {
  std::string net = getExtFromNetwork(task.URL, task.Headers);
  std::string from_path = URLPathExt(task.URL);
  if (!net.empty()) {
    if (IsDirectExt(net)) return net;
    // A network answer that is not direct yields to a direct extension in the URL path, and is
    // returned only when the path has none.
    if (!from_path.empty()) return from_path;
    return net;
  }
  return from_path.empty() ? "mp4" : from_path;
}

}  // namespace quillon::downloader
