// The HTTP frame's request reader: request line, header fields, framing
// (Content-Length, chunked bodies and trailers), keep-alive and the body
// limit, all on one connection fed from memory.
#include <algorithm>
#include <cstring>

#include "common/httpx/conn.h"
#include "common/httpx/response.h"
#include "common/httpx/router.h"
#include "common/httpx/server.h"
#include "fuzz/fuzz_target.h"

namespace quillon::fuzz {
namespace {

// A connection that reads the input in pieces sized by its first byte and
// throws away what the server writes.
class MemoryConn final : public httpx::Conn {
 public:
  explicit MemoryConn(std::string_view input) {
    if (!input.empty()) {
      piece_ = 1 + static_cast<unsigned char>(input.front()) % 64;
      input.remove_prefix(1);
    }
    input_ = input;
  }
  base::Result<size_t> Read(void* buf, size_t n) override {
    size_t take = std::min({n, piece_, input_.size()});
    std::memcpy(buf, input_.data(), take);
    input_.remove_prefix(take);
    return take;
  }
  base::Status Write(std::string_view data) override {
    written_ += data.size();
    return base::Ok();
  }
  void Close() override {}
  void Shutdown() override {}
  void SetReadDeadline(httpx::Deadline) override {}
  void SetWriteDeadline(httpx::Deadline) override {}
  std::string RemoteAddr() const override { return "127.0.0.1:40000"; }

 private:
  std::string_view input_;
  size_t piece_ = 4096;
  size_t written_ = 0;
};

std::shared_ptr<httpx::Router> MakeRouter() {
  auto r = std::make_shared<httpx::Router>();
  r->GET("/", [](httpx::Request&, httpx::ResponseWriter& w) { httpx::WriteText(w, 200, "ok"); });
  r->POST("/echo",
          [](httpx::Request& req, httpx::ResponseWriter& w) { httpx::WriteText(w, 200, std::string(req.Body())); });
  httpx::RouteOptions streamed;
  streamed.stream_body = true;
  streamed.max_body_bytes = 4096;
  r->POST(
      "/stream",
      [](httpx::Request& req, httpx::ResponseWriter& w) {
        char buf[512];
        size_t total = 0;
        while (true) {
          auto n = req.ReadBody(buf, sizeof buf);
          if (!n || *n == 0) break;
          total += *n;
        }
        httpx::WriteText(w, 200, std::to_string(total));
      },
      streamed);
  return r;
}

}  // namespace

QUILLON_FUZZ_TARGET(http_frame) {
  static const std::shared_ptr<httpx::Router> router = MakeRouter();
  httpx::ServerOptions options;
  options.max_header_bytes = 2048;
  options.max_body_bytes = 8192;
  options.error_log = [](std::string_view) {};
  httpx::Server server(router, options);
  server.ServeConn(std::make_unique<MemoryConn>(data));
}

}  // namespace quillon::fuzz
