#include "internal/pkg/downloader/parser/line_parser.h"

#include <re2/re2.h>

#include <array>
#include <vector>

#include "common/base/format.h"
#include "common/base/strings.h"
#include "internal/pkg/downloader/parser/clean.h"
#include "internal/pkg/downloader/parser/parse_float.h"

namespace quillon::parser {

namespace {

// The patterns of a plugin, searched anywhere in a line.
enum Kind { kPercent, kSpeed, kError, kStart, kIsLive, kDestination, kKinds };

base::Status Compile(std::string_view name, const std::string& pattern, const re2::RE2::Options& options,
                     std::unique_ptr<re2::RE2>& out) {
  if (pattern.empty()) return base::Ok();
  auto re = std::make_unique<re2::RE2>(pattern, options);
  if (!re->ok()) {
    return base::Fail("invalid " + std::string(name) + " pattern " + base::Quote(pattern) + ": " + re->error());
  }
  out = std::move(re);
  return base::Ok();
}

size_t RuneWidth(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t len = c < 0x80 ? 1 : c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
  return i + len <= s.size() ? len : 1;
}

std::string_view View(const re2::StringPiece& p) {
  return p.data() ? std::string_view(p.data(), p.size()) : std::string_view();
}

// Capture group 1 of the last of the non-overlapping matches, scanning left
// to right; an empty match right after the previous match does not count.
// Nothing when the pattern does not match; an empty view when group 1 took
// no part in the match. The scan asks only for match bounds (the automaton
// alone answers that); the groups are read once, for the last match.
std::optional<std::string_view> LastGroup1(const re2::RE2& re, std::string_view text) {
  std::optional<std::pair<size_t, size_t>> last;
  re2::StringPiece m;
  size_t pos = 0;
  size_t prev_end = std::string_view::npos;
  while (pos <= text.size()) {
    if (!re.Match(text, pos, text.size(), re2::RE2::UNANCHORED, &m, 1)) break;
    size_t start = m.data() - text.data();
    size_t end = start + m.size();
    bool accept = true;
    if (end == pos) {  // an empty match
      if (start == prev_end) accept = false;
      pos = pos < text.size() ? pos + RuneWidth(text, pos) : text.size() + 1;
    } else {
      pos = end;
    }
    prev_end = end;
    if (accept) last.emplace(start, end);
  }
  if (!last) return std::nullopt;
  re2::StringPiece sub[2];
  if (!re.Match(text, last->first, last->second, re2::RE2::ANCHOR_BOTH, sub, 2)) return std::string_view();
  return View(sub[1]);
}

}  // namespace

struct LineParser::Patterns {
  std::array<std::unique_ptr<re2::RE2>, kKinds> re;
};

LineParser::LineParser(std::unique_ptr<Patterns> patterns) : patterns_(std::move(patterns)) {}
LineParser::LineParser(LineParser&&) noexcept = default;
LineParser& LineParser::operator=(LineParser&&) noexcept = default;
LineParser::~LineParser() = default;

bool LineParser::HasDestination() const { return patterns_->re[kDestination] != nullptr; }

base::Result<LineParser> NewLineParser(const schema::ConsoleReg& reg) {
  auto p = std::make_unique<LineParser::Patterns>();
  re2::RE2::Options options;  // RE2's defaults, without its own logging
  options.set_log_errors(false);
  struct Entry {
    std::string_view name;
    const std::string& pattern;
    std::unique_ptr<re2::RE2>& slot;
  };
  const Entry order[] = {
      {"percent", reg.Percent, p->re[kPercent]}, {"speed", reg.Speed, p->re[kSpeed]},
      {"error", reg.Error, p->re[kError]},       {"start", reg.Start, p->re[kStart]},
      {"isLive", reg.IsLive, p->re[kIsLive]},    {"destination", reg.Destination, p->re[kDestination]},
  };
  for (const Entry& e : order) {
    if (auto st = Compile(e.name, e.pattern, options, e.slot); !st) return base::Fail(st.error());
  }
  return LineParser(std::move(p));
}

ParseResult LineParser::Parse(std::string_view line, ParseState& state) const {
  thread_local std::string buf;
  std::string_view clean = StripANSI(line, buf);
  const Patterns& p = *patterns_;
  auto matches = [&](Kind k) { return p.re[k] && re2::RE2::PartialMatch(clean, *p.re[k]); };

  if (matches(kError)) return {{}, std::string(clean)};
  if (matches(kIsLive)) state.IsLive = true;
  if (!state.Ready && matches(kStart)) return {kEventReady, {}};

  // Without a capture group neither pattern can ever count as matched; the
  // search for the last match tells as well whether there is one.
  bool percent_matched = false;
  if (p.re[kPercent] && p.re[kPercent]->NumberOfCapturingGroups() >= 1) {
    if (auto group = LastGroup1(*p.re[kPercent], clean)) {
      if (auto value = ParseFloat(*group)) {
        state.Percent = *value;
        percent_matched = true;
      }
    }
  }
  bool speed_matched = false;
  if (p.re[kSpeed] && p.re[kSpeed]->NumberOfCapturingGroups() >= 1) {
    if (auto group = LastGroup1(*p.re[kSpeed], clean)) {
      state.Speed = std::string(base::TrimSpace(*group));
      speed_matched = true;
    }
  }

  if (state.Ready || !(percent_matched || speed_matched)) return {};
  state.Ready = true;
  return {kEventReady, {}};
}

std::string LineParser::ParseDestination(std::string_view line) const {
  const re2::RE2* re = patterns_->re[kDestination].get();
  if (!re) return {};
  thread_local std::string buf;
  std::string_view clean = StripANSI(line, buf);
  const int groups = re->NumberOfCapturingGroups();
  thread_local std::vector<re2::StringPiece> sub;
  sub.assign(groups + 1, re2::StringPiece());
  if (!re->Match(clean, 0, clean.size(), re2::RE2::UNANCHORED, sub.data(), groups + 1)) return {};
  for (int i = 1; i <= groups; ++i) {
    std::string_view g = base::TrimSpace(View(sub[i]));
    if (!g.empty()) return std::string(g);
  }
  return {};
}

}  // namespace quillon::parser
