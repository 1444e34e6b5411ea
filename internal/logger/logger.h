// The process-wide structured logger: JSON lines to a daily-rotating file and
// a readable copy on standard output. Every call before Init is discarded.
#pragma once

#include <chrono>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <source_location>
#include <string>
#include <string_view>

#include "common/base/error.h"
#include "common/base/format.h"
#include "internal/logger/clock.h"

namespace quillon::logger {

struct Config {
  std::string Level = "info";
  std::string LogDir = "./logs";
  std::string LogFileName = "quillon-core.log";
  int MaxSize = 100;  // megabytes
  int MaxBackups = 5;
  int MaxAge = 30;  // days
  bool Compress = true;
  bool Console = true;
};

Config DefaultConfig();

// A named field of an entry; written in the order given.
struct Field {
  std::string key;
  nlohmann::ordered_json value;
};

inline Field String(std::string key, std::string_view v) { return {std::move(key), std::string(v)}; }
inline Field Int(std::string key, long long v) { return {std::move(key), v}; }
inline Field Bool(std::string key, bool v) { return {std::move(key), v}; }
inline Field Float(std::string key, double v) { return {std::move(key), v}; }
inline Field Err(const base::Error& e) { return {"error", e.Message()}; }
// Seconds with a fraction.
inline Field Duration(std::string key, std::chrono::duration<double> d) { return {std::move(key), d.count()}; }
inline Field Any(std::string key, nlohmann::ordered_json v) { return {std::move(key), std::move(v)}; }

enum class Level { kDebug, kInfo, kWarn, kError, kFatal };

// A format string that remembers where it was written, so formatted calls
// report their caller.
struct Format {
  template <class S>
  Format(const S& s, std::source_location loc = std::source_location::current()) : text(s), where(loc) {}
  std::string_view text;
  std::source_location where;
};

// Builds the process-wide logger (replacing an earlier one). Fails when
// LogDir cannot be created.
base::Status Init(const Config& cfg);
// Init with the clock that stamps entries and picks the day file.
base::Status InitWithClock(const Config& cfg, NowFunc now);
// Flushes both outputs.
void Sync();

// Writes one entry; the structured and formatted calls below end up here.
void Log(Level level, std::string_view msg, std::initializer_list<Field> fields, const std::source_location& where);

inline void Debug(std::string_view msg, std::initializer_list<Field> fields = {},
                  std::source_location where = std::source_location::current()) {
  Log(Level::kDebug, msg, fields, where);
}
inline void Info(std::string_view msg, std::initializer_list<Field> fields = {},
                 std::source_location where = std::source_location::current()) {
  Log(Level::kInfo, msg, fields, where);
}
inline void Warn(std::string_view msg, std::initializer_list<Field> fields = {},
                 std::source_location where = std::source_location::current()) {
  Log(Level::kWarn, msg, fields, where);
}
inline void Error(std::string_view msg, std::initializer_list<Field> fields = {},
                  std::source_location where = std::source_location::current()) {
  Log(Level::kError, msg, fields, where);
}

template <class... A>
void Debugf(Format f, const A&... args) {
  Log(Level::kDebug, base::Sprintf(f.text, args...), {}, f.where);
}
template <class... A>
void Infof(Format f, const A&... args) {
  Log(Level::kInfo, base::Sprintf(f.text, args...), {}, f.where);
}
template <class... A>
void Warnf(Format f, const A&... args) {
  Log(Level::kWarn, base::Sprintf(f.text, args...), {}, f.where);
}
template <class... A>
void Errorf(Format f, const A&... args) {
  Log(Level::kError, base::Sprintf(f.text, args...), {}, f.where);
}
// Writes the entry and ends the process with exit status 1.
template <class... A>
[[noreturn]] void Fatalf(Format f, const A&... args) {
  Log(Level::kFatal, base::Sprintf(f.text, args...), {}, f.where);
  __builtin_unreachable();
}

}  // namespace quillon::logger
