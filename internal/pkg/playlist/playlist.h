// HLS playlists: fetching one over HTTP and listing the variant streams of
// a master playlist.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/context.h"
#include "common/base/error.h"
#include "common/base/json.h"

namespace quillon::httpx {
struct ClientRequest;
}
namespace quillon::netx {
struct URL;
}

namespace quillon::playlist {

// The largest playlist read: 2 MiB.
inline constexpr uint64_t kMaxPlaylistBytes = 2 * 1024 * 1024;

struct HLSVariant {
  std::string URL;  // absolute
  std::string Name;
  std::string Resolution;
  int64_t Bandwidth = 0;
  int64_t AverageBandwidth = 0;
  double FrameRate = 0;
  std::string Codecs;
  std::string AudioGroup;
  std::string SubtitleGroup;
};

struct HLSResult {
  std::string URL;
  bool IsMaster = false;
  std::vector<HLSVariant> Variants;
};

// {"url", "name"?, "resolution"?, "bandwidth"?, "averageBandwidth"?,
//  "frameRate"?, "codecs"?, "audioGroup"?, "subtitleGroup"?}
base::OrderedJson ToJson(const HLSVariant& v);
// {"url", "isMaster", "variants"}
base::OrderedJson ToJson(const HLSResult& r);

// GETs the playlist (http or https only) with the header block's headers
// and parses it against the URL that finally answered. Bodies above
// kMaxPlaylistBytes are refused.
base::Result<HLSResult> FetchHLS(const base::ContextPtr& ctx, const std::string& url, std::string_view header_block);

// The variants of a master playlist in order (each URI once; stream-info
// tags of I-frame playlists and media groups are not variants), or one entry
// for the playlist itself when it lists none.
base::Result<HLSResult> ParseHLS(std::string_view playlist_url, std::string_view text);

// The attributes of a tag ("BANDWIDTH=1,CODECS=\"a,b\""), names upper-cased.
std::map<std::string, std::string> parseAttributeList(std::string_view text);

// line (a URI line of the playlist) resolved against base; only http and
// https results are accepted.
base::Result<std::string> resolveURL(const netx::URL& base, std::string_view line);

// Sets the header block's headers on req ("Host" sets the host), skipping
// malformed names and the connection's own headers.
void applyHeaders(httpx::ClientRequest& req, std::string_view header_block);

}  // namespace quillon::playlist
