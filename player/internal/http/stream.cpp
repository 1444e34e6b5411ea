#include "player/internal/http/stream.h"

#include "common/httpx/static.h"
#include "common/netx/escape.h"
#include "player/internal/video/paths.h"
#include "player/internal/video/video_files.h"

namespace quillon::player::http {
namespace {

void InvalidPath(httpx::ResponseWriter& w) { httpx::WriteJSON(w, 400, base::Json{{"error", "Invalid file path"}}); }

// True when path is dir itself or lies inside it (both absolute and clean).
bool Inside(const std::string& path, const std::string& dir) {
  if (path == dir) return true;
  std::string prefix = dir.ends_with('/') ? dir : dir + "/";
  return path.starts_with(prefix);
}

}  // namespace

httpx::Handler ServeVideo(std::string videoDir) {
  return [videoDir = std::move(videoDir)](httpx::Request& req, httpx::ResponseWriter& w) {
    std::string_view param = req.Param("filepath");
    if (param.starts_with('/')) param.remove_prefix(1);
    if (param.find("..") != std::string_view::npos) return InvalidPath(w);
    auto decoded = netx::PathUnescape(param);
    // A NUL byte would cut the path short at the system call.
    if (!decoded || decoded->find('\0') != std::string::npos) return InvalidPath(w);

    auto full = video::AbsolutePath(video::JoinPath(videoDir, *decoded));
    auto dir = video::AbsolutePath(videoDir);
    if (!full || !dir) return httpx::WriteJSON(w, 404, base::Json{{"error", "File not found"}});
    if (!Inside(*full, *dir)) return InvalidPath(w);
    // The static answer keeps a type that is already set.
    if (std::string_view type = video::VideoContentType(*full); !type.empty()) w.Header().Set("Content-Type", type);
    httpx::ServeFile(req, w, *full);
  };
}

}  // namespace quillon::player::http
