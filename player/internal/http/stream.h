// GET /stream/*filepath: a file below the video folder.
#pragma once

#include <string>

#include "common/httpx/router.h"

namespace quillon::player::http {

// Refuses paths with "..", broken escapes, NUL bytes or a target outside
// the folder (400 {"error": "Invalid file path"}); 404 {"error": "File not
// found"} when no absolute path can be formed; otherwise the static-file
// answer for the file.
httpx::Handler ServeVideo(std::string videoDir);

}  // namespace quillon::player::http
