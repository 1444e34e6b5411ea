#include "player/internal/http/stream.h"

#include "common/base/strings.h"
#include "common/httpx/static.h"
#include "player/internal/video/paths.h"
#include "player/internal/video/video_files.h"

namespace quillon::player::http {
namespace {

void InvalidPath(httpx::ResponseWriter& w) { httpx::WriteJSON(w, 400, base::Json{{"error", "Invalid file path"}}); }
void NotFound(httpx::ResponseWriter& w) { httpx::WriteJSON(w, 404, base::Json{{"error", "File not found"}}); }

bool HasDotDotSegment(std::string_view path) {
  for (std::string_view segment : base::Split(path, "/")) {
    if (segment == "..") return true;
  }
  return false;
}

}  // namespace

httpx::Handler ServeVideo(std::string videoDir) {
  return [videoDir = std::move(videoDir)](httpx::Request& req, httpx::ResponseWriter& w) {
    // The router has decoded the URL path once; that is the file's name. A
    // second decoding would refuse "50%.mp4" and turn "%2541" into "A".
    std::string_view rel = req.Param("filepath");
    if (rel.starts_with('/')) rel.remove_prefix(1);
    // A NUL byte would cut the path short at the system call.
    if (HasDotDotSegment(rel) || rel.find('\0') != std::string_view::npos) return InvalidPath(w);

    auto full = video::AbsolutePath(video::JoinPath(videoDir, rel));
    auto dir = video::AbsolutePath(videoDir);
    if (!full || !dir) return NotFound(w);
    if (!video::IsInside(*full, *dir)) return InvalidPath(w);
    // Links are followed only as far as the video folder reaches: what a
    // link inside it points at must lie inside it too, so a server on the
    // network never hands out the rest of the disk.
    // Refused like a missing file, so an answer tells nothing about what
    // lies outside.
    const video::RealRoot root(videoDir);
    std::optional<std::string> real = root.Resolve(*full);
    if (!real) return httpx::Error(w, "404 page not found", 404);
    // The static answer keeps a type that is already set.
    if (std::string_view type = video::VideoContentType(*full); !type.empty()) w.Header().Set("Content-Type", type);
    httpx::ServeFile(req, w, *real, [&root](const std::string& entry) { return root.Resolve(entry).has_value(); });
  };
}

}  // namespace quillon::player::http
