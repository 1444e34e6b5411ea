// Placeholder until the daily writer lands: entries go to standard error.
#include "internal/logger/logger.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace quillon::logger {
namespace {
std::mutex mu;
bool initialised = false;
}  // namespace

Config DefaultConfig() { return Config{}; }

base::Status Init(const Config&) {
  std::lock_guard lock(mu);
  initialised = true;
  return base::Ok();
}

void Sync() { std::fflush(stderr); }

void Log(Level level, std::string_view msg, std::initializer_list<Field> fields, const std::source_location&) {
  {
    std::lock_guard lock(mu);
    if (initialised) {
      std::fprintf(stderr, "%.*s\n", static_cast<int>(msg.size()), msg.data());
    }
  }
  if (level == Level::kFatal) std::_Exit(1);
}

}  // namespace quillon::logger
