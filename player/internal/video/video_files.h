// Which files count as videos.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace quillon::player::video {

inline constexpr std::array<std::string_view, 9> kAllowedVideoExtensions = {".mp4",  ".mkv", ".mov", ".avi", ".flv",
                                                                            ".webm", ".ts",  ".m4v", ".wmv"};

// True when the system's media type for the lower-cased extension begins
// with "video" or the extension is one of kAllowedVideoExtensions.
bool IsAllowedExt(std::string_view filename);

// The container's video type for a file of kAllowedVideoExtensions whose
// system media type is not a video type (Debian maps ".ts" to Qt Linguist
// text); empty when the system's type serves.
std::string_view VideoContentType(std::string_view filename);

}  // namespace quillon::player::video
