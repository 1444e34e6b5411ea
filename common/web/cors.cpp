/*
 * Turns a CorsConfig into a middleware that decides for each request which CORS headers to set and
 * whether the rest of the chain runs. The configured lists become finished header values once,
 * when Cors is called, and requests only read them. An empty value means that its header is left
 * out.
 */
#include "common/web/cors.h"

#include "common/base/strings.h"
#include "common/netx/header.h"
#include "common/web/guard.h"

namespace quillon::web {
namespace {

// Duplicates are found by comparing without letter case, before form rewrites the item, so "
// Origin" and "ORIGIN" give one "Origin". Blank items are dropped.
std::string JoinUnique(const std::vector<std::string>& items, std::string (*form)(std::string_view)) {
  std::vector<std::string> seen;
  for (const std::string& item : items) {
    std::string_view trimmed = base::TrimSpace(item);
    if (trimmed.empty()) continue;
    bool dup = false;
    for (const std::string& s : seen) {
      if (base::EqualFold(s, trimmed)) dup = true;
    }
    if (!dup) seen.push_back(form(trimmed));
  }
  return base::Join(seen, ",");
}

}  // namespace

std::string NormalizeHeaderNames(const std::vector<std::string>& names) {
  return JoinUnique(names, [](std::string_view s) { return netx::CanonicalHeaderKey(s); });
}

std::string NormalizeMethods(const std::vector<std::string>& methods) {
  return JoinUnique(methods, [](std::string_view s) { return base::ToUpper(s); });
}

httpx::Middleware Cors(const CorsConfig& config) {
  struct Prepared {
    std::string methods, headers, exposed, max_age;
    bool credentials;
    bool all_origins;
    std::vector<std::string> origins;
  };
  // Held by shared_ptr so that copies of the middleware use one set of values. A max_age of zero
  // or less becomes an empty string; 12 hours become "43200".
  auto p = std::make_shared<Prepared>(
      Prepared{NormalizeMethods(config.allow_methods), NormalizeHeaderNames(config.allow_headers),
               NormalizeHeaderNames(config.expose_headers),
               config.max_age.count() > 0 ? std::to_string(config.max_age.count()) : "", config.allow_credentials,
               config.allow_all_origins, config.allowed_origins});
  return [p](httpx::Request& req, httpx::ResponseWriter& w, httpx::Next& next) {
    std::string_view origin = req.Header().Get("Origin");
    if (origin.empty()) return next();
    std::string_view host = req.Host();
    if (origin == "http://" + std::string(host) || origin == "https://" + std::string(host)) return next();
    httpx::Headers& h = w.Header();
    std::string allow_origin = "*";
    if (!p->all_origins) {
      // Added for refused origins too, because the answer depends on the origin and a cache must
      // not reuse it for another.
      h.Add("Vary", "Origin");
      if (OriginListed(origin, p->origins)) {
        allow_origin = std::string(origin);
      } else {
        // An empty value marks the origin as refused for the check below.
        allow_origin.clear();
      }
    }
    if (allow_origin.empty()) {
      if (req.Method() == "OPTIONS") return w.WriteHeader(204);
      return next();
    }
    if (req.Method() == "OPTIONS") {
      if (p->credentials) h.Set("Access-Control-Allow-Credentials", "true");
      if (!p->methods.empty()) h.Set("Access-Control-Allow-Methods", p->methods);
      if (!p->headers.empty()) h.Set("Access-Control-Allow-Headers", p->headers);
      if (!p->max_age.empty()) h.Set("Access-Control-Max-Age", p->max_age);
      h.Set("Access-Control-Allow-Origin", allow_origin);
      w.WriteHeader(204);
      return;
    }
    if (p->credentials) h.Set("Access-Control-Allow-Credentials", "true");
    if (!p->exposed.empty()) h.Set("Access-Control-Expose-Headers", p->exposed);
    // Set before next, since a later handler may send the headers.
    h.Set("Access-Control-Allow-Origin", allow_origin);
    next();
  };
}

}  // namespace quillon::web
