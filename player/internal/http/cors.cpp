/*
 * Builds a middleware that decides what pages from other origins may do. CORS joins the configured
 * lists into header values once, and the returned function only compares and copies them for each
 * request. Requests without an Origin or from the player's own go straight on, origins that are
 * not allowed end with 403, and allowed ones get their headers before the next handler runs.
 */
#include "player/internal/http/cors.h"

#include <algorithm>

#include "common/base/strings.h"
#include "common/netx/header.h"

namespace quillon::player::http {
namespace {

// Header names trimmed, without duplicates (compared without case), in
// canonical form, joined by commas.
std::string HeaderList(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& raw : names) {
    // Canonical form comes before the duplicate test, and the first occurrence keeps its place: "
    // x-a", "X-B", "X-A" gives "X-A,X-B".
    std::string name = netx::CanonicalHeaderKey(base::TrimSpace(raw));
    if (name.empty()) continue;
    if (std::none_of(out.begin(), out.end(), [&](const std::string& n) { return base::EqualFold(n, name); })) {
      out.push_back(std::move(name));
    }
  }
  return base::Join(out, ",");
}

struct Prepared {
  bool any_origin = false;
  std::vector<std::string> origins;
  std::string methods, headers, expose, max_age;
  bool credentials = false;
};

}  // namespace

httpx::Middleware CORS(const CORSConfig& config) {
  Prepared p;
  for (const std::string& o : config.AllowOrigins) {
    // One "*" anywhere in the list admits every origin, whatever else is listed.
    if (o == "*") p.any_origin = true;
    else p.origins.push_back(o);
  }
  p.methods = base::Join(config.AllowMethods, ",");
  p.headers = HeaderList(config.AllowHeaders);
  p.expose = HeaderList(config.ExposeHeaders);
  p.credentials = config.AllowCredentials;
  // Zero or a negative age leaves max_age empty, and the header is then not sent.
  if (config.MaxAge.count() > 0) p.max_age = std::to_string(config.MaxAge.count());

  // Prepared is captured by value because the middleware outlives this call; a reference to the
  // local p would dangle.
  return [p](httpx::Request& req, httpx::ResponseWriter& w, httpx::Next& next) {
    std::string_view origin = req.Header().Get("Origin");
    std::string host(req.Host());
    if (origin.empty() || origin == "http://" + host || origin == "https://" + host) return next();
    bool allowed = p.any_origin || std::find(p.origins.begin(), p.origins.end(), origin) != p.origins.end();
    // Returning without next() keeps the request from reaching the handlers behind this one.
    if (!allowed) return w.WriteHeader(403);

    httpx::Headers& h = w.Header();
    h.Set("Access-Control-Allow-Origin", p.any_origin ? std::string_view("*") : origin);
    if (p.credentials) h.Set("Access-Control-Allow-Credentials", "true");
    // An OPTIONS request from an allowed origin is answered here with 204 and not passed on, so a
    // route's own OPTIONS handler does not see it.
    if (req.Method() == "OPTIONS") {
      if (!p.methods.empty()) h.Set("Access-Control-Allow-Methods", p.methods);
      if (!p.headers.empty()) h.Set("Access-Control-Allow-Headers", p.headers);
      if (!p.max_age.empty()) h.Set("Access-Control-Max-Age", p.max_age);
      return w.WriteHeader(204);
    }
    // The headers have to be in place before next(), since the handler behind it may start sending
    // the response.
    if (!p.expose.empty()) h.Set("Access-Control-Expose-Headers", p.expose);
    next();
  };
}

}  // namespace quillon::player::http
