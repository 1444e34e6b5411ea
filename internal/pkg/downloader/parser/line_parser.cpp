#include "internal/pkg/downloader/parser/line_parser.h"

#include <re2/re2.h>

#include <array>
#include <vector>

#include "common/base/format.h"
#include "common/base/strings.h"
#include "internal/pkg/downloader/parser/clean.h"
#include "internal/pkg/downloader/parser/literal_filter.h"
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
// no part in the match. The filter ends the scan as soon as the rest of the
// text cannot hold another match, so the usual single match costs one search.
std::optional<std::string_view> LastGroup1(const re2::RE2& re, const LiteralFilter& filter, std::string_view text,
                                           const std::optional<std::string_view>& lowered) {
  std::optional<std::string_view> last;
  re2::StringPiece sub[2];
  size_t pos = 0;
  size_t prev_end = std::string_view::npos;
  while (pos <= text.size() && filter.MayMatch(lowered, pos)) {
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
    if (accept) last = View(sub[1]);
  }
  return last;
}

}  // namespace

struct LineParser::Patterns {
  std::array<std::unique_ptr<re2::RE2>, kKinds> re;
  std::array<LiteralFilter, kKinds> filter;
};

namespace {

// A line without control sequences and in the lowered form the filters
// read, made once per thread for the last line seen: the line handler hands
// the same text to ParseDestination and then to Parse whenever it has no
// backspaces or surrounding blanks to remove, so the second call finds it
// ready. Its buffers are reused, so a line costs no allocation once they
// have grown.
class LineCleaner {
 public:
  struct Cleaned {
    std::string_view clean;
    std::optional<std::string_view> lowered;
  };

  Cleaned Clean(std::string_view line) {
    if (!valid_ || line != input_) {
      input_.assign(line);
      clean_ = StripANSI(input_, clean_buf_);
      lowered_ = LowerASCII(clean_, lower_buf_);
      valid_ = true;
    }
    return {clean_, lowered_};
  }

 private:
  bool valid_ = false;
  std::string input_, clean_buf_, lower_buf_;
  std::string_view clean_;
  std::optional<std::string_view> lowered_;
};

LineCleaner::Cleaned CleanLine(std::string_view line) {
  thread_local LineCleaner cleaner;
  return cleaner.Clean(line);
}

}  // namespace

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
  for (int k = 0; k < kKinds; ++k) {
    if (!p->re[k]) continue;
    p->filter[k] = LiteralFilter::For(*p->re[k]);
  }
  return LineParser(std::move(p));
}

ParseResult LineParser::Parse(std::string_view line, ParseState& state) const {
  const Patterns& p = *patterns_;
  const auto [clean, lowered] = CleanLine(line);
  auto matches = [&](Kind k) {
    return p.re[k] && p.filter[k].MayMatch(lowered) && re2::RE2::PartialMatch(clean, *p.re[k]);
  };

  if (matches(kError)) return {{}, std::string(clean)};
  if (matches(kIsLive)) state.IsLive = true;
  if (!state.Ready && matches(kStart)) return {kEventReady, {}};

  // Without a capture group neither pattern can ever count as matched; the
  // search for the last match tells as well whether there is one.
  auto last_group = [&](Kind k) -> std::optional<std::string_view> {
    if (!p.re[k] || p.re[k]->NumberOfCapturingGroups() < 1) return std::nullopt;
    return LastGroup1(*p.re[k], p.filter[k], clean, lowered);
  };
  bool percent_matched = false;
  if (auto group = last_group(kPercent)) {
    if (auto value = ParseFloat(*group)) {
      state.Percent = *value;
      percent_matched = true;
    }
  }
  bool speed_matched = false;
  if (auto group = last_group(kSpeed)) {
    state.Speed.assign(base::TrimSpace(*group));
    speed_matched = true;
  }

  if (state.Ready || !(percent_matched || speed_matched)) return {};
  state.Ready = true;
  return {kEventReady, {}};
}

std::string LineParser::ParseDestination(std::string_view line) const {
  const Patterns& p = *patterns_;
  const re2::RE2* re = p.re[kDestination].get();
  if (!re) return {};
  const auto [clean, lowered] = CleanLine(line);
  if (!p.filter[kDestination].MayMatch(lowered)) return {};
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
