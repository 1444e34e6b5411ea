/*
 * Turns the text of an HLS playlist into a list of variants with absolute URLs, and renders that
 * list as JSON. ParseHLS walks the lines once, holds a stream-info tag's attribute text until the
 * next URI line, resolves that line against the playlist's own URL and builds a variant from the
 * two. Resolve appends plain paths to a directory prefix computed once and hands other references
 * to resolveURL; both ways must give the same text, because duplicates are found by comparing
 * resolved strings. ForEachAttribute is the one attribute reader behind both the variants and
 * parseAttributeList.
 */
#include "internal/pkg/playlist/playlist.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <unordered_set>

#include "common/base/strings.h"
#include "common/netx/url.h"

namespace quillon::playlist {

namespace {

constexpr std::string_view kBOM = "\xEF\xBB\xBF";
constexpr std::string_view kStreamInf = "#EXT-X-STREAM-INF:";

// The whole text must be a number that fits: "", "12x" and an overflowing value all give 0, which
// ToJson leaves out like an absent attribute.
int64_t ParseInt(std::string_view s) {
  int64_t v = 0;
  const char* end = s.data() + s.size();
  auto [p, ec] = std::from_chars(s.data(), end, v);
  return ec == std::errc() && p == end ? v : 0;
}

// std::from_chars also accepts "inf" and "nan", for which JSON has no number, so these become 0
// too.
double ParseDouble(std::string_view s) {
  double v = 0;
  const char* end = s.data() + s.size();
  auto [p, ec] = std::from_chars(s.data(), end, v);
  return ec == std::errc() && p == end && std::isfinite(v) ? v : 0;
}

// Calls fn(name, value) for each attribute of a tag in order, as
// parseAttributeList reads them; names are trimmed but keep their case.
template <class Fn>
void ForEachAttribute(std::string_view text, Fn&& fn) {
  size_t i = 0;
  const size_t n = text.size();
  while (true) {
    while (i < n && (text[i] == ',' || text[i] == ' ')) ++i;
    if (i >= n) return;
    size_t stop = text.find_first_of("=,", i);
    // A name without "=" ends the whole list, not just its own item: "A=1,FLAG,B=2" yields A
    // alone.
    if (stop == std::string_view::npos || text[stop] == ',') return;
    std::string_view name = base::TrimSpace(text.substr(i, stop - i));
    i = stop + 1;
    std::string_view value;
    if (i < n && text[i] == '"') {
      size_t close = text.find('"', i + 1);
      if (close == std::string_view::npos) {
        // With no closing quote the value takes the rest of the text, commas included, and i = n
        // ends the loop.
        value = text.substr(i + 1);
        i = n;
      } else {
        value = text.substr(i + 1, close - i - 1);
        // Scanning goes on right behind the closing quote, so in A="q"x,B=1 the stray x is read as
        // a name without "=" and ends the list.
        i = close + 1;
      }
    } else {
      size_t comma = text.find(',', i);
      size_t end = comma == std::string_view::npos ? n : comma;
      value = base::TrimSpace(text.substr(i, end - i));
      i = end;
    }
    // An empty name, as in "=5,C=3", is dropped only after its value has been consumed, so C is
    // still read.
    if (!name.empty()) fn(name, value);
  }
}

// The variant of a stream-info tag's attribute text; a later attribute of
// one name replaces an earlier one.
HLSVariant VariantFromAttributes(std::string url, std::string_view attributes) {
  HLSVariant v;
  v.URL = std::move(url);
  ForEachAttribute(attributes, [&v](std::string_view name, std::string_view value) {
    if (base::EqualFold(name, "BANDWIDTH")) {
      v.Bandwidth = ParseInt(value);
    } else if (base::EqualFold(name, "AVERAGE-BANDWIDTH")) {
      v.AverageBandwidth = ParseInt(value);
    } else if (base::EqualFold(name, "FRAME-RATE")) {
      v.FrameRate = ParseDouble(value);
    } else if (base::EqualFold(name, "RESOLUTION")) {
      v.Resolution = value;
    } else if (base::EqualFold(name, "CODECS")) {
      v.Codecs = value;
    } else if (base::EqualFold(name, "NAME")) {
      v.Name = value;
    } else if (base::EqualFold(name, "AUDIO")) {
      v.AudioGroup = value;
    } else if (base::EqualFold(name, "SUBTITLES")) {
      v.SubtitleGroup = value;
    }
  });
  return v;
}

// A reference that resolves by plain joining: a relative path of letters,
// digits and "-_.~/" without "." or ".." segments, which the URL writer
// leaves as it is.
bool IsPlainRelativePath(std::string_view ref) {
  // A leading "/" would replace the path or the host, and a leading "." may be a dot segment.
  // Names like ".hidden.m3u8" are turned away as well, which only costs them the shortcut.
  if (ref.empty() || ref.front() == '/' || ref.front() == '.') return false;
  for (unsigned char c : ref) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.' || c == '~' || c == '/';
    if (!ok) return false;
  }
  return ref.find("/.") == std::string_view::npos;
}

// The base URL's text up to the last "/" of its path, without query and
// fragment: what a plain relative path is appended to.
std::string DirectoryPrefix(const netx::URL& base) {
  netx::URL dir = base;
  dir.raw_query.clear();
  dir.force_query = false;
  dir.fragment.clear();
  std::string text = dir.String();
  if (dir.path.empty()) return text + "/";
  size_t at = text.rfind('/');
  return text.substr(0, at + 1);
}

base::Result<std::string> Resolve(const netx::URL& base, const std::string& prefix, std::string_view line) {
  std::string_view ref = base::TrimSpace(line);
  // An empty prefix turns the shortcut off. The shortcut skips the scheme check in resolveURL, so
  // a prefix may only come from an http or https base.
  if (!prefix.empty() && IsPlainRelativePath(ref)) return prefix + std::string(ref);
  return resolveURL(base, ref);
}

}  // namespace

// Zero and empty fields are left out, so a number that could not be parsed looks the same as one
// that was missing.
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
  ForEachAttribute(text, [&attrs](std::string_view name, std::string_view value) {
    attrs[base::ToUpper(name)] = std::string(value);
  });
  return attrs;
}

base::Result<std::string> resolveURL(const netx::URL& base, std::string_view line) {
  auto ref = netx::URL::Parse(base::TrimSpace(line));
  if (!ref) return base::Fail(ref.error());
  netx::URL resolved = base.ResolveReference(*ref);
  // Checked after resolving, since a relative reference takes its scheme from the base.
  if (resolved.scheme != "http" && resolved.scheme != "https") return base::Fail("unsupported playlist variant URL");
  return resolved.String();
}

base::Result<HLSResult> ParseHLS(std::string_view playlist_url, std::string_view text) {
  auto base_url = netx::URL::Parse(playlist_url);
  if (!base_url || base_url->host.empty()) return base::Fail("invalid playlist URL");

  HLSResult result;
  result.URL = base_url->String();
  // Holds resolved URLs, so two spellings of one address count as one variant.
  std::unordered_set<std::string> listed;
  // The attribute text of the stream-info tag waiting for its URI line.
  std::optional<std::string_view> pending;
  const bool http_base = base_url->scheme == "http" || base_url->scheme == "https";
  const std::string prefix = http_base && base_url->opaque.empty() ? DirectoryPrefix(*base_url) : "";
  bool header_seen = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    // Tested on each line and before trimming, so a mark behind blank lines is still removed from
    // the header line.
    if (line.starts_with(kBOM)) line.remove_prefix(kBOM.size());
    line = base::TrimSpace(line);
    if (line.empty()) continue;
    if (!header_seen) {
      if (line != "#EXTM3U") return base::Fail("response is not an HLS playlist");
      header_seen = true;
      continue;
    }
    if (line.starts_with(kStreamInf)) {
      // A second stream-info tag before any URI line replaces the first. The view points into
      // text, which outlives it.
      pending = line.substr(kStreamInf.size());
      continue;
    }
    // Other tags and comments leave pending alone, so they may stand between a stream-info tag and
    // its URI.
    if (line.front() == '#') continue;
    if (!pending) continue;  // a segment of a media playlist
    auto resolved = Resolve(*base_url, prefix, line);
    // A URI that fails to resolve is skipped without failing the parse; for a repeated one the
    // first listing's attributes stay.
    if (resolved && listed.insert(*resolved).second) {
      result.Variants.push_back(VariantFromAttributes(*resolved, *pending));
    }
    // Cleared even when the URI was rejected, or the next URI line would inherit these attributes.
    pending.reset();
  }
  if (!header_seen) return base::Fail("response is not an HLS playlist");
  // Must be set before the playlist's own entry is added below. A playlist whose variant URIs were
  // all rejected therefore counts as no master.
  result.IsMaster = !result.Variants.empty();
  if (!result.IsMaster) {
    HLSVariant self;
    self.URL = result.URL;
    result.Variants.push_back(std::move(self));
  }
  return result;
}

}  // namespace quillon::playlist
