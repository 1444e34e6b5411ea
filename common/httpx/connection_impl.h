// The pieces of one served connection shared by connection.cpp (reading
// requests and running handlers) and response_writer.cpp (framing answers).
// Private to the package: Beast's parser appears here and nowhere public.
#pragma once

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/httpx/request.h"
#include "common/httpx/response.h"
#include "common/httpx/router.h"
#include "common/httpx/server_impl.h"

namespace quillon::httpx::detail {

namespace http = boost::beast::http;
using boost::beast::error_code;

inline constexpr size_t kInitialBuffer = 4096;
inline constexpr size_t kFlushThreshold = 64 * 1024;
inline constexpr uint64_t kMaxDrain = 256 * 1024;

// The request head and body go straight into a Request; no copy of the
// message is kept by the parser.
class RequestParser final : public http::basic_parser<true> {
 public:
  explicit RequestParser(Request& req) : req_(req) {}

  std::string target;
  std::string* body_sink = nullptr;  // where body bytes go; null: counted only
  uint64_t max_body = UINT64_MAX;
  uint64_t body_seen = 0;
  bool too_large = false;

 private:
  void on_request_impl(http::verb, boost::beast::string_view method, boost::beast::string_view tgt, int version,
                       error_code&) override {
    req_.SetMethod(std::string(method));
    target.assign(tgt.data(), tgt.size());
    req_.SetProto(version / 10, version % 10);
  }
  void on_response_impl(int, boost::beast::string_view, int, error_code&) override {}
  void on_field_impl(http::field, boost::beast::string_view name, boost::beast::string_view value,
                     error_code&) override {
    req_.MutableHeader().AddRaw({name.data(), name.size()}, {value.data(), value.size()});
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(boost::optional<std::uint64_t> const&, error_code&) override {}
  size_t on_body_impl(boost::beast::string_view body, error_code& ec) override { return Take(body, ec); }
  // A declared chunk that cannot fit is refused before any of it arrives.
  void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view, error_code& ec) override {
    if (size > max_body || body_seen > max_body - size) {
      too_large = true;
      ec = http::error::body_limit;
    }
  }
  size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, error_code& ec) override {
    return Take(body, ec);
  }
  void on_finish_impl(error_code&) override {}

  size_t Take(boost::beast::string_view body, error_code& ec) {
    body_seen += body.size();
    if (body_seen > max_body) {
      too_large = true;
      ec = http::error::body_limit;
      return 0;
    }
    if (body_sink) body_sink->append(body.data(), body.size());
    return body.size();
  }

  Request& req_;
};

// The Date header value, computed at most once a second per thread.
std::string_view HttpDate();
bool BodyAllowedForStatus(int status);
void AppendStatusLine(std::string& out, int status);
// A complete "close" answer with a plain-text body naming the status.
std::string ErrorAnswer(int status);

class Connection;

class Writer final : public ResponseWriter {
 public:
  Writer(Connection& c, Request& req, bool keep_alive)
      : c_(c),
        head_(req.Method() == "HEAD"),
        http10_(req.ProtoMajor() == 1 && req.ProtoMinor() == 0),
        close_(!keep_alive) {}

  Headers& Header() override { return headers_; }
  void WriteHeader(int status) override;
  base::Status Write(std::string_view data) override;
  base::Status Flush() override;
  int Status() const override { return status_; }
  uint64_t BodyBytes() const override { return body_bytes_; }
  bool Committed() const override { return sent_; }
  bool Reset() override;
  void CloseAfter() override { close_ = true; }
  void Abort() override {
    close_ = true;
    if (!failed_) failed_ = base::Error::New("http: answer aborted");
  }
  void SetWriteDeadline(Deadline d) override;
  base::Result<Hijacked> Hijack() override;
  base::Status WriteFile(int fd, int64_t offset, int64_t length) override;

  // Sends whatever is left once the handler returned; false when the
  // connection cannot carry another request.
  bool Finish();
  bool hijacked() const { return hijacked_; }
  bool must_close() const { return close_; }

 private:
  base::Status Send(bool final);
  void AppendHead(std::string& out, bool final);
  base::Status Fail(base::Error e);

  Connection& c_;
  bool head_;
  bool http10_;
  bool close_;
  Headers headers_;
  int status_ = 0;
  std::optional<uint64_t> declared_;
  uint64_t body_bytes_ = 0;
  std::string pending_;
  bool sent_ = false;
  bool chunked_ = false;
  bool hijacked_ = false;
  std::optional<base::Error> failed_;
};

class Connection final : public RequestSource {
 public:
  Connection(std::shared_ptr<ServerImpl> srv, std::unique_ptr<Conn> conn)
      : srv_(std::move(srv)), conn_(std::move(conn)), remote_(conn_->RemoteAddr()) {
    tracked_.conn = conn_.get();
  }

  void Run();

  // RequestSource
  base::Result<size_t> ReadBody(char* buf, size_t n) override;
  const base::ContextPtr& Context() override;

  Conn& conn() { return *conn_; }
  void CancelRequest();
  base::Result<Hijacked> TakeOver();

 private:
  friend class Writer;
  // One request from its first byte to its answer; false when the
  // connection must not carry another. The steps below, in order.
  bool ServeOne(bool first);
  // Waits for the first byte of the next request within the idle (or, for
  // the first request, the header) time-out.
  bool AwaitRequest(bool first);
  // Parses the head into req and checks target and Host.
  bool ReadHead(Request& req);
  // Applies the route's body limit, answers 100-continue, and reads the
  // whole body unless the route streams it.
  bool AdmitBody(Request& req, const Route& route, Clock::time_point head_start);
  // Runs the route's handler chain; a throwing handler becomes a 500.
  void Dispatch(const Route& route, Request& req, Writer& w);
  // Sends what the handler left and drains an unread streamed body; true
  // when the connection can carry the next request.
  bool FinishRequest(Writer& w);
  base::Status Fill();
  void SendError(int status);
  void LingerClose();
  bool ReadWholeBody(Request& req);
  base::Status PumpBody();
  void EndRequest();
  bool DrainBody();

  std::shared_ptr<ServerImpl> srv_;
  std::unique_ptr<Conn> conn_;
  std::string remote_;
  Tracked tracked_;
  std::string buf_;
  size_t start_ = 0;
  size_t end_ = 0;

  // Per request.
  std::optional<RequestParser> parser_;
  Request* req_ = nullptr;
  std::string stream_pending_;
  size_t stream_offset_ = 0;
  bool expect_continue_ = false;
  Deadline body_deadline_;
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  bool watched_ = false;
};

}  // namespace quillon::httpx::detail
