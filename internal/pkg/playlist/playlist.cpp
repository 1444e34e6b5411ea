#include "internal/pkg/playlist/playlist.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <set>

#include "common/base/strings.h"
#include "common/netx/url.h"

namespace quillon::playlist {

namespace {

constexpr std::string_view kBOM = "\xEF\xBB\xBF";
constexpr std::string_view kStreamInf = "#EXT-X-STREAM-INF:";

int64_t ParseInt(std::string_view s) {
  int64_t v = 0;
  const char* end = s.data() + s.size();
  auto [p, ec] = std::from_chars(s.data(), end, v);
  return ec == std::errc() && p == end ? v : 0;
}

double ParseDouble(std::string_view s) {
  double v = 0;
  const char* end = s.data() + s.size();
  auto [p, ec] = std::from_chars(s.data(), end, v);
  return ec == std::errc() && p == end && std::isfinite(v) ? v : 0;
}

std::string Attr(const std::map<std::string, std::string>& attrs, const char* name) {
  auto it = attrs.find(name);
  return it == attrs.end() ? std::string() : it->second;
}

HLSVariant VariantFromAttributes(std::string url, const std::map<std::string, std::string>& attrs) {
  HLSVariant v;
  v.URL = std::move(url);
  v.Name = Attr(attrs, "NAME");
  v.Resolution = Attr(attrs, "RESOLUTION");
  v.Bandwidth = ParseInt(Attr(attrs, "BANDWIDTH"));
  v.AverageBandwidth = ParseInt(Attr(attrs, "AVERAGE-BANDWIDTH"));
  v.FrameRate = ParseDouble(Attr(attrs, "FRAME-RATE"));
  v.Codecs = Attr(attrs, "CODECS");
  v.AudioGroup = Attr(attrs, "AUDIO");
  v.SubtitleGroup = Attr(attrs, "SUBTITLES");
  return v;
}

}  // namespace

base::OrderedJson ToJson(const HLSVariant& v) {
  base::OrderedJson j = base::OrderedJson::object();
  j["url"] = v.URL;
  if (!v.Name.empty()) j["name"] = v.Name;
  if (!v.Resolution.empty()) j["resolution"] = v.Resolution;
  if (v.Bandwidth != 0) j["bandwidth"] = v.Bandwidth;
  if (v.AverageBandwidth != 0) j["averageBandwidth"] = v.AverageBandwidth;
  if (v.FrameRate != 0) j["frameRate"] = v.FrameRate;
  if (!v.Codecs.empty()) j["codecs"] = v.Codecs;
  if (!v.AudioGroup.empty()) j["audioGroup"] = v.AudioGroup;
  if (!v.SubtitleGroup.empty()) j["subtitleGroup"] = v.SubtitleGroup;
  return j;
}

base::OrderedJson ToJson(const HLSResult& r) {
  base::OrderedJson variants = base::OrderedJson::array();
  for (const auto& v : r.Variants) variants.push_back(ToJson(v));
  base::OrderedJson j = base::OrderedJson::object();
  j["url"] = r.URL;
  j["isMaster"] = r.IsMaster;
  j["variants"] = std::move(variants);
  return j;
}

std::map<std::string, std::string> parseAttributeList(std::string_view text) {
  std::map<std::string, std::string> attrs;
  size_t i = 0;
  const size_t n = text.size();
  while (true) {
    while (i < n && (text[i] == ',' || text[i] == ' ')) ++i;
    if (i >= n) break;
    size_t stop = text.find_first_of("=,", i);
    if (stop == std::string_view::npos || text[stop] == ',') break;
    std::string name = base::ToUpper(base::TrimSpace(text.substr(i, stop - i)));
    i = stop + 1;
    std::string value;
    if (i < n && text[i] == '"') {
      size_t close = text.find('"', i + 1);
      if (close == std::string_view::npos) {
        value = std::string(text.substr(i + 1));
        i = n;
      } else {
        value = std::string(text.substr(i + 1, close - i - 1));
        i = close + 1;
      }
    } else {
      size_t comma = text.find(',', i);
      size_t end = comma == std::string_view::npos ? n : comma;
      value = std::string(base::TrimSpace(text.substr(i, end - i)));
      i = end;
    }
    if (!name.empty()) attrs[std::move(name)] = std::move(value);
  }
  return attrs;
}

base::Result<std::string> resolveURL(const netx::URL& base, std::string_view line) {
  auto ref = netx::URL::Parse(base::TrimSpace(line));
  if (!ref) return base::Fail(ref.error());
  netx::URL resolved = base.ResolveReference(*ref);
  if (resolved.scheme != "http" && resolved.scheme != "https") return base::Fail("unsupported playlist variant URL");
  return resolved.String();
}

base::Result<HLSResult> ParseHLS(std::string_view playlist_url, std::string_view text) {
  auto base_url = netx::URL::Parse(playlist_url);
  if (!base_url || base_url->host.empty()) return base::Fail("invalid playlist URL");

  HLSResult result;
  result.URL = base_url->String();
  std::set<std::string> listed;
  std::optional<std::map<std::string, std::string>> pending;
  bool header_seen = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (line.starts_with(kBOM)) line.remove_prefix(kBOM.size());
    line = base::TrimSpace(line);
    if (line.empty()) continue;
    if (!header_seen) {
      if (line != "#EXTM3U") return base::Fail("response is not an HLS playlist");
      header_seen = true;
      continue;
    }
    if (line.starts_with(kStreamInf)) {
      pending = parseAttributeList(line.substr(kStreamInf.size()));
      continue;
    }
    if (line.front() == '#') continue;
    if (!pending) continue;  // a segment of a media playlist
    auto resolved = resolveURL(*base_url, line);
    if (resolved && listed.insert(*resolved).second) {
      result.Variants.push_back(VariantFromAttributes(*resolved, *pending));
    }
    pending.reset();
  }
  if (!header_seen) return base::Fail("response is not an HLS playlist");
  result.IsMaster = !result.Variants.empty();
  if (!result.IsMaster) {
    HLSVariant self;
    self.URL = result.URL;
    result.Variants.push_back(std::move(self));
  }
  return result;
}

}  // namespace quillon::playlist
