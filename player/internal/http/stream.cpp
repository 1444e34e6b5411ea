#include "player/internal/http/stream.h"

#include "common/base/format.h"
#include "common/base/json.h"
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

// The real path a stream or thumbnail request names, or the answer already
// sent when it names none.
struct Target {
  std::string full;  // the path as requested, made absolute
  std::optional<std::string> real;
};

std::optional<Target> Resolve(httpx::Request& req, httpx::ResponseWriter& w, const std::string& videoDir,
                              const video::RealRoot& root) {
  // The router has decoded the URL path once; that is the file's name. A
  // second decoding would refuse "50%.mp4" and turn "%2541" into "A".
  std::string_view rel = req.Param("filepath");
  if (rel.starts_with('/')) rel.remove_prefix(1);
  // A NUL byte would cut the path short at the system call.
  if (HasDotDotSegment(rel) || rel.find('\0') != std::string_view::npos) {
    InvalidPath(w);
    return std::nullopt;
  }
  auto full = video::AbsolutePath(video::JoinPath(videoDir, rel));
  auto dir = video::AbsolutePath(videoDir);
  if (!full || !dir) {
    NotFound(w);
    return std::nullopt;
  }
  if (!video::IsInside(*full, *dir)) {
    InvalidPath(w);
    return std::nullopt;
  }
  // Links are followed only as far as the video folder reaches: what a link
  // inside it points at must lie inside it too, so a server on the network
  // never hands out the rest of the disk. Refused like a missing file, so
  // an answer tells nothing about what lies outside.
  std::optional<std::string> real = root.Resolve(*full);
  if (!real) {
    httpx::Error(w, "404 page not found", 404);
    return std::nullopt;
  }
  return Target{std::move(*full), std::move(real)};
}

}  // namespace

httpx::Handler ServeVideo(std::string videoDir) {
  return [videoDir = std::move(videoDir)](httpx::Request& req, httpx::ResponseWriter& w) {
    const video::RealRoot root(videoDir);
    auto target = Resolve(req, w, videoDir, root);
    if (!target) return;
    // The static answer keeps a type that is already set.
    if (std::string_view type = video::VideoContentType(target->full); !type.empty()) {
      w.Header().Set("Content-Type", type);
    }
    httpx::ServeFile(req, w, *target->real,
                     [&root](const std::string& entry) { return root.Resolve(entry).has_value(); });
  };
}

httpx::Handler ServeThumbnail(std::string videoDir, std::shared_ptr<video::Thumbnailer> thumbs) {
  return [videoDir = std::move(videoDir), thumbs](httpx::Request& req, httpx::ResponseWriter& w) {
    const video::RealRoot root(videoDir);
    auto target = Resolve(req, w, videoDir, root);
    if (!target) return;
    auto thumb = thumbs->Get(*target->real);
    if (!thumb) return httpx::WriteJSON(w, 404, base::Json{{"error", "No thumbnail"}});
    if (thumb->duration >= 0) w.Header().Set("X-Video-Duration", base::FormatFloat(thumb->duration));
    w.Header().Set("Access-Control-Expose-Headers", "X-Video-Duration");
    w.Header().Set("Cache-Control", "private, max-age=86400");
    httpx::ServeFile(req, w, thumb->path);
  };
}

}  // namespace quillon::player::http
