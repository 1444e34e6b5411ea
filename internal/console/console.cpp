/*
 * Answers HTTP requests from a file tree compiled into the program. Files() adapts the embedded
 * entries, Site() builds one site object from them, and Register binds routes whose handlers look
 * a path up in that site and fall back to NotFound. Both the list and the site are function-local
 * statics shared by the handlers.
 */
#include "internal/console/console.h"

#include <memory>
#include <string>
#include <vector>

#include "internal/console/console_files.h"

namespace quillon::console {
namespace {

const web::EmbeddedSite& Site() {
  // Initialised once even if several threads arrive together. Files() finishes its own static
  // first, so that list is also destroyed after the site.
  static const web::EmbeddedSite site(Files(),
                                      web::SiteOptions{
                                          .headers =
                                              {
                                                  {"Content-Security-Policy", std::string(kContentSecurityPolicy)},
                                                  {"X-Content-Type-Options", "nosniff"},
                                                  {"Referrer-Policy", "no-referrer"},
                                                  {"X-Frame-Options", "DENY"},
                                              },
                                          .immutable_prefix = "assets/",
                                          .content_type = {},
                                      });
  return site;
}

void NotFound(httpx::ResponseWriter& w) {
  // A miss gets the same security headers as a hit; they go in before the text is written.
  Site().WriteHeaders(w);
  httpx::WriteText(w, 404, "404 page not found");
}

httpx::Handler ServeFixed(std::string path) {
  // The closure owns its path, so the handler stays valid after Register returns and can be copied
  // for both GET and HEAD.
  return [path = std::move(path)](httpx::Request& req, httpx::ResponseWriter& w) {
    if (!Site().Serve(path, req, w)) NotFound(w);
  };
}

}  // namespace

std::span<const web::SiteFile> Files() {
  static const std::vector<web::SiteFile> files = [] {
    std::vector<web::SiteFile> out;
    for (const ui::File& f : ui::Files()) out.push_back({f.path, f.data});
    return out;
  }();
  return files;
}

void Register(httpx::RouterGroup& root) {
  (void)Site();  // compress once at start-up, not on the first visitor's request
  auto shell = ServeFixed("index.html");
  for (const char* path : {"/", "/index.html"}) {
    root.GET(path, shell);
    root.HEAD(path, shell);
  }
  for (const char* name : {"favicon.svg", "manifest.webmanifest"}) {
    auto h = ServeFixed(name);
    root.GET(std::string("/") + name, h);
    root.HEAD(std::string("/") + name, h);
  }
  httpx::Handler asset = [](httpx::Request& req, httpx::ResponseWriter& w) {
    // Only names in the compiled-in tree match, so nothing here can reach
    // the file system.
    std::string_view file = req.Param("file");
    // Accepts the wildcard value with or without its leading slash: "/a.js" and "a.js" both look
    // up "assets/a.js".
    if (file.starts_with('/')) file.remove_prefix(1);
    std::string path = "assets/";
    path.append(file);
    if (!Site().Serve(path, req, w)) NotFound(w);
  };
  root.GET("/assets/*file", asset);
  root.HEAD("/assets/*file", asset);
}

}  // namespace quillon::console
