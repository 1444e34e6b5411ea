// The cross-origin (CORS) step shared by the engine and the player; each
// passes its own settings.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/httpx/router.h"

namespace quillon::web {

struct CorsConfig {
  // Every origin may read the answers ("Access-Control-Allow-Origin: *"),
  // or only the listed ones (the header then repeats the request's origin;
  // other origins get no CORS headers, so their pages cannot read answers).
  bool allow_all_origins = true;
  std::vector<std::string> allowed_origins;
  std::vector<std::string> allow_methods;
  std::vector<std::string> allow_headers;
  std::vector<std::string> expose_headers;
  bool allow_credentials = false;
  std::chrono::seconds max_age{0};
};

// Requests without "Origin", or whose origin is "http://" or "https://"
// followed by the request's own host, pass untouched. A cross-origin
// OPTIONS request is answered 204 and nothing after it runs; any other
// cross-origin request continues. An allowed origin gets the preflight
// headers, or the credentials, exposed-headers and allowed-origin headers;
// an origin that is not allowed gets none of them.
httpx::Middleware Cors(const CorsConfig& config);

// Header names trimmed, duplicates (without letter case) dropped in
// first-seen order, in canonical form, joined by commas.
std::string NormalizeHeaderNames(const std::vector<std::string>& names);
// Methods trimmed, upper case, duplicates dropped, joined by commas.
std::string NormalizeMethods(const std::vector<std::string>& methods);

}  // namespace quillon::web
