/*
 * Holds the process-wide mode in one atomic, so it can be set and read from different threads
 * without a lock.
 */
#include "common/httpx/mode.h"

#include <atomic>

#include "common/base/format.h"

namespace quillon::httpx {
namespace {
std::atomic<RouterMode> g_mode{RouterMode::kRelease};
}  // namespace

// Names match exactly, in lower case; an unknown one returns the error and leaves the mode as it
// was.
base::Status SetRouterMode(std::string_view mode) {
  if (mode == "release") g_mode = RouterMode::kRelease;
  else if (mode == "debug") g_mode = RouterMode::kDebug;
  else if (mode == "test") g_mode = RouterMode::kTest;
  else return base::Fail("unknown router mode " + base::Quote(mode) + " (available modes: debug, release, test)");
  return base::Ok();
}

RouterMode GetRouterMode() { return g_mode.load(); }

std::string_view RouterModeName(RouterMode mode) {
  switch (mode) {
    case RouterMode::kDebug:
      return "debug";
    case RouterMode::kTest:
      return "test";
    default:
      return "release";
  }
}

}  // namespace quillon::httpx
