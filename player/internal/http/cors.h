// Cross-origin answers: preflights answered at once, other cross-origin
// requests marked and passed on; same-origin requests pass untouched.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/httpx/router.h"

namespace quillon::player::http {

struct CORSConfig {
  std::vector<std::string> AllowOrigins;  // "*" allows every origin
  std::vector<std::string> AllowMethods;
  std::vector<std::string> AllowHeaders;
  std::vector<std::string> ExposeHeaders;
  bool AllowCredentials = false;
  std::chrono::seconds MaxAge{0};
};

// A request without "Origin", or whose origin is "http://" or "https://"
// followed by its own host, passes untouched. An origin that is not allowed
// is answered 403. OPTIONS gets the preflight headers and 204; any other
// method gets the allow-origin, expose and credentials headers and goes on.
httpx::Middleware CORS(const CORSConfig& config);

}  // namespace quillon::player::http
