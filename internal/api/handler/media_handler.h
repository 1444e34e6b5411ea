// The media inspection routes below /api/v1/media: an ffprobe summary of
// a URL, the variants of an HLS master playlist and the formats yt-dlp
// finds on a video page.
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
  // POST /media/formats {"url", "headers"}: yt-dlp -J on an http(s) page,
  // nothing downloaded. Answers mediaformats::ToJson's shape:
  //   {"title", "duration"?, "thumbnail"?, "extractor"?, "isLive",
  //    "formats": [{"id", "ext"?, "resolution"?, "width"?, "height"?,
  //                 "fps"?, "vcodec"?, "acodec"?, "bitrate"? (kbit/s),
  //                 "size"? (bytes), "sizeApprox"?, "audioOnly",
  //                 "videoOnly", "protocol"?}],
  //    "playlist", "entries"?: [{"title", "duration"?, "url"?}]}
  // A format's "id" is what the Video pages plugin's "--format" setting
  // takes. A failure is code 10005 with yt-dlp's reason as the message
  // ("Unsupported URL: ...").
  void Formats(httpx::Request& req, httpx::ResponseWriter& w);

  // How long a probe and a playlist fetch may take.
  static constexpr std::chrono::seconds kProbeTimeout{5};
  static constexpr std::chrono::seconds kPlaylistTimeout{10};
  // yt-dlp starts an interpreter and may fetch a page and its player's
  // manifests before it can answer.
  static constexpr std::chrono::seconds kFormatsTimeout{30};

 private:
  const config::AppConfig* cfg_;
};

}  // namespace quillon::handler
