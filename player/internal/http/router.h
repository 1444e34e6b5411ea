// The player's router: middleware, the list and stream routes, the
// built-in interface and the 404 answer.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/httpx/router.h"

namespace quillon::player::http {

struct Config {
  std::string VideoRootPath;  // the video folder
  std::string DBPath;         // the engine's database path
  std::string ServerAddr;     // host ":" port
  // Where thumbnails are cached; empty: the page gets no thumbnails.
  std::string ThumbnailDir;
  // Origins of other pages that may read the player's answers (CORS); the
  // player's own page needs none. Empty: no other page may.
  std::vector<std::string> AllowedOrigins;
  // Names beyond IP addresses, "localhost", this machine's host name and
  // "<host name>.local" that may address the player (the Host rule).
  std::vector<std::string> AllowedHosts;
};

// Chooses the video service once (database mode when both paths are set,
// falling back to folder mode; folder mode with only the video folder; none
// otherwise) and registers the GET routes.
std::shared_ptr<httpx::Router> NewWithConfig(const Config& cfg);

}  // namespace quillon::player::http
