/*
 * Runs yt-dlp on a page and reduces its JSON to a MediaFormats summary. Extract checks the URL,
 * takes the options from ExtractArgs, cuts the JSON line out of the mixed output and hands it to
 * ParseInfoJSON; when the run fails, ErrorReason supplies the message. The parser reads fields
 * through small typed helpers, so an absent or wrongly typed field becomes empty, 0 or false
 * instead of failing the whole page.
 */
#include "internal/pkg/mediaformats/mediaformats.h"

#include <cmath>
#include <limits>

#include "common/base/strings.h"
#include "common/netx/url.h"
#include "common/procx/procx.h"
#include "internal/pkg/mediaprobe/mediaprobe.h"

namespace quillon::mediaformats {
namespace {

// The text under key, empty when absent or not text.
std::string Text(const base::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// A finite number under key, 0 when absent, not a number or not finite.
double Number(const base::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return 0;
  double v = it->get<double>();
  return std::isfinite(v) ? v : 0;
}

// A whole number under key (a fraction is cut), 0 when absent, negative or
// beyond int64.
int64_t Whole(const base::Json& obj, const char* key) {
  double v = Number(obj, key);
  // The bound sits just under 2^63 (about 9.22e18), since casting a double outside the range of
  // int64 is undefined. A filesize of 1e30 thus becomes 0, which reads as unknown.
  if (v <= 0 || v >= 9.2e18) return 0;
  return static_cast<int64_t>(v);
}

bool Flag(const base::Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

// yt-dlp writes "none" for a stream kind a format lacks and leaves the
// codec out (or null) when it does not know.
std::string Codec(const base::Json& obj, const char* key) {
  std::string c = Text(obj, key);
  return c == "none" ? std::string() : c;
}

// True only for the explicit "none". An absent or null codec is unknown rather than lacking, a
// difference that the result of Codec no longer shows.
bool Lacks(const base::Json& obj, const char* key) { return Text(obj, key) == "none"; }

Format ParseFormat(const base::Json& f) {
  Format out;
  out.ID = Text(f, "format_id");
  out.Ext = Text(f, "ext");
  out.Width = Whole(f, "width");
  out.Height = Whole(f, "height");
  // Keeps two decimals: 29.97002997 * 100 rounds to 2997, which gives 29.97.
  out.FPS = std::round(Number(f, "fps") * 100) / 100;
  out.VideoCodec = Codec(f, "vcodec");
  out.AudioCodec = Codec(f, "acodec");
  // Asks the raw fields through Lacks, because VideoCodec and AudioCodec are empty both for "none"
  // and for unknown. When both codecs are "none", or neither is, both flags stay false.
  out.AudioOnly = Lacks(f, "vcodec") && !Lacks(f, "acodec");
  out.VideoOnly = Lacks(f, "acodec") && !Lacks(f, "vcodec");
  out.Resolution = Text(f, "resolution");
  if (out.Resolution.empty() && out.Width > 0 && out.Height > 0) {
    out.Resolution = std::to_string(out.Width) + "x" + std::to_string(out.Height);
  }
  // Comes after the fallback so that it wins over whatever text or dimensions the format carried.
  if (out.AudioOnly) out.Resolution = "audio only";
  out.Bitrate = std::round(Number(f, "tbr") * 10) / 10;
  out.Size = Whole(f, "filesize");
  // The exact size wins. The estimate is read only when that is 0, and SizeApprox is set only if
  // the estimate is usable: 40000.7 becomes 40000, marked approximate.
  if (out.Size == 0) {
    out.Size = Whole(f, "filesize_approx");
    out.SizeApprox = out.Size > 0;
  }
  out.Protocol = Text(f, "protocol");
  return out;
}

}  // namespace

base::OrderedJson ToJson(const MediaFormats& info) {
  base::OrderedJson j = base::OrderedJson::object();
  j["title"] = info.Title;
  if (info.Duration > 0) j["duration"] = info.Duration;
  if (!info.Thumbnail.empty()) j["thumbnail"] = info.Thumbnail;
  if (!info.Extractor.empty()) j["extractor"] = info.Extractor;
  j["isLive"] = info.IsLive;
  base::OrderedJson formats = base::OrderedJson::array();
  for (const Format& f : info.Formats) {
    base::OrderedJson o = base::OrderedJson::object();
    o["id"] = f.ID;
    if (!f.Ext.empty()) o["ext"] = f.Ext;
    if (!f.Resolution.empty()) o["resolution"] = f.Resolution;
    if (f.Width > 0) o["width"] = f.Width;
    if (f.Height > 0) o["height"] = f.Height;
    if (f.FPS > 0) o["fps"] = f.FPS;
    if (!f.VideoCodec.empty()) o["vcodec"] = f.VideoCodec;
    if (!f.AudioCodec.empty()) o["acodec"] = f.AudioCodec;
    if (f.Bitrate > 0) o["bitrate"] = f.Bitrate;
    if (f.Size > 0) o["size"] = f.Size;
    if (f.SizeApprox) o["sizeApprox"] = true;
    o["audioOnly"] = f.AudioOnly;
    o["videoOnly"] = f.VideoOnly;
    if (!f.Protocol.empty()) o["protocol"] = f.Protocol;
    formats.push_back(std::move(o));
  }
  j["formats"] = std::move(formats);
  j["playlist"] = info.Playlist;
  // A playlist gets its "entries" key even when the list is empty, while a single video has no
  // such key at all.
  if (info.Playlist) {
    base::OrderedJson entries = base::OrderedJson::array();
    for (const Entry& e : info.Entries) {
      base::OrderedJson o = base::OrderedJson::object();
      o["title"] = e.Title;
      if (e.Duration > 0) o["duration"] = e.Duration;
      if (!e.URL.empty()) o["url"] = e.URL;
      entries.push_back(std::move(o));
    }
    j["entries"] = std::move(entries);
  }
  return j;
}

base::Result<MediaFormats> ParseInfoJSON(std::string_view text) {
  auto parsed = base::ParseJson(text);
  if (!parsed) return base::Fail(base::Wrap(parsed.error(), "failed to parse yt-dlp output"));
  const base::Json& j = *parsed;
  if (!j.is_object()) return base::Fail("failed to parse yt-dlp output: not a JSON object");
  MediaFormats out;
  out.Title = Text(j, "title");
  out.Duration = Number(j, "duration");
  // Unlike Whole, Number lets negative values through, so they are reset here to 0, the mark for
  // unknown.
  if (out.Duration < 0) out.Duration = 0;
  out.Thumbnail = Text(j, "thumbnail");
  out.Extractor = Text(j, "extractor_key");
  out.IsLive = Flag(j, "is_live");
  auto entries = j.find("entries");
  // Either sign is enough: the type, or an entries array without it. A page typed as a playlist
  // whose entries are no array is still a playlist, just an empty one.
  if (Text(j, "_type") == "playlist" || (entries != j.end() && entries->is_array())) {
    out.Playlist = true;
    if (entries != j.end() && entries->is_array()) {
      for (const auto& e : *entries) {
        if (!e.is_object()) continue;
        Entry entry;
        entry.Title = Text(e, "title");
        entry.Duration = std::max(0.0, Number(e, "duration"));
        entry.URL = Text(e, "webpage_url");
        if (entry.URL.empty()) entry.URL = Text(e, "url");
        out.Entries.push_back(std::move(entry));
      }
    }
    return out;
  }
  auto formats = j.find("formats");
  // A formats array takes precedence even when it is empty; the fields at the top level are then
  // not read as a format.
  if (formats != j.end() && formats->is_array()) {
    for (const auto& f : *formats) {
      if (f.is_object()) out.Formats.push_back(ParseFormat(f));
    }
  } else if (j.contains("format_id")) {
    // A page with one plain file: the format's fields sit in the video's.
    out.Formats.push_back(ParseFormat(j));
  }
  return out;
}

std::string ErrorReason(std::string_view output) {
  constexpr std::string_view kPrefix = "ERROR: ";
  std::string reason;
  for (const std::string& raw : base::Split(output, "\n")) {
    std::string_view line = base::TrimSpace(raw);
    // Each match overwrites the one before, so the last error wins. A line with nothing after the
    // prefix has lost its final space to the trim, no longer matches and is skipped.
    if (line.starts_with(kPrefix)) reason = std::string(base::TrimSpace(line.substr(kPrefix.size())));
  }
  return reason;
}

std::vector<std::string> ExtractArgs(std::string_view header_block) {
  // No configuration file of the user's may add options (an --exec among
  // them), and warnings stay out of the JSON read from the output.
  std::vector<std::string> args = {"--ignore-config", "--no-warnings", "--no-progress", "-J"};
  for (const std::string& raw : base::Split(mediaprobe::formatHeaders(header_block), "\r\n")) {
    // An empty piece from the split would otherwise become a header argument with no content.
    if (raw.empty()) continue;
    args.push_back("--add-header");
    args.push_back(raw);
  }
  return args;
}

base::Result<MediaFormats> Extract(const base::ContextPtr& ctx, const std::string& ytdlp, const std::string& url,
                                   std::string_view header_block) {
  auto parsed = netx::URL::Parse(url);
  // Checked before anything runs, so a local path, another scheme or a URL without a host never
  // reaches yt-dlp.
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || parsed->host.empty()) {
    return base::Fail("only http and https URLs can be read for formats");
  }
  procx::Command cmd;
  cmd.name = ytdlp.empty() ? "yt-dlp" : ytdlp;
  cmd.args = ExtractArgs(header_block);
  // "--" keeps the URL from ever being read as an option.
  cmd.args.push_back("--");
  cmd.args.push_back(url);
  procx::RunResult run = procx::CombinedOutput(ctx, cmd);
  if (!run.ok()) {
    // Asked before the output is searched for a reason. The context's own error is wrapped, so a
    // caller can still tell a deadline from a page that yt-dlp cannot read.
    if (ctx && ctx->IsDone()) return base::Fail(base::Wrap(*ctx->Err(), "yt-dlp did not answer in time"));
    std::string reason = ErrorReason(run.output);
    if (!reason.empty()) return base::Fail(base::WrapWith(reason, *run.error));
    return base::Fail(base::Wrap(*run.error, "yt-dlp"));
  }
  // Standard error shares the output; the JSON is the one line that holds
  // an object.
  std::string_view out = run.output;
  // Accepts a brace only at the start of a line, so one inside a message is passed over. For
  // "warn" followed by a newline and "{", find gives 4 and start becomes 5, one past the newline.
  size_t start = out.find("\n{");
  start = out.starts_with("{") ? 0 : (start == std::string_view::npos ? start : start + 1);
  if (start == std::string_view::npos) return base::Fail("failed to parse yt-dlp output: no JSON object");
  // The object ends at the end of its line, or of the output; messages printed after it would make
  // the parse fail.
  size_t end = out.find('\n', start);
  return ParseInfoJSON(out.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

}  // namespace quillon::mediaformats
