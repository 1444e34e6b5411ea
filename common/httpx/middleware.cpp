/*
 * Wraps the rest of a request's handling in two steps that act around next(): one times it and
 * writes a log line, the other catches what it throws and turns that into a 500 or a closed
 * connection. Both build their text in full, then hand it to the sink, or to a standard descriptor
 * when the sink is empty. AccessLog does not catch, so a request whose exception passes through it
 * gets no line; Recovery has to run inside it for failed requests to be logged.
 */
#include "common/httpx/middleware.h"

#include <execinfo.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "common/base/format.h"
#include "common/httpx/clock_text.h"
#include "common/httpx/exception_text.h"
#include "common/netx/hostport.h"

namespace quillon::httpx {
namespace {

// "2006/01/02 - 15:04:05" in local time.
std::string_view LocalStamp() {
  thread_local detail::SecondStamp stamp("%Y/%m/%d - %H:%M:%S", false);
  return stamp.Now();
}

void WriteFd(int fd, std::string_view text) {
  while (!text.empty()) {
    // write may take only part of the text, so the loop goes on with the rest; an error other than
    // EINTR drops what is left.
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

std::string_view ClientIP(std::string_view remote) {
  // The last colon splits off the port, as IPv6 hosts hold colons too: "[::1]:8080" gives "[::1]",
  // then "::1".
  size_t colon = remote.rfind(':');
  if (colon == std::string_view::npos) return remote;
  std::string_view host = remote.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

}  // namespace

// to_chars gives what printf's %.Ng gives, without printf's cost on
// every request.
std::string FormatLatency(std::chrono::nanoseconds d) {
  char buf[32];
  double ns = static_cast<double>(d.count());
  std::to_chars_result r;
  std::string_view unit;
  if (ns < 1e3) {
    r = std::to_chars(buf, buf + sizeof(buf), ns, std::chars_format::fixed, 0);
    unit = "ns";
  } else if (ns < 1e6) {
    // Precision here counts significant digits, not decimals: 35100 ns gives "35.1µs", and 1204000
    // ns gives "1.204ms" in the next branch.
    r = std::to_chars(buf, buf + sizeof(buf), ns / 1e3, std::chars_format::general, 3);
    unit = "µs";
  } else if (ns < 1e9) {
    r = std::to_chars(buf, buf + sizeof(buf), ns / 1e6, std::chars_format::general, 4);
    unit = "ms";
  } else {
    r = std::to_chars(buf, buf + sizeof(buf), ns / 1e9, std::chars_format::general, 4);
    unit = "s";
  }
  std::string out(buf, r.ptr);
  out.append(unit);
  return out;
}

Middleware AccessLog(LineSink sink) {
  return [sink = std::move(sink)](Request& req, ResponseWriter& w, Next& next) {
    auto start = std::chrono::steady_clock::now();
    next();
    auto latency = std::chrono::steady_clock::now() - start;
    std::string path(req.Path());
    if (!req.RawQuery().empty()) path.append("?").append(req.RawQuery());
    if (path.empty()) path = req.Target();
    // A status still 0 after the handler is logged as 200.
    std::string status = std::to_string(w.Status() == 0 ? 200 : w.Status());
    std::string took = FormatLatency(latency);
    std::string line;
    line.reserve(128 + path.size());
    // " | %3d | %10s | ": both right-aligned, widths counted in bytes.
    line.append("[HTTP] ").append(LocalStamp()).append(" | ");
    line.append(status.size() < 3 ? 3 - status.size() : 0, ' ').append(status).append(" | ");
    // In bytes "µ" counts as two, so "35.1µs" is 7 long and gets 3 spaces.
    line.append(took.size() < 10 ? 10 - took.size() : 0, ' ').append(took).append(" | ");
    line.append(ClientIP(req.RemoteAddr()));
    line.append(" | ").append(req.Method()).append(" ").append(base::Quote(path));
    if (sink) {
      sink(line);
    } else {
      line.push_back('\n');
      WriteFd(1, line);
    }
  };
}

Middleware Recovery(LineSink sink) {
  return [sink = std::move(sink)](Request& req, ResponseWriter& w, Next& next) {
    try {
      next();
    } catch (...) {
      std::string report = "[Recovery] " + std::string(LocalStamp()) + " handler failed on " +
                           std::string(req.Method()) + " " + base::Quote(req.Path()) + ": " +
                           detail::DescribeCurrentException() + "\nstack at recovery:\n";
      void* frames[64];
      int count = ::backtrace(frames, 64);
      if (char** names = ::backtrace_symbols(frames, count)) {
        for (int i = 0; i < count; ++i) report.append("  ").append(names[i]).append("\n");
        // backtrace_symbols returns one malloc'd block that holds the strings too, so one free
        // releases all.
        std::free(names);
      }
      if (w.Reset()) {
        w.WriteHeader(500);
      } else {
        w.CloseAfter();
      }
      if (sink) {
        sink(report);
      } else {
        WriteFd(2, report);
      }
    }
  };
}

}  // namespace quillon::httpx
