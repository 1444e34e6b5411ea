// The router mode of a program: "release" (default), "debug" (prints the
// route table when serving starts) or "test".
#pragma once

#include <string_view>

#include "common/base/error.h"

namespace quillon::httpx {

enum class RouterMode { kRelease, kDebug, kTest };

// Sets the process-wide mode; another name is the error
// `unknown router mode "x" (available modes: debug, release, test)`.
base::Status SetRouterMode(std::string_view mode);
RouterMode GetRouterMode();
std::string_view RouterModeName(RouterMode mode);

}  // namespace quillon::httpx
