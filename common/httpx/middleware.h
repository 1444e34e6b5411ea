// Middleware every server uses: the per-request access log and crash
// recovery.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "common/httpx/router.h"

namespace quillon::httpx {

using LineSink = std::function<void(std::string_view line)>;

// One line per request, written after the handler: time, status, latency,
// client address, method and quoted path, e.g.
//   [HTTP] 2025/01/02 - 15:04:05 | 200 |   1.204ms | 127.0.0.1 | GET "/api/v1/healthy"
// Default sink: standard output.
Middleware AccessLog(LineSink sink = nullptr);

// A handler that throws is answered 500 with an empty body; the report
// (what was thrown and the stack at the point of recovery) goes to the
// sink, default standard error. When the answer had already begun, the
// connection is closed instead.
Middleware Recovery(LineSink sink = nullptr);

// "1.204ms", "35.1µs", "2.5s": a latency as the access log writes it.
std::string FormatLatency(std::chrono::nanoseconds d);

}  // namespace quillon::httpx
