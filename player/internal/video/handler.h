// GET /api/v1/getVideosList and the page's richer GET /api/v1/getVideoDetails.
#pragma once

#include <memory>

#include "common/httpx/request.h"
#include "common/httpx/response.h"
#include "player/internal/video/thumbs.h"
#include "player/internal/video/video.h"

namespace quillon::player::video {

class Handler {
 public:
  // thumbs may be null: no thumbnails are offered then.
  explicit Handler(std::shared_ptr<const Service> service, std::shared_ptr<Thumbnailer> thumbs = nullptr)
      : service_(std::move(service)), thumbs_(std::move(thumbs)) {}
  // 200 with the list as a JSON array, or 500 {"error": "Failed to retrieve
  // video files"} (the cause is not shown).
  void GetVideos(httpx::Request& req, httpx::ResponseWriter& w) const;
  // The same list, each entry with "name" (the task's name in database
  // mode), "size" (bytes), "modified" (Unix milliseconds) and, while
  // thumbnails are available, "thumb" (the thumbnail's relative URL).
  void GetVideoDetails(httpx::Request& req, httpx::ResponseWriter& w) const;

 private:
  std::shared_ptr<const Service> service_;
  std::shared_ptr<Thumbnailer> thumbs_;
};

}  // namespace quillon::player::video
