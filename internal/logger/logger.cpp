/*
 * Keeps one process-wide Core in an atomic shared pointer and sends log entries through it.
 * InitWithClock builds a Core and publishes it; Log loads the current one, filters by level,
 * writes JSON to the file and then, if enabled, a console line. A caller's own reference keeps its
 * Core alive while another Init replaces it.
 */
#include "internal/logger/logger.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <span>

#include "internal/logger/daily_writer.h"
#include "internal/logger/encoder.h"
#include "internal/logger/fs_util.h"

namespace quillon::logger {
namespace {

struct Core {
  Level min_level = Level::kInfo;
  std::unique_ptr<DailyRotateWriter> file;
  bool console = true;
  // Keeps console lines whole, since WriteAll may need several writes for one line.
  std::mutex console_mu;
  NowFunc now;
};

// Never destroyed: threads may still log while the process exits.
std::atomic<std::shared_ptr<Core>>& Current() {
  static auto* current = new std::atomic<std::shared_ptr<Core>>();
  return *current;
}

void ReportWriteError(TimePoint when, const base::Error& err) {
  std::string line = FormatTime(when) + " write error: " + err.Message() + "\n";
  // Standard error is the last resort: a failure there cannot be reported.
  (void)WriteAll(STDERR_FILENO, line, "/dev/stderr");
}

}  // namespace

Config DefaultConfig() { return Config{}; }

base::Status InitWithClock(const Config& cfg, NowFunc now) {
  // On failure an earlier logger stays in place.
  if (auto st = MkdirAll(cfg.LogDir, 0755); !st) return st;
  auto core = std::make_shared<Core>();
  core->min_level = ParseLevel(cfg.Level);
  core->console = cfg.Console;
  // Copied, because the writer below takes now by move.
  core->now = now;
  core->file = std::make_unique<DailyRotateWriter>(cfg, std::move(now));
  Current().store(std::move(core));
  return base::Ok();
}

base::Status Init(const Config& cfg) { return InitWithClock(cfg, SystemClock()); }

void Sync() {
  // Called on the way out, when a failed flush can no longer be logged.
  if (auto core = Current().load()) (void)core->file->Sync();
}

void Log(Level level, std::string_view msg, std::initializer_list<Field> fields, const std::source_location& where) {
  std::shared_ptr<Core> core = Current().load();
  if (core && level >= core->min_level) {
    Entry e;
    e.level = level;
    e.time = core->now();
    e.caller = ShortCaller(where);
    e.msg = msg;
    e.fields = std::span<const Field>(fields.begin(), fields.size());
    // A failed file write doesn't stop the console copy.
    if (auto st = core->file->Write(EncodeJSON(e)); !st) ReportWriteError(e.time, st.error());
    if (core->console) {
      std::string line = EncodeConsole(e);
      std::lock_guard lock(core->console_mu);
      if (auto st = WriteAll(STDOUT_FILENO, line, "/dev/stdout"); !st) ReportWriteError(e.time, st.error());
    }
  }
  // Outside the level check, so a fatal call ends the process even before Init; _Exit skips
  // destructors and atexit handlers.
  if (level == Level::kFatal) {
    Sync();
    std::_Exit(1);
  }
}

}  // namespace quillon::logger
