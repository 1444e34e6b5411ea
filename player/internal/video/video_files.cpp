/*
 * Judges by the extension alone whether a file is a video and which media type it needs. Both
 * functions lower-case the extension and ask the system's media type first; the built-in lists
 * matter only when that is not a video type.
 */
#include "player/internal/video/video_files.h"

#include <string>
#include <utility>

#include "common/base/strings.h"
#include "common/netx/mime.h"
#include "player/internal/video/paths.h"

namespace quillon::player::video {
namespace {

// Covers the same extensions as kAllowedVideoExtensions; one added only there would be allowed yet
// get no type from here.
constexpr std::pair<std::string_view, std::string_view> kContainerTypes[] = {
    {".mp4", "video/mp4"},       {".mkv", "video/x-matroska"}, {".mov", "video/quicktime"},
    {".avi", "video/x-msvideo"}, {".flv", "video/x-flv"},      {".webm", "video/webm"},
    {".ts", "video/mp2t"},       {".m4v", "video/x-m4v"},      {".wmv", "video/x-ms-wmv"},
};

}  // namespace

bool IsAllowedExt(std::string_view filename) {
  std::string ext = base::ToLower(ExtensionOf(filename));
  if (netx::TypeByExtension(ext).starts_with("video")) return true;
  for (std::string_view allowed : kAllowedVideoExtensions) {
    if (ext == allowed) return true;
  }
  return false;
}

std::string_view VideoContentType(std::string_view filename) {
  std::string ext = base::ToLower(ExtensionOf(filename));
  if (netx::TypeByExtension(ext).starts_with("video/")) return {};
  for (const auto& [e, type] : kContainerTypes) {
    if (ext == e) return type;
  }
  return {};
}

}  // namespace quillon::player::video
