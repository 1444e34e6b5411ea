/*
 * Serves files below a root directory over HTTP, with routes that misbehave on request so that
 * downloads can be caught halfway or made to fail. Plain paths are served directly; /held/ and
 * /held-whole/ send a quarter of the body and wait for Release; /flaky/ answers GETs with 404
 * while failures remain. Server handlers and the test's own calls meet in one HeldGate, guarded by
 * its mutex and keyed by the path without the route prefix. Both held routes therefore share
 * releases, counts and spans for a file.
 */
#include "tests/e2e/engine/static_files.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "common/httpx/router.h"
#include "common/httpx/static.h"
#include "common/httpx/test_support.h"
#include "tests/e2e/engine/engine_process.h"

namespace quillon::e2e {

using namespace std::chrono_literals;

// Handlers hold it through a shared_ptr, so it lives as long as any of them.
struct HeldGate {
  std::mutex mu;
  std::condition_variable changed;
  // Paths are never taken out again: after a release, later requests for the same path pass
  // without waiting, and a release may come before the first request.
  std::set<std::string> released;
  std::map<std::string, int> requests;
  std::map<std::string, std::vector<StaticFiles::Span>> spans;
  std::map<std::string, int> failures_left;  // flaky/<path>: 404s still to give
  std::map<std::string, int> failed;
  std::map<std::string, std::pair<std::string, std::string>> validators;  // ETag, Last-Modified
  bool closing = false;

  // True once the rest may go out.
  bool WaitOpen(const std::string& path, const base::ContextPtr& client) {
    std::unique_lock lock(mu);
    while (!released.count(path) && !closing) {
      if (client->IsDone()) return false;
      changed.wait_for(lock, 100ms);
    }
    return true;
  }
};

namespace {

void ServeHeld(httpx::Request& req, httpx::ResponseWriter& w, const std::filesystem::path& file, HeldGate& gate,
               const std::string& path, bool ranges) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return httpx::Error(w, "not found", 404);
  const std::string content = ReadFile(file);
  uint64_t start = 0, length = content.size();
  int status = 200;
  if (auto range = req.Header().Get("Range"); ranges && !range.empty()) {
    // Exactly one range is accepted. For a 1000-byte file, "bytes=200-599" gives start 200, length
    // 400 and the header "bytes 200-599/1000".
    auto ranges = httpx::ParseRange(range, content.size());
    if (!ranges || ranges->size() != 1) return httpx::Error(w, "one satisfiable range only", 416);
    start = (*ranges)[0].start;
    length = (*ranges)[0].length;
    status = 206;
    w.Header().Set("Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" +
                                        std::to_string(content.size()));
  }
  size_t span = 0;
  // Reached only after the 404 and 416 answers have returned, so those requests are not counted,
  // and neither is HEAD.
  if (req.Method() == "GET") {
    std::lock_guard lock(gate.mu);
    ++gate.requests[path];
    // An index, not a reference: another request for the path may grow the vector and move its
    // elements, but this position stays valid.
    span = gate.spans[path].size();
    gate.spans[path].push_back({start, 0});
  }
  auto sent = [&](uint64_t n) {
    std::lock_guard lock(gate.mu);
    gate.spans[path][span].sent += n;
  };
  {
    std::lock_guard lock(gate.mu);
    if (auto it = gate.validators.find(path); it != gate.validators.end()) {
      if (!it->second.first.empty()) w.Header().Set("ETag", it->second.first);
      if (!it->second.second.empty()) w.Header().Set("Last-Modified", it->second.second);
    }
  }
  w.Header().Set("Content-Type", "application/octet-stream");
  if (ranges) w.Header().Set("Accept-Ranges", "bytes");
  w.Header().Set("Content-Length", std::to_string(length));
  w.WriteHeader(status);
  if (req.Method() == "HEAD") return;
  // A range of 400 bytes sends 100, waits, then sends 300. Below 4 bytes the first part is empty
  // and the whole body waits.
  const uint64_t first = length / 4;
  if (!w.Write(std::string_view(content).substr(start, first)) || !w.Flush()) return;
  sent(first);
  // The mutex is not held while data is written, so Release and the counters work during a
  // transfer.
  if (!gate.WaitOpen(path, req.Context())) return;
  if (w.Write(std::string_view(content).substr(start + first, length - first)) && w.Flush()) sent(length - first);
}

}  // namespace

StaticFiles::StaticFiles(std::filesystem::path root) : gate_(std::make_shared<HeldGate>()) {
  auto router = std::make_shared<httpx::Router>();
  auto serve = [root](httpx::Request& req, httpx::ResponseWriter& w) {
    httpx::ServeFile(req, w, (root / std::string(req.Param("path")).substr(1)).string());
  };
  // Makes the handler for either route. With ranges false a Range header is ignored and the whole
  // file goes out with 200 and no Accept-Ranges.
  auto held = [root, gate = gate_](bool ranges) {
    return [root, gate, ranges](httpx::Request& req, httpx::ResponseWriter& w) {
      std::string path = std::string(req.Param("path")).substr(1);
      if (path.find("..") != std::string::npos) return httpx::Error(w, "invalid URL path", 400);
      ServeHeld(req, w, root / path, *gate, path, ranges);
    };
  };
  auto flaky = [root, gate = gate_](httpx::Request& req, httpx::ResponseWriter& w) {
    std::string path = std::string(req.Param("path")).substr(1);
    if (path.find("..") != std::string::npos) return httpx::Error(w, "invalid URL path", 400);
    if (req.Method() == "GET") {
      std::lock_guard lock(gate->mu);
      // Zero serves the file, a positive number counts down with each 404, and a negative one
      // never changes, so it fails every GET.
      if (int& left = gate->failures_left[path]; left != 0) {
        if (left > 0) --left;
        ++gate->failed[path];
        return httpx::Error(w, "not found", 404);
      }
    }
    httpx::ServeFile(req, w, (root / path).string());
  };
  router->GET("/flaky/*path", flaky);
  router->HEAD("/flaky/*path", flaky);
  router->GET("/held/*path", held(true));
  router->HEAD("/held/*path", held(true));
  router->GET("/held-whole/*path", held(false));
  router->HEAD("/held-whole/*path", held(false));
  router->GET("/*path", serve);
  router->HEAD("/*path", serve);
  server_ = std::make_unique<httpx::testing::TestServer>(router);
}

// Waiting handlers are let go before the server is destroyed, so none of them is still held at the
// gate.
StaticFiles::~StaticFiles() {
  {
    std::lock_guard lock(gate_->mu);
    gate_->closing = true;
  }
  gate_->changed.notify_all();
  server_.reset();
}

std::string StaticFiles::URL(const std::string& path) const { return server_->url("/" + path); }
std::string StaticFiles::HeldURL(const std::string& path) const { return server_->url("/held/" + path); }
std::string StaticFiles::HeldWholeURL(const std::string& path) const { return server_->url("/held-whole/" + path); }

void StaticFiles::Release(const std::string& path) {
  {
    std::lock_guard lock(gate_->mu);
    gate_->released.insert(path);
  }
  gate_->changed.notify_all();
}

int StaticFiles::HeldRequests(const std::string& path) const {
  std::lock_guard lock(gate_->mu);
  auto it = gate_->requests.find(path);
  return it == gate_->requests.end() ? 0 : it->second;
}

std::string StaticFiles::FlakyURL(const std::string& path) const { return server_->url("/flaky/" + path); }

void StaticFiles::FailRequests(const std::string& path, int failures) {
  std::lock_guard lock(gate_->mu);
  gate_->failures_left[path] = failures;
}

int StaticFiles::FailedRequests(const std::string& path) const {
  std::lock_guard lock(gate_->mu);
  auto it = gate_->failed.find(path);
  return it == gate_->failed.end() ? 0 : it->second;
}

void StaticFiles::SetValidators(const std::string& path, const std::string& etag, const std::string& last_modified) {
  std::lock_guard lock(gate_->mu);
  gate_->validators[path] = {etag, last_modified};
}

// Returns a copy, since handlers go on changing the spans once the lock is released.
std::vector<StaticFiles::Span> StaticFiles::HeldSpans(const std::string& path) const {
  std::lock_guard lock(gate_->mu);
  auto it = gate_->spans.find(path);
  return it == gate_->spans.end() ? std::vector<Span>() : it->second;
}

}  // namespace quillon::e2e
