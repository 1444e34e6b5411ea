// The media inspection routes below /api/v1/media: an ffprobe summary of
// a URL and the variants of an HLS master playlist.
#pragma once

#include <chrono>

#include "common/httpx/request.h"
#include "common/httpx/response.h"
#include "internal/api/handler/family.h"
#include "internal/config/config.h"

namespace quillon::handler {

class MediaHandler final : public Family {
 public:
  explicit MediaHandler(const config::AppConfig* cfg) : cfg_(cfg) {}
  // Registers the family's routes on the /api/v1 group.
  void Register(httpx::RouterGroup& group) override;

  void Probe(httpx::Request& req, httpx::ResponseWriter& w);
  void Playlist(httpx::Request& req, httpx::ResponseWriter& w);

  // How long a probe and a playlist fetch may take.
  static constexpr std::chrono::seconds kProbeTimeout{5};
  static constexpr std::chrono::seconds kPlaylistTimeout{10};

 private:
  const config::AppConfig* cfg_;
};

}  // namespace quillon::handler
