/*
 * Asks ffprobe about a media URL and boils its JSON down to a few display strings. Probe checks
 * the URL, filters the caller's headers through formatHeaders, runs ffprobe and hands its output
 * to Summarize, which fills a MediaInfo that ToJson can render. A field that ffprobe leaves out or
 * writes as "N/A" stays empty instead of failing the summary; only output that is not a JSON
 * object is an error. The functions share no mutable state.
 */
#include "internal/pkg/mediaprobe/mediaprobe.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

#include "common/base/strings.h"
#include "common/procx/procx.h"
#include "internal/pkg/mediaprobe/media_input.h"

namespace quillon::mediaprobe {

namespace {

// A whole-text decimal number, as ffprobe writes them.
bool ParseNumber(std::string_view s, double& out) {
  // from_chars ignores the locale and stops at the first character it cannot use, so p == end is
  // what refuses "12s". It also reads "inf" and "nan", which the isfinite test turns away.
  if (s.empty()) return false;
  const char* end = s.data() + s.size();
  auto [p, ec] = std::from_chars(s.data(), end, out);
  return ec == std::errc() && p == end && std::isfinite(out);
}

bool ParseInteger(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  const char* end = s.data() + s.size();
  auto [p, ec] = std::from_chars(s.data(), end, out);
  // A number too large for int64_t sets ec and is refused, not wrapped; a leading minus is
  // accepted.
  return ec == std::errc() && p == end;
}

double RoundTwo(double v) { return std::round(v * 100) / 100; }

// The text under key, empty when absent or not text.
std::string_view Text(const base::Json& obj, const char* key) {
  // The view points into the string held by obj, so it must not outlive the parsed document.
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

int64_t Integer(const base::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_integer()) return 0;
  // Unsigned values above INT64_MAX are capped first, since the plain cast would make them
  // negative.
  return it->is_number_unsigned() ? static_cast<int64_t>(std::min<uint64_t>(it->get<uint64_t>(), INT64_MAX))
                                  : it->get<int64_t>();
}

bool HasControl(std::string_view s) {
  // The bytes are read as unsigned: with a signed char, UTF-8 bytes from 0x80 up would be negative
  // and count as below 0x20. A tab counts as a control character too.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

base::OrderedJson ToJson(const MediaInfo& info) {
  base::OrderedJson j = base::OrderedJson::object();
  if (!info.Duration.empty()) j["duration"] = info.Duration;
  if (!info.Resolution.empty()) j["resolution"] = info.Resolution;
  if (info.FPS != 0) j["fps"] = info.FPS;
  if (!info.Size.empty()) j["size"] = info.Size;
  return j;
}

bool shouldReplayHeader(std::string_view name) {
  if (name.empty() || name.front() == ':') return false;
  // Compared as whole names without regard to case, so "TE" is refused and "X-Te" passes. A
  // replayed Accept-Encoding could ask for an encoding ffprobe cannot undo, and Content-Length
  // would announce a body that is not sent.
  static constexpr std::string_view kRefused[] = {"host",
                                                  "te",
                                                  "trailer",
                                                  "upgrade",
                                                  "connection",
                                                  "keep-alive",
                                                  "content-length",
                                                  "accept-encoding",
                                                  "proxy-connection",
                                                  "transfer-encoding",
                                                  "proxy-authenticate",
                                                  "proxy-authorization"};
  for (std::string_view r : kRefused) {
    if (base::EqualFold(name, r)) return false;
  }
  return true;
}

std::string formatHeaders(std::string_view header_block) {
  std::string out;
  for (const std::string& raw : base::Split(header_block, "\n")) {
    // The split is at "\n" only; trimming takes off the "\r" of a CRLF line, so both line endings
    // work.
    std::string_view line = base::TrimSpace(raw);
    size_t colon = line.find(':');
    if (line.empty() || colon == std::string_view::npos || colon == 0) continue;
    std::string_view name = base::TrimSpace(line.substr(0, colon));
    std::string_view value = base::TrimSpace(line.substr(colon + 1));
    // Runs after the trimming, so a "\r" found here lies inside the name or value, where it could
    // start another header line.
    if (name.empty() || value.empty() || HasControl(name) || HasControl(value)) continue;
    if (!shouldReplayHeader(name)) continue;
    out.append(name).append(": ").append(value).append("\r\n");
  }
  return out;
}

std::string FormatDuration(double seconds) {
  // Rounding comes before the split so that it carries: 59.5 becomes 60 and prints "01:00", not
  // "00:60". Hours are not folded into days: 90061 seconds give "25:01:01". The cast needs a value
  // that fits int64_t, which Summarize ensures with its range check.
  auto total = static_cast<int64_t>(std::round(seconds));
  int64_t h = total / 3600, m = (total % 3600) / 60, s = total % 60;
  char buf[64];
  if (h > 0) {
    std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", static_cast<long long>(h), static_cast<long long>(m),
                  static_cast<long long>(s));
  } else {
    std::snprintf(buf, sizeof buf, "%02lld:%02lld", static_cast<long long>(m), static_cast<long long>(s));
  }
  return buf;
}

std::string FormatSize(int64_t bytes) {
  constexpr double kKiB = 1024.0, kMiB = kKiB * 1024, kGiB = kMiB * 1024;
  char buf[64];
  auto b = static_cast<double>(bytes);
  // The unit is chosen from the exact byte count, before printf rounds: 1048575 is still below a
  // MiB and prints "1024.0KB". Negative counts end up in the plain byte form.
  if (b >= kGiB) {
    std::snprintf(buf, sizeof buf, "%.1fGB", b / kGiB);
  } else if (b >= kMiB) {
    std::snprintf(buf, sizeof buf, "%.1fMB", b / kMiB);
  } else if (bytes < 1024) {
    std::snprintf(buf, sizeof buf, "%lldB", static_cast<long long>(bytes));
  } else {
    std::snprintf(buf, sizeof buf, "%.1fKB", b / kKiB);
  }
  return buf;
}

double ParseFrameRate(std::string_view r) {
  double v = 0;
  if (size_t slash = r.find('/'); slash != std::string_view::npos) {
    double a = 0, b = 0;
    // ffprobe writes "0/0" for an unknown rate. A zero on either side gives 0, which ToJson leaves
    // out.
    if (!ParseNumber(r.substr(0, slash), a) || !ParseNumber(r.substr(slash + 1), b) || a == 0 || b == 0) return 0;
    v = a / b;
  } else if (!ParseNumber(r, v)) {
    return 0;
  }
  // Two finite numbers can still overflow when divided, so the quotient is tested again.
  // 30000/1001 is 29.97003 and becomes 29.97.
  return std::isfinite(v) ? RoundTwo(v) : 0;
}

base::Result<MediaInfo> Summarize(std::string_view ffprobe_json) {
  auto parsed = base::ParseJson(ffprobe_json);
  if (!parsed) return base::Fail(base::Wrap(parsed.error(), "failed to parse ffprobe output"));
  const base::Json& j = *parsed;
  if (!j.is_object()) return base::Fail("failed to parse ffprobe output: not an object");
  MediaInfo info;
  if (auto f = j.find("format"); f != j.end() && f->is_object()) {
    // ffprobe writes the format section's duration and size as JSON strings, hence Text and a
    // parse here, while width and height below are real numbers.
    double seconds = 0;
    // Durations past what whole seconds can count are not formatted.
    if (ParseNumber(Text(*f, "duration"), seconds) && seconds >= 0 && seconds < 9e15) {
      info.Duration = FormatDuration(seconds);
    }
    int64_t size = 0;
    if (ParseInteger(Text(*f, "size"), size)) info.Size = FormatSize(size);
  }
  if (auto s = j.find("streams"); s != j.end() && s->is_array()) {
    for (const auto& stream : *s) {
      if (!stream.is_object() || Text(stream, "codec_type") != "video") continue;
      int64_t w = Integer(stream, "width"), h = Integer(stream, "height");
      if (w > 0 && h > 0) info.Resolution = std::to_string(w) + "x" + std::to_string(h);
      if (auto rate = Text(stream, "r_frame_rate"); !rate.empty()) info.FPS = ParseFrameRate(rate);
      // Only the first video stream counts, even when its size or rate is unusable; later ones are
      // not tried in its place.
      break;
    }
  }
  return info;
}

base::Result<MediaInfo> Probe(const base::ContextPtr& ctx, const std::string& ffprobe_path, const std::string& url,
                              std::string_view header_block) {
  if (auto ok = CheckProbeURL(url); !ok) return base::Fail(ok.error());
  // "-v quiet" keeps log lines out of the combined output, which has to be pure JSON for
  // Summarize.
  std::vector<std::string> args = {"-v", "quiet", "-print_format", "json", "-show_format", "-show_streams"};
  for (auto& a : URLInputOptions()) args.push_back(std::move(a));
  if (std::string headers = formatHeaders(header_block); !headers.empty()) {
    args.push_back("-headers");
    args.push_back(std::move(headers));
  }
  // The URL goes last as ffprobe's bare input argument; the protocol list and headers must precede
  // it to apply to it.
  args.push_back(std::string(base::TrimSpace(url)));
  procx::RunResult r = procx::CombinedOutput(ctx, procx::Command{ffprobe_path, std::move(args), {}, {}});
  if (!r.ok()) {
    std::string_view out = base::TrimSpace(r.output);
    // Both branches wrap the run's own error, so a caller can still recognise its cause, such as a
    // deadline that passed.
    if (!out.empty()) return base::Fail(base::WrapWith("ffprobe failed: " + std::string(out), *r.error));
    return base::Fail(base::Wrap(*r.error, "ffprobe failed"));
  }
  return Summarize(r.output);
}

}  // namespace quillon::mediaprobe
