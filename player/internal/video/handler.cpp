#include "player/internal/video/handler.h"

namespace quillon::player::video {

void Handler::GetVideos(httpx::Request&, httpx::ResponseWriter& w) const {
  auto videos = service_->GetVideoFiles();
  if (!videos) return httpx::WriteJSON(w, 500, base::Json{{"error", "Failed to retrieve video files"}});
  httpx::WriteJSON(w, 200, ToJson(*videos));
}

}  // namespace quillon::player::video
