/*
 * Converts between instants and their text, holding an instant as whole Unix seconds plus
 * nanoseconds in [0, 1e9). The factories and the parser all end in FromUnix, which sets up that
 * range; formatting, millisecond rounding and comparison depend on it. Format writes local time
 * with its offset, and Parse subtracts the offset again, so the reader's own zone plays no part.
 * Only formatting consults the process time zone.
 */
#include "common/dbx/timestamp.h"

#include <cstdio>
#include <ctime>

namespace quillon::dbx {

namespace {

using std::chrono::days;
using std::chrono::sys_days;

constexpr int64_t kNanosPerSecond = 1'000'000'000;

// Rounds towards negative infinity, where plain division rounds towards zero: for -1 and 1000 the
// quotient is 0, the remainder is nonzero and the signs differ, giving -1.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The local zone's offset from UTC at the given instant, in whole minutes.
// Offsets with seconds (old local mean times) are cut to minutes so that the
// written text still names exactly the same instant.
int64_t LocalOffsetSeconds(int64_t unix_sec) {
  const time_t t = static_cast<time_t>(unix_sec);
  struct tm local {};
  // A failed conversion falls back to UTC.
  if (localtime_r(&t, &local) == nullptr) return 0;
  // Division cuts towards zero: -17762 becomes -17760. Format uses this same value for the clock
  // time and the suffix, so the two agree.
  return (local.tm_gmtoff / 60) * 60;
}

// Reads exactly n decimal digits.
bool Digits(std::string_view s, size_t& pos, size_t n, int& out) {
  // On failure neither pos nor out changes.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  pos += n;
  out = v;
  return true;
}

bool Expect(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

// "±hh:mm" as seconds east of UTC.
bool ZoneOffset(std::string_view s, size_t& pos, int64_t& offset) {
  if (pos >= s.size() || (s[pos] != '+' && s[pos] != '-')) return false;
  const int sign = s[pos] == '-' ? -1 : 1;
  ++pos;
  int hh = 0, mm = 0;
  if (!Digits(s, pos, 2, hh) || !Expect(s, pos, ':') || !Digits(s, pos, 2, mm)) return false;
  // The hour bound is inclusive, so "+24:00" is accepted.
  if (hh > 24 || mm > 59) return false;
  offset = sign * (hh * 3600 + mm * 60);
  return true;
}

enum class Layout { kSpaceZone, kRfc3339, kSpaceUtc };

std::optional<Timestamp> ParseLayout(std::string_view s, Layout layout) {
  size_t pos = 0;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  if (!Digits(s, pos, 4, y) || !Expect(s, pos, '-') || !Digits(s, pos, 2, mo) || !Expect(s, pos, '-') ||
      !Digits(s, pos, 2, d)) {
    return std::nullopt;
  }
  if (!Expect(s, pos, layout == Layout::kRfc3339 ? 'T' : ' ')) return std::nullopt;
  if (!Digits(s, pos, 2, h) || !Expect(s, pos, ':') || !Digits(s, pos, 2, mi) || !Expect(s, pos, ':') ||
      !Digits(s, pos, 2, sec)) {
    return std::nullopt;
  }
  int64_t nsec = 0;
  // A period counts only with a digit after it; otherwise it stays unread and the zone or end
  // check below rejects the text.
  if (pos + 1 < s.size() && s[pos] == '.' && s[pos + 1] >= '0' && s[pos + 1] <= '9') {
    ++pos;
    int64_t scale = kNanosPerSecond;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (scale > 1) {  // digits beyond nanoseconds are dropped
        scale /= 10;
        // For ".25" the scale falls to 1e8 and then 1e7, adding 200000000 and 50000000.
        nsec += (s[pos] - '0') * scale;
      }
      ++pos;
    }
  }
  int64_t offset = 0;
  switch (layout) {
    case Layout::kSpaceZone:
      if (!ZoneOffset(s, pos, offset)) return std::nullopt;
      break;
    case Layout::kRfc3339:
      if (pos < s.size() && s[pos] == 'Z') {
        ++pos;
      } else if (!ZoneOffset(s, pos, offset)) {
        return std::nullopt;
      }
      break;
    case Layout::kSpaceUtc:
      break;
  }
  // The whole text must be used up, which also keeps a zoned text from passing as kSpaceUtc.
  if (pos != s.size()) return std::nullopt;

  const std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(mo)},
                                        std::chrono::day{static_cast<unsigned>(d)}};
  // ok() rejects dates such as February 30. A leap second written as 60 is refused too.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  const int64_t day_count = sys_days{ymd}.time_since_epoch().count();
  // The offset lies east of UTC, so it is subtracted: 14:05:09+08:00 is 50709 - 28800 = 21909
  // seconds into the day, 06:05:09 UTC.
  const int64_t unix_sec = day_count * 86400 + h * 3600 + mi * 60 + sec - offset;
  return Timestamp::FromUnix(unix_sec, nsec);
}

}  // namespace

Timestamp Timestamp::Now() { return FromTimePoint(std::chrono::system_clock::now()); }

Timestamp Timestamp::FromUnix(int64_t sec, int64_t nsec) {
  Timestamp t;
  // For sec 10 and nsec -1 the floor is -1, giving second 9 and nanosecond 999999999.
  t.sec_ = sec + FloorDiv(nsec, kNanosPerSecond);
  t.nsec_ = static_cast<int32_t>(nsec - FloorDiv(nsec, kNanosPerSecond) * kNanosPerSecond);
  return t;
}

Timestamp Timestamp::FromUnixMilli(int64_t ms) {
  return FromUnix(FloorDiv(ms, 1000), (ms - FloorDiv(ms, 1000) * 1000) * 1'000'000);
}

Timestamp Timestamp::FromTimePoint(std::chrono::system_clock::time_point tp) {
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return FromUnix(0, ns);
}

// Since nsec_ is never negative, cutting it rounds towards the past even before 1970.
int64_t Timestamp::UnixMilli() const { return sec_ * 1000 + nsec_ / 1'000'000; }

std::string Timestamp::Format() const {
  const int64_t offset = LocalOffsetSeconds(sec_);
  const int64_t local = sec_ + offset;
  // Flooring keeps secs_of_day within 0 to 86399 for instants before 1970.
  const int64_t day_count = FloorDiv(local, 86400);
  const int64_t secs_of_day = local - day_count * 86400;
  const std::chrono::year_month_day ymd{sys_days{days{day_count}}};

  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d:%02d", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(secs_of_day / 3600), static_cast<int>(secs_of_day / 60 % 60),
                        static_cast<int>(secs_of_day % 60));
  std::string out(buf, static_cast<size_t>(n));
  // A nonzero fraction has a nonzero digit, so stripping zeros stops before it reaches the period.
  if (nsec_ != 0) {
    std::snprintf(buf, sizeof buf, ".%09d", nsec_);
    std::string frac(buf);
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  // The sign is written separately, so hours and minutes come from the magnitude: -12600 gives
  // "-03:30".
  const int64_t abs_offset = offset < 0 ? -offset : offset;
  n = std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset < 0 ? '-' : '+', static_cast<int>(abs_offset / 3600),
                    static_cast<int>(abs_offset / 60 % 60));
  out.append(buf, static_cast<size_t>(n));
  return out;
}

std::optional<Timestamp> Timestamp::Parse(std::string_view text) {
  for (Layout layout : {Layout::kSpaceZone, Layout::kRfc3339, Layout::kSpaceUtc}) {
    if (auto t = ParseLayout(text, layout)) return t;
  }
  return std::nullopt;
}

Timestamp Timestamp::ParseOrZero(std::string_view text) { return Parse(text).value_or(Timestamp()); }

std::string Timestamp::JsonText() const { return std::to_string(UnixMilli()); }

}  // namespace quillon::dbx
