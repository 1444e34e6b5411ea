// GET /stream/*filepath: a file below the video folder.
#pragma once

#include <memory>
#include <string>

#include "common/httpx/router.h"
#include "player/internal/video/thumbs.h"

namespace quillon::player::http {

// The path is the file's name as the router decoded it (once). Refuses
// paths with a ".." segment or NUL bytes, or a target outside the folder
// (400 {"error": "Invalid file path"}); 404 {"error": "File not found"} when
// no absolute path can be formed; a plain 404 for a missing file and for
// one whose real path (links resolved) lies outside the folder's; otherwise
// the static-file answer for the file, a directory listing showing only
// entries inside the folder.
httpx::Handler ServeVideo(std::string videoDir);

// GET /thumb/*filepath: the thumbnail of the video the path names (the same
// path rules as the stream route), with its duration in seconds in
// "X-Video-Duration" when ffmpeg reported one; 404 {"error": "No
// thumbnail"} when none can be made.
httpx::Handler ServeThumbnail(std::string videoDir, std::shared_ptr<video::Thumbnailer> thumbs);

}  // namespace quillon::player::http
