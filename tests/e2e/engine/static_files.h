// A plain file server on 127.0.0.1 over a folder, for media the engine
// downloads in end-to-end tests.
#pragma once

#include <filesystem>
#include <memory>
#include <cstdint>
#include <string>
#include <vector>

namespace quillon::httpx::testing {
class TestServer;
}

namespace quillon::e2e {

struct HeldGate;

class StaticFiles {
 public:
  explicit StaticFiles(std::filesystem::path root);
  ~StaticFiles();
  // http://127.0.0.1:<port>/<path>
  std::string URL(const std::string& path) const;

  // The same file under held/<path>: each answer (ranges included) sends
  // its head and the first quarter of its bytes, then waits until
  // Release(path), the client leaving or the server going away before it
  // sends the rest. A download of it stays running until the test lets it
  // finish.
  std::string HeldURL(const std::string& path) const;
  // The same, from a server that ignores Range: every GET is answered 200
  // with the whole file (its first quarter, then the rest once released),
  // and no answer offers ranges. Spans and requests count with HeldURL's.
  std::string HeldWholeURL(const std::string& path) const;
  void Release(const std::string& path);
  // GET requests answered or being answered for held/<path>.
  int HeldRequests(const std::string& path) const;
  // Per GET request for held/<path>, in arrival order: the offset it asked
  // to start at (0 without Range) and the bytes sent to it so far.
  struct Span {
    uint64_t first = 0, sent = 0;
  };
  std::vector<Span> HeldSpans(const std::string& path) const;
  // The ETag and Last-Modified headers answers for held/<path> carry from
  // now on; an empty value leaves its header out (the default).
  void SetValidators(const std::string& path, const std::string& etag, const std::string& last_modified);

  // The same file under flaky/<path>: its first `failures` GET requests
  // since the call are answered 404 Not Found, later ones served whole. A
  // negative count keeps answering 404 until the next call.
  std::string FlakyURL(const std::string& path) const;
  void FailRequests(const std::string& path, int failures);
  // GET requests answered 404 for flaky/<path> so far.
  int FailedRequests(const std::string& path) const;

 private:
  std::shared_ptr<HeldGate> gate_;
  std::unique_ptr<httpx::testing::TestServer> server_;
};

}  // namespace quillon::e2e
