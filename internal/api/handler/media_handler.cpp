/*
 * Answers three inspection routes over one request shape, a URL with optional headers. Each
 * handler binds the body, runs its tool or fetch under a deadline derived from the request's
 * context, and sends back the result as JSON. Failures share the code kInvalidParams, and nothing
 * is kept between requests.
 */
#include "internal/api/handler/media_handler.h"

#include "common/base/context.h"
#include "common/httpx/bind.h"
#include "internal/api/handler/response.h"
#include "internal/pkg/apperror/apperror.h"
#include "internal/pkg/mediaformats/mediaformats.h"
#include "internal/pkg/mediaprobe/mediaprobe.h"
#include "internal/pkg/playlist/playlist.h"

namespace quillon::handler {
namespace {

// Headers is optional and holds one "Name: value" per line, such as "Cookie: k=v\nConnection:
// close".
struct MediaURLRequest {
  std::string URL;
  std::string Headers;
};
const httpx::BindSchema<MediaURLRequest>& BindSchemaOf(const MediaURLRequest*) {
  static const auto schema = httpx::BindSchema<MediaURLRequest>("MediaURLRequest")
                                 .Field("url", &MediaURLRequest::URL, httpx::kRequired)
                                 .Field("headers", &MediaURLRequest::Headers);
  return schema;
}

}  // namespace

void MediaHandler::Register(httpx::RouterGroup& group) {
  group.POST("/media/probe", Route(this, &MediaHandler::Probe));
  group.POST("/media/playlist", Route(this, &MediaHandler::Playlist));
  group.POST("/media/formats", Route(this, &MediaHandler::Formats));
}

void MediaHandler::Probe(httpx::Request& req, httpx::ResponseWriter& w) {
  MediaURLRequest body;
  if (!BindBody(req, w, body)) return;
  // Read on each request, so a changed setting takes effect without rebuilding the handler.
  std::string ffprobe = cfg_->GetFFprobePath();
  if (ffprobe.empty()) {
    AppError(req, w, apperror::kInvalidParams, base::Error::New("ffprobe path is not configured"));
    return;
  }
  // Derived from the request's context, so the probe has at most kProbeTimeout but can end earlier
  // with the request.
  auto [ctx, cancel] = base::WithTimeout(req.Context(), kProbeTimeout);
  auto info = mediaprobe::Probe(ctx, ffprobe, body.URL, body.Headers);
  // Called before the result is looked at, so both the success and the failure path release the
  // timeout.
  cancel();
  if (!info) {
    AppError(req, w, apperror::kInvalidParams, info.error());
    return;
  }
  OK(w, mediaprobe::ToJson(*info));
}

void MediaHandler::Playlist(httpx::Request& req, httpx::ResponseWriter& w) {
  MediaURLRequest body;
  if (!BindBody(req, w, body)) return;
  auto [ctx, cancel] = base::WithTimeout(req.Context(), kPlaylistTimeout);
  auto result = playlist::FetchHLS(ctx, body.URL, body.Headers);
  cancel();
  if (!result) {
    AppError(req, w, apperror::kInvalidParams, result.error());
    return;
  }
  OK(w, playlist::ToJson(*result));
}

void MediaHandler::Formats(httpx::Request& req, httpx::ResponseWriter& w) {
  MediaURLRequest body;
  if (!BindBody(req, w, body)) return;
  auto [ctx, cancel] = base::WithTimeout(req.Context(), kFormatsTimeout);
  // Started by its bare name; unlike ffprobe, it has no configured path here.
  auto info = mediaformats::Extract(ctx, "yt-dlp", body.URL, body.Headers);
  cancel();
  if (!info) {
    // Sends the error's own message to the client, where Probe and Playlist pass only the code and
    // the error.
    AppErrorMessage(req, w, apperror::kInvalidParams, info.error().Message(), info.error());
    return;
  }
  OK(w, mediaformats::ToJson(*info));
}

}  // namespace quillon::handler
