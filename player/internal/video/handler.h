// GET /api/v1/getVideosList.
#pragma once

#include <memory>

#include "common/httpx/request.h"
#include "common/httpx/response.h"
#include "player/internal/video/video.h"

namespace quillon::player::video {

class Handler {
 public:
  explicit Handler(std::shared_ptr<const Service> service) : service_(std::move(service)) {}
  // 200 with the list as a JSON array, or 500 {"error": "Failed to retrieve
  // video files"} (the cause is not shown).
  void GetVideos(httpx::Request& req, httpx::ResponseWriter& w) const;

 private:
  std::shared_ptr<const Service> service_;
};

}  // namespace quillon::player::video
