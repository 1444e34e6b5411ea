#include "player/internal/http/router.h"

#include <unistd.h>

#include "common/httpx/middleware.h"
#include "common/netx/hostport.h"
#include "common/web/cors.h"
#include "common/web/guard.h"
#include "player/internal/http/content_type.h"
#include "player/internal/http/plain_log.h"
#include "player/internal/http/request_id.h"
#include "player/internal/http/spa.h"
#include "player/internal/http/stream.h"
#include "player/internal/video/db_service.h"
#include "player/internal/video/folder_service.h"
#include "player/internal/video/handler.h"
#include "player/ui/ui_files.h"

namespace quillon::player::http {
namespace {

// Only the listed origins: any other page on the network must not read the
// list of videos, the videos or their thumbnails. No credentials.
web::CorsConfig PlayerCORS(const Config& cfg) {
  web::CorsConfig c;
  c.allow_all_origins = false;
  c.allowed_origins = cfg.AllowedOrigins;
  c.allow_methods = {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};
  c.allow_headers = {"Origin", "Content-Type", "Accept", "Authorization"};
  c.allow_credentials = false;
  c.max_age = std::chrono::hours(12);
  return c;
}

// The player serves the local network by design, so it is addressed by an
// IP address, its machine's names or a listed name; any other name is a
// rebound DNS name of some page's own site and is refused.
web::GuardOptions PlayerGuard(const Config& cfg) {
  web::GuardOptions g;
  g.check_cross_site = false;  // read-only routes
  g.check_host = true;
  g.host.allow_ip_literals = true;
  if (auto hp = netx::SplitHostPort(cfg.ServerAddr)) g.host.listen_host = hp->first;
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') {
    g.host.allowed_hosts.push_back(name);
    g.host.allowed_hosts.push_back(std::string(name) + ".local");
  }
  g.host.allowed_hosts.insert(g.host.allowed_hosts.end(), cfg.AllowedHosts.begin(), cfg.AllowedHosts.end());
  return g;
}

SPAConfig PlayerSPA() {
  // Built once: every router of the process shares the compressed copies.
  static const std::shared_ptr<const web::EmbeddedSite> site = [] {
    static const std::vector<web::SiteFile> files = [] {
      std::vector<web::SiteFile> out;
      for (const ui::File& f : ui::Files()) out.push_back({f.path, f.data});
      return out;
    }();
    web::SiteOptions options;
    options.content_type = [](std::string_view path, std::string_view data) { return DetectContentType(path, data); };
    return std::make_shared<const web::EmbeddedSite>(files, std::move(options));
  }();
  SPAConfig c;
  c.Site = site;
  c.ExcludePrefixes = {"/api/", "/healthy", "/docs", "/stream/", "/thumb/"};
  return c;
}

// The service for the options, or nothing (with or without a failure logged).
std::shared_ptr<const video::Service> ChooseService(const Config& cfg) {
  base::Result<std::unique_ptr<video::Service>> svc = base::Fail("");
  if (!cfg.DBPath.empty() && !cfg.VideoRootPath.empty()) {
    svc = video::NewDBService(cfg.DBPath, cfg.VideoRootPath, cfg.ServerAddr);
    if (!svc) {
      Logf("[video] failed to initialize DB video service: %v, falling back to filesystem", svc.error());
      svc = video::NewService(cfg.VideoRootPath, cfg.ServerAddr);
    }
  } else if (!cfg.VideoRootPath.empty()) {
    svc = video::NewService(cfg.VideoRootPath, cfg.ServerAddr);
  } else {
    return nullptr;
  }
  if (!svc) {
    Logf("[video] failed to initialize video service: %v", svc.error());
    return nullptr;
  }
  return std::shared_ptr<const video::Service>(std::move(*svc));
}

}  // namespace

std::shared_ptr<httpx::Router> NewWithConfig(const Config& cfg) {
  auto router = std::make_shared<httpx::Router>();
  router->Use(httpx::Recovery());
  router->Use(httpx::AccessLog());
  router->Use(RequestID());
  router->Use(web::Guard(PlayerGuard(cfg)));
  router->Use(web::Cors(PlayerCORS(cfg)));

  router->GET("/healthy", [](httpx::Request&, httpx::ResponseWriter& w) { httpx::WriteText(w, 200, "ok"); });

  std::shared_ptr<const video::Service> service = ChooseService(cfg);
  if (service) {
    std::shared_ptr<video::Thumbnailer> thumbs;
    if (!cfg.ThumbnailDir.empty()) {
      thumbs = std::make_shared<video::Thumbnailer>(video::Thumbnailer::Options{.cache_dir = cfg.ThumbnailDir});
      router->GET("/thumb/*filepath", ServeThumbnail(cfg.VideoRootPath, thumbs));
    }
    auto handler = std::make_shared<video::Handler>(service, thumbs);
    router->GET("/api/v1/getVideosList",
                [handler](httpx::Request& req, httpx::ResponseWriter& w) { handler->GetVideos(req, w); });
    router->GET("/api/v1/getVideoDetails",
                [handler](httpx::Request& req, httpx::ResponseWriter& w) { handler->GetVideoDetails(req, w); });
    router->GET("/stream/*filepath", ServeVideo(cfg.VideoRootPath));
  } else {
    router->GET("/api/v1/getVideosList",
                [](httpx::Request&, httpx::ResponseWriter& w) { httpx::WriteJSON(w, 200, base::Json::array()); });
  }

  SPAHandler spa = NewSPAHandler(PlayerSPA());
  router->NoRoute([spa](httpx::Request& req, httpx::ResponseWriter& w) {
    if (!spa(req, w)) httpx::WriteJSON(w, 404, base::Json{{"error", "not found"}});
  });
  return router;
}

}  // namespace quillon::player::http
