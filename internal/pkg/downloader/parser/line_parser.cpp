#include "internal/pkg/downloader/parser/line_parser.h"

#include <re2/re2.h>

#include <vector>

#include "common/base/format.h"
#include "common/base/strings.h"
#include "internal/pkg/downloader/parser/clean.h"
#include "internal/pkg/downloader/parser/parse_float.h"

namespace quillon::parser {
namespace {

base::Status Compile(std::string_view name, const std::string& pattern, std::unique_ptr<re2::RE2>& out) {
  if (pattern.empty()) return base::Ok();
  re2::RE2::Options options;  // RE2's defaults, without its own logging
  options.set_log_errors(false);
  auto re = std::make_unique<re2::RE2>(pattern, options);
  if (!re->ok()) {
    return base::Fail("invalid " + std::string(name) + " pattern " + base::Quote(pattern) + ": " + re->error());
  }
  out = std::move(re);
  return base::Ok();
}

bool Matches(const std::unique_ptr<re2::RE2>& re, std::string_view text) {
  return re && re2::RE2::PartialMatch(text, *re);
}

size_t RuneWidth(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t len = c < 0x80 ? 1 : c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
  return i + len <= s.size() ? len : 1;
}

// Capture group 1 of the last of the non-overlapping matches, scanning left
// to right; an empty match right after the previous match does not count.
// Nothing when the pattern does not match; an empty view when group 1 took
// no part in the match.
std::optional<std::string_view> LastGroup1(const re2::RE2& re, std::string_view text) {
  std::optional<std::string_view> last;
  re2::StringPiece sub[2];
  size_t pos = 0;
  size_t prev_end = std::string_view::npos;
  while (pos <= text.size()) {
    if (!re.Match(text, pos, text.size(), re2::RE2::UNANCHORED, sub, 2)) break;
    size_t start = sub[0].data() - text.data();
    size_t end = start + sub[0].size();
    bool accept = true;
    if (end == pos) {  // an empty match
      if (start == prev_end) accept = false;
      pos = pos < text.size() ? pos + RuneWidth(text, pos) : text.size() + 1;
    } else {
      pos = end;
    }
    prev_end = end;
    if (accept) last = sub[1].data() ? std::string_view(sub[1].data(), sub[1].size()) : std::string_view();
  }
  return last;
}

bool HasGroup(const std::unique_ptr<re2::RE2>& re) { return re && re->NumberOfCapturingGroups() >= 1; }

}  // namespace

LineParser::LineParser() = default;
LineParser::LineParser(LineParser&&) noexcept = default;
LineParser& LineParser::operator=(LineParser&&) noexcept = default;
LineParser::~LineParser() = default;

base::Result<LineParser> NewLineParser(const schema::ConsoleReg& reg) {
  LineParser p;
  const std::pair<std::string_view, std::pair<const std::string*, std::unique_ptr<re2::RE2>*>> order[] = {
      {"percent", {&reg.Percent, &p.percent_}},  {"speed", {&reg.Speed, &p.speed_}},
      {"error", {&reg.Error, &p.error_}},        {"start", {&reg.Start, &p.start_}},
      {"isLive", {&reg.IsLive, &p.is_live_}},    {"destination", {&reg.Destination, &p.destination_}},
  };
  for (const auto& [name, slot] : order) {
    if (auto st = Compile(name, *slot.first, *slot.second); !st) return base::Fail(st.error());
  }
  return p;
}

ParseResult LineParser::Parse(std::string_view line, ParseState& state) const {
  std::string buf;
  std::string_view clean = StripANSI(line, buf);

  if (Matches(error_, clean)) return {{}, std::string(clean)};
  if (Matches(is_live_, clean)) state.IsLive = true;
  if (!state.Ready && Matches(start_, clean)) return {kEventReady, {}};

  // Without a capture group neither pattern can ever count as matched.
  bool percent_matched = false;
  if (HasGroup(percent_)) {
    if (auto group = LastGroup1(*percent_, clean)) {
      if (auto value = ParseFloat(*group)) {
        state.Percent = *value;
        percent_matched = true;
      }
    }
  }
  bool speed_matched = false;
  if (HasGroup(speed_)) {
    if (auto group = LastGroup1(*speed_, clean)) {
      state.Speed = std::string(base::TrimSpace(*group));
      speed_matched = true;
    }
  }

  if (state.Ready || !(percent_matched || speed_matched)) return {};
  state.Ready = true;
  return {kEventReady, {}};
}

std::string LineParser::ParseDestination(std::string_view line) const {
  if (!destination_) return {};
  std::string buf;
  std::string_view clean = StripANSI(line, buf);
  int groups = destination_->NumberOfCapturingGroups();
  std::vector<re2::StringPiece> sub(groups + 1);
  if (!destination_->Match(clean, 0, clean.size(), re2::RE2::UNANCHORED, sub.data(), groups + 1)) return {};
  for (int i = 1; i <= groups; ++i) {
    std::string_view g = base::TrimSpace(std::string_view(sub[i].data() ? sub[i].data() : "", sub[i].size()));
    if (!g.empty()) return std::string(g);
  }
  return {};
}

}  // namespace quillon::parser
