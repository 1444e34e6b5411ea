/*
 * Turns log entries into text, and level names into levels and back. EncodeJSON and EncodeConsole
 * share FormatTime, LevelName and AppendField, so both show the same time, level and field values
 * and differ only in layout. FormatTime and LocalDate both go through SplitLocal, which reads the
 * process's time zone. Nothing is kept between calls.
 */
#include "internal/logger/encoder.h"

#include <ctime>

namespace quillon::logger {
namespace {

using ordered_json = nlohmann::ordered_json;

// Invalid UTF-8 in a message or field must not cost the entry.
std::string Dump(const ordered_json& v) { return v.dump(-1, ' ', false, ordered_json::error_handler_t::replace); }

// ,"key":value
void AppendField(std::string& out, const Field& f) {
  // The comma always comes first. It suits EncodeJSON, where "msg" precedes the fields;
  // EncodeConsole overwrites the first one.
  out += ',';
  out += Dump(f.key);
  out += ':';
  out += Dump(f.value);
}

// Terminal sequences for magenta, blue, yellow and red. They only switch the colour on;
// EncodeConsole adds the reset after the level name.
std::string_view Colour(Level level) {
  switch (level) {
    case Level::kDebug:
      return "\x1b[35m";
    case Level::kInfo:
      return "\x1b[34m";
    case Level::kWarn:
      return "\x1b[33m";
    case Level::kError:
    case Level::kFatal:
      return "\x1b[31m";
  }
  return "";
}

struct LocalParts {
  std::tm tm{};
  int millis = 0;
};

LocalParts SplitLocal(TimePoint t) {
  // Rounding down, not towards zero, keeps millis within 0 to 999 before 1970 as well: 1 ms before
  // the epoch gives ms -1 and secs -1, so millis is -1 + 1000 = 999.
  auto ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
  auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  LocalParts p;
  std::time_t tt = static_cast<std::time_t>(secs);
  localtime_r(&tt, &p.tm);
  p.millis = static_cast<int>(ms - secs * 1000);
  return p;
}

}  // namespace

Level ParseLevel(std::string_view text) {
  if (text == "debug") return Level::kDebug;
  if (text == "warn") return Level::kWarn;
  if (text == "error") return Level::kError;
  return Level::kInfo;
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
    case Level::kFatal:
      return "FATAL";
  }
  return "INFO";
}

std::string FormatTime(TimePoint t) {
  LocalParts p = SplitLocal(t);
  long off = p.tm.tm_gmtoff / 60;
  char sign = off < 0 ? '-' : '+';
  // The sign is taken off before the split, or hours and minutes would each print a minus. An
  // offset of -34200 s is -570 minutes, printed as '-', 09 and 30.
  if (off < 0) off = -off;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02ld%02ld", p.tm.tm_year + 1900, p.tm.tm_mon + 1,
                p.tm.tm_mday, p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec, p.millis, sign, off / 60, off % 60);
  return buf;
}

std::string LocalDate(TimePoint t) {
  LocalParts p = SplitLocal(t);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", p.tm.tm_year + 1900, p.tm.tm_mon + 1, p.tm.tm_mday);
  return buf;
}

std::string ShortCaller(const std::source_location& where) {
  std::string_view path = where.file_name();
  size_t last = path.rfind('/');
  // With last at 0, last - 1 would wrap round and search the whole path. "/src/logger/a.cpp"
  // becomes "logger/a.cpp"; a path with fewer than two slashes stays whole.
  if (last != std::string_view::npos && last > 0) {
    size_t before = path.rfind('/', last - 1);
    if (before != std::string_view::npos) path.remove_prefix(before + 1);
  }
  return std::string(path) + ":" + std::to_string(where.line());
}

std::string EncodeJSON(const Entry& e) {
  // Assembled by hand so that level, time, caller and msg come first in this order, followed by
  // the fields in the caller's order.
  std::string out = "{\"level\":";
  out += Dump(std::string(LevelName(e.level)));
  out += ",\"time\":";
  out += Dump(FormatTime(e.time));
  out += ",\"caller\":";
  out += Dump(e.caller);
  out += ",\"msg\":";
  out += Dump(std::string(e.msg));
  for (const Field& f : e.fields) AppendField(out, f);
  out += "}\n";
  return out;
}

std::string EncodeConsole(const Entry& e) {
  std::string out = FormatTime(e.time);
  out += '\t';
  out += Colour(e.level);
  out += LevelName(e.level);
  out += "\x1b[0m\t";
  out += e.caller;
  out += '\t';
  out += e.msg;
  if (!e.fields.empty()) {
    std::string fields;
    for (const Field& f : e.fields) AppendField(fields, f);
    // Safe to index because fields is non-empty here: ,"id":"t1","n":2 becomes {"id":"t1","n":2
    // and the closing brace follows below.
    fields[0] = '{';  // the first field's separating comma
    out += '\t';
    out += fields;
    out += '}';
  }
  out += '\n';
  return out;
}

}  // namespace quillon::logger
