// Database mode: the engine's finished downloads whose files exist.
#pragma once

#include <memory>
#include <string_view>

#include "common/base/error.h"
#include "player/internal/video/video.h"

namespace quillon::player::video {

// Opens dbPath read-only (the engine's path rule: a directory means its
// "data.db"). "database path not configured" for an empty path, "failed to
// open database: <cause>" when opening fails. serverAddr is not used.
base::Result<std::unique_ptr<Service>> NewDBService(std::string_view dbPath, std::string_view videoDir,
                                                    std::string_view serverAddr);

}  // namespace quillon::player::video
