/*
 * Answers the two listing requests with JSON built from the Service, where GetVideoDetails also
 * reads each file's size and time from disk and links a thumbnail while the Thumbnailer is
 * available.
 */
#include "player/internal/video/handler.h"

#include <sys/stat.h>

namespace quillon::player::video {

void Handler::GetVideos(httpx::Request&, httpx::ResponseWriter& w) const {
  auto videos = service_->GetVideoFiles();
  if (!videos) return httpx::WriteJSON(w, 500, base::Json{{"error", "Failed to retrieve video files"}});
  httpx::WriteJSON(w, 200, ToJson(*videos));
}

void Handler::GetVideoDetails(httpx::Request&, httpx::ResponseWriter& w) const {
  auto videos = service_->GetVideoDetails();
  if (!videos) return httpx::WriteJSON(w, 500, base::Json{{"error", "Failed to retrieve video files"}});
  // Asked once, so all entries of one reply agree.
  const bool thumbs = thumbs_ && thumbs_->Available();
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const VideoDetails& d : *videos) {
    nlohmann::ordered_json j = ToJson(d.video);
    j["name"] = d.name.empty() ? d.video.Title : d.name;
    struct stat st {};
    // A file on which stat fails stays in the list, without size and modified.
    if (::stat(d.file.c_str(), &st) == 0) {
      j["size"] = int64_t(st.st_size);
      // 1700000000 s and 250000000 ns give 1700000000250.
      j["modified"] = int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
    }
    // The stream URL with "thumb/" in place of "stream/", and the file's
    // modification time so a changed file gets a fresh image.
    if (thumbs && d.video.URL.starts_with("stream/")) {
      j["thumb"] = "thumb/" + d.video.URL.substr(7) + "?v=" + std::to_string(int64_t(st.st_mtim.tv_sec));
    }
    list.push_back(std::move(j));
  }
  httpx::WriteJSON(w, 200, list);
}

}  // namespace quillon::player::video
