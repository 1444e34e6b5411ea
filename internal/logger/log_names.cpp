/*
 * Builds and reads the text pieces of log file names: base and extension, the backup time stamp
 * and the plain date. Both parsers check the fixed layout first, then go through ParseDateAt,
 * Digits and FromUTC, so a malformed or impossible time gives nullopt. ParseBackupTime reads back
 * what FormatBackupTime writes, to the millisecond.
 */
#include "internal/logger/log_names.h"

#include <ctime>

namespace quillon::logger {
namespace {

// Reads exactly `width` digits at text[pos].
std::optional<int> Digits(std::string_view text, size_t pos, size_t width) {
  // Text that ends early is refused rather than read past its end.
  if (pos + width > text.size()) return std::nullopt;
  int v = 0;
  for (size_t i = pos; i < pos + width; i++) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

// A calendar time in UTC, refusing fields out of range (February 30th).
std::optional<TimePoint> FromUTC(int year, int month, int day, int hour, int min, int sec, int millis) {
  if (month < 1 || month > 12 || day < 1 || hour > 23 || min > 59 || sec > 59) return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  std::time_t t = timegm(&tm);
  // timegm normalises an overlong day: February 30th 2025 becomes March 2nd, so the changed fields
  // betray it.
  if (tm.tm_mday != day || tm.tm_mon != month - 1) return std::nullopt;
  return std::chrono::system_clock::from_time_t(t) + std::chrono::milliseconds(millis);
}

std::optional<TimePoint> ParseDateAt(std::string_view text, int hour, int min, int sec, int millis) {
  // Only the first ten characters are looked at; the callers check the total length.
  if (text.size() < 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  auto y = Digits(text, 0, 4), m = Digits(text, 5, 2), d = Digits(text, 8, 2);
  if (!y || !m || !d) return std::nullopt;
  return FromUTC(*y, *m, *d, hour, min, sec, millis);
}

}  // namespace

NameParts SplitFileName(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {std::string(name), ""};
  // The extension keeps its dot: "a.b.txt" gives "a.b" and ".txt".
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot))};
}

std::string FormatBackupTime(TimePoint t) {
  // Floor, not truncation, keeps the millisecond part in 0..999 before 1970 too: at -1 ms, secs is
  // -1 and the part is -1 + 1000 = 999.
  auto ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
  auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d-%02d-%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms - secs * 1000));
  return buf;
}

std::optional<TimePoint> ParseBackupTime(std::string_view text) {
  // 2025-03-01T14-05-09.123
  if (text.size() != 23 || text[10] != 'T' || text[13] != '-' || text[16] != '-' || text[19] != '.') {
    return std::nullopt;
  }
  auto h = Digits(text, 11, 2), mi = Digits(text, 14, 2), s = Digits(text, 17, 2), ms = Digits(text, 20, 3);
  if (!h || !mi || !s || !ms) return std::nullopt;
  return ParseDateAt(text.substr(0, 10), *h, *mi, *s, *ms);
}

std::optional<TimePoint> ParseDate(std::string_view text) {
  if (text.size() != 10) return std::nullopt;
  return ParseDateAt(text, 0, 0, 0, 0);
}

}  // namespace quillon::logger
