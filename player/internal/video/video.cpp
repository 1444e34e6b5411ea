/*
 * Builds list entries from relative paths and turns them into JSON. Service derives the plain list
 * from the detailed one, so an implementation provides a single listing and both keep the same
 * order.
 */
#include "player/internal/video/video.h"

#include "common/base/strings.h"
#include "common/netx/escape.h"

namespace quillon::player::video {

nlohmann::ordered_json ToJson(const Video& v) {
  nlohmann::ordered_json j;
  // ordered_json keeps insertion order, so these two lines fix the order of the keys in the
  // output.
  j["title"] = v.Title;
  j["url"] = v.URL;
  return j;
}

nlohmann::ordered_json ToJson(const std::vector<Video>& videos) {
  // An explicit array makes an empty list print as "[]" and not as null.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const Video& v : videos) list.push_back(ToJson(v));
  return list;
}

base::Result<std::vector<Video>> Service::GetVideoFiles() const {
  auto details = GetVideoDetails();
  if (!details) return base::Fail(details.error());
  std::vector<Video> videos;
  videos.reserve(details->size());
  for (auto& d : *details) videos.push_back(std::move(d.video));
  return videos;
}

namespace {

// Each "/"-separated segment percent-encoded on its own.
std::string EscapePath(std::string_view path) {
  std::vector<std::string> segments = base::Split(path, "/");
  for (std::string& s : segments) s = netx::PathEscape(s);
  return base::Join(segments, "/");
}

}  // namespace

Video MakeVideo(std::string_view relative_path) {
  // Without a "/" rfind gives npos, and npos + 1 wraps to 0, so the whole path is the title.
  std::string_view title = relative_path.substr(relative_path.rfind('/') + 1);
  return Video{std::string(title), "stream/" + EscapePath(relative_path)};
}

}  // namespace quillon::player::video
