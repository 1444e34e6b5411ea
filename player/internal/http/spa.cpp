#include "player/internal/http/spa.h"

#include "player/internal/http/content_type.h"
#include "player/internal/video/paths.h"

namespace quillon::player::http {
namespace {

bool Excluded(std::string_view path, const std::vector<std::string>& prefixes) {
  for (const std::string& prefix : prefixes) {
    std::string_view bare = prefix;
    if (bare.ends_with('/')) bare.remove_suffix(1);
    if (path.starts_with(prefix) || path == bare) return true;
  }
  return false;
}

}  // namespace

SPAHandler NewSPAHandler(SPAConfig config) {
  if (config.IndexFile.empty()) config.IndexFile = "index.html";
  return [config = std::move(config)](httpx::Request& req, httpx::ResponseWriter& w) {
    std::string_view path = req.Path();
    if (Excluded(path, config.ExcludePrefixes)) return false;
    if (!config.PathPrefix.empty()) {
      if (!path.starts_with(config.PathPrefix)) return false;
      path.remove_prefix(config.PathPrefix.size());
    }
    std::string rooted = "/";
    rooted.append(path);
    std::string clean = video::CleanPath(rooted);
    std::string name = clean == "/" ? config.IndexFile : clean.substr(1);

    auto lookup = [&](const std::string& n) {
      std::string full = config.Root;
      full.append("/").append(n);
      return config.FS(full);
    };
    std::optional<std::string_view> data = lookup(name);
    if (!data) {
      name = config.IndexFile;  // client-side routes get the application shell
      data = lookup(name);
      if (!data) return false;
    }
    w.Header().Set("Content-Type", DetectContentType(name, *data));
    w.WriteHeader(200);
    (void)w.Write(*data);
    return true;
  };
}

}  // namespace quillon::player::http
