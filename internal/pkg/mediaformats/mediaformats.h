// What yt-dlp's extractors find on a page without downloading it: the
// title, duration and thumbnail, and the formats the video is offered in
// (or the entries, for a page that is a playlist).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/context.h"
#include "common/base/error.h"
#include "common/base/json.h"

namespace quillon::mediaformats {

struct Format {
  std::string ID;          // yt-dlp's format id, what its --format takes
  std::string Ext;         // "mp4", "webm", "m4a"
  std::string Resolution;  // "1280x720", "audio only", empty when unknown
  int64_t Width = 0, Height = 0;
  double FPS = 0;
  std::string VideoCodec;  // empty when unknown or none
  std::string AudioCodec;  // empty when unknown or none
  double Bitrate = 0;      // total, kbit/s; 0 when unknown
  int64_t Size = 0;        // bytes; 0 when unknown
  bool SizeApprox = false; // Size is yt-dlp's estimate
  bool AudioOnly = false;
  bool VideoOnly = false;
  std::string Protocol;  // "https", "m3u8_native", "http_dash_segments"
};

// One entry of a playlist page.
struct Entry {
  std::string Title;
  double Duration = 0;  // seconds; 0 when unknown
  std::string URL;
};

struct MediaFormats {
  std::string Title;
  double Duration = 0;  // seconds; 0 when unknown
  std::string Thumbnail;
  std::string Extractor;
  bool IsLive = false;
  std::vector<Format> Formats;  // of the one video; empty for a playlist
  bool Playlist = false;
  std::vector<Entry> Entries;  // of a playlist
};

// {"title", "duration"?, "thumbnail"?, "extractor"?, "isLive",
//  "formats": [{"id", "ext"?, "resolution"?, "width"?, "height"?, "fps"?,
//               "vcodec"?, "acodec"?, "bitrate"?, "size"?, "sizeApprox"?,
//               "audioOnly", "videoOnly", "protocol"?}],
//  "playlist", "entries"?: [{"title", "duration"?, "url"?}]}
// Keys marked ? are left out when empty or 0.
base::OrderedJson ToJson(const MediaFormats& info);

// The summary of the JSON that "yt-dlp -J" prints for a page ("failed to
// parse yt-dlp output: ..." when it is not a JSON object).
base::Result<MediaFormats> ParseInfoJSON(std::string_view text);

// The reason in yt-dlp's console output: the text after the last "ERROR: "
// line's prefix ("[generic] " and the like kept), empty when there is none.
std::string ErrorReason(std::string_view output);

// Runs yt-dlp (path, or the name looked up on PATH) with -J on url, an http
// or https URL, sending the safe headers of the header block ("Name: value"
// lines, the same set the media probe replays). ctx's end kills it. A page
// yt-dlp cannot read fails with its own reason ("Unsupported URL: ...").
base::Result<MediaFormats> Extract(const base::ContextPtr& ctx, const std::string& ytdlp, const std::string& url,
                                   std::string_view header_block);

// The arguments of that run, before the URL.
std::vector<std::string> ExtractArgs(std::string_view header_block);

}  // namespace quillon::mediaformats
