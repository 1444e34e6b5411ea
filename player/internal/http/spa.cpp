/*
 * Builds the handler that serves a single-page application from an embedded file tree. A request
 * is tested against the excluded prefixes, stripped of the URL prefix and cleaned to a name in the
 * tree; a name that cannot be served gets the index file instead. A result of false leaves the
 * request to the caller.
 */
#include "player/internal/http/spa.h"

#include "player/internal/video/paths.h"

namespace quillon::player::http {
namespace {

bool Excluded(std::string_view path, const std::vector<std::string>& prefixes) {
  for (const std::string& prefix : prefixes) {
    // The prefix "/api/" excludes "/api" too, which starts_with alone would miss.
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
    // Names in the tree have no leading slash, so "/js/app.js" is looked up as "js/app.js".
    std::string name = clean == "/" ? config.IndexFile : clean.substr(1);

    if (!config.Site) return false;
    if (config.Site->Serve(name, req, w)) return true;
    // Client-side routes get the application shell.
    return config.Site->Serve(config.IndexFile, req, w);
  };
}

}  // namespace quillon::player::http
