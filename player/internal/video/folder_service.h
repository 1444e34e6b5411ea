// Folder mode: every video file below a folder.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/base/error.h"
#include "player/internal/video/video.h"

namespace quillon::player::video {

// "video directory not configured" for an empty videoDir, "video directory
// does not exist: <dir>" when it is missing. serverAddr is accepted for the
// callers and not used.
base::Result<std::unique_ptr<Service>> NewService(std::string_view videoDir, std::string_view serverAddr);

// The video files below dir as paths relative to it, each directory's entries
// in byte order, links to directories not followed. The first entry that
// cannot be read ends the walk with an error.
base::Result<std::vector<std::string>> WalkVideoFiles(const std::string& dir);

}  // namespace quillon::player::video
