// What ffprobe says about a media URL or file, as a short summary:
// duration, resolution and frame rate of the first video stream, size.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/base/context.h"
#include "common/base/error.h"
#include "common/base/json.h"

namespace quillon::mediaprobe {

struct MediaInfo {
  std::string Duration;    // "mm:ss", or "hh:mm:ss" from one hour on
  std::string Resolution;  // "<width>x<height>"
  double FPS = 0;          // rounded to two decimals
  std::string Size;        // "1.5GB", "12.0MB", "3.2KB", "512B"
};
// {"duration"?, "resolution"?, "fps"?, "size"?}: every key left out when
// empty or 0.
base::OrderedJson ToJson(const MediaInfo& info);

// Runs ffprobe (not under a terminal; ctx's end kills its process group)
// on url, replaying the safe headers of the header block ("Name: value"
// lines). Only an absolute http or https URL is probed (else
// ErrProbeURLRefused), and ffprobe may follow it only over those protocols,
// so neither a local path nor "concat:", "subfile:", "tcp:" or "data:" ever
// reaches it.
base::Result<MediaInfo> Probe(const base::ContextPtr& ctx, const std::string& ffprobe_path, const std::string& url,
                              std::string_view header_block);

// The summary of ffprobe's JSON output ("failed to parse ffprobe output: ..."
// when it is not JSON of the expected shape).
base::Result<MediaInfo> Summarize(std::string_view ffprobe_json);

// The header block as ffprobe's "-headers" text: each kept header as
// "Name: value\r\n", empty when none is kept. Lines whose name or value
// holds a control character are dropped, so no header can be smuggled in.
std::string formatHeaders(std::string_view header_block);
// False for an empty name, a pseudo-header (":authority") and the names
// that belong to one connection or that the client sets itself.
bool shouldReplayHeader(std::string_view name);

// Whole seconds (halves away from zero) as "mm:ss" or "hh:mm:ss".
std::string FormatDuration(double seconds);
// Bytes in units of 1024: "%.1fGB", "%.1fMB", "%.1fKB", "%dB".
std::string FormatSize(int64_t bytes);
// "a/b" or a single number, rounded to two decimals; 0 when unparsable or
// divided by zero.
double ParseFrameRate(std::string_view r_frame_rate);

}  // namespace quillon::mediaprobe
