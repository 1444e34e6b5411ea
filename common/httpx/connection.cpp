// One connection's life: read a request head, route it, read or stream its
// body, run the handler chain, send the answer, and go round again while
// the connection is kept alive.
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <cstring>
#include <ctime>
#include <exception>
#include <limits>

#include "common/base/strings.h"
#include "common/httpx/clock_text.h"
#include "common/httpx/exception_text.h"
#include "common/httpx/server_impl.h"
#include "common/netx/header.h"

namespace quillon::httpx::detail {
namespace {

namespace http = boost::beast::http;
using boost::beast::error_code;

constexpr size_t kInitialBuffer = 4096;
constexpr size_t kFlushThreshold = 64 * 1024;
constexpr uint64_t kMaxDrain = 256 * 1024;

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
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}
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

std::string_view HttpDate() {
  thread_local SecondStamp stamp(kHTTPTimeFormat, true);
  return stamp.Now();
}

bool BodyAllowedForStatus(int status) { return !(status < 200 || status == 204 || status == 304); }

void AppendStatusLine(std::string& out, int status) {
  out.append("HTTP/1.1 ");
  out.append(std::to_string(status));
  out.push_back(' ');
  out.append(StatusText(status));
  out.append("\r\n");
}

std::string ErrorAnswer(int status) {
  std::string body = std::to_string(status) + " " + std::string(StatusText(status));
  std::string out;
  AppendStatusLine(out, status);
  out.append("Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\nDate: ");
  out.append(HttpDate());
  out.append("\r\nContent-Length: ").append(std::to_string(body.size())).append("\r\n\r\n").append(body);
  return out;
}

class Connection;

class Writer final : public ResponseWriter {
 public:
  Writer(Connection& c, Request& req, bool keep_alive)
      : c_(c), head_(req.Method() == "HEAD"), http10_(req.ProtoMajor() == 1 && req.ProtoMinor() == 0),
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
  bool ServeOne(bool first);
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

// ---- Writer ---------------------------------------------------------------

void Writer::WriteHeader(int status) {
  if (status_ != 0 || hijacked_) return;
  if (status < 100 || status > 999) status = 500;
  if (status < 200) return;  // informational answers are not sent
  status_ = status;
  std::string_view cl = headers_.Get("Content-Length");
  if (!cl.empty()) {
    uint64_t n = 0;
    bool ok = true;
    for (char ch : base::TrimSpace(cl)) {
      if (ch < '0' || ch > '9') ok = false;
      else n = n * 10 + static_cast<uint64_t>(ch - '0');
    }
    if (ok) declared_ = n;
  }
  if (base::EqualFold(base::TrimSpace(headers_.Get("Connection")), "close")) close_ = true;
}

base::Status Writer::Write(std::string_view data) {
  if (hijacked_) return base::Fail(ErrHijacked());
  if (failed_) return base::Fail(*failed_);
  if (status_ == 0) WriteHeader(200);
  if (head_ || !BodyAllowedForStatus(status_)) {
    body_bytes_ += data.size();
    return base::Ok();
  }
  if (declared_ && body_bytes_ + data.size() > *declared_) {
    return base::Fail("http: wrote more than the declared Content-Length");
  }
  body_bytes_ += data.size();
  pending_.append(data);
  if (pending_.size() >= kFlushThreshold) return Send(false);
  return base::Ok();
}

// With a declared length the bytes go from the file to the socket without
// passing through the body buffer; other answers take the buffered path.
base::Status Writer::WriteFile(int fd, int64_t offset, int64_t length) {
  if (hijacked_) return base::Fail(ErrHijacked());
  if (failed_) return base::Fail(*failed_);
  if (status_ == 0) WriteHeader(200);
  if (head_ || !BodyAllowedForStatus(status_) || !declared_ || chunked_) {
    return ResponseWriter::WriteFile(fd, offset, length);
  }
  if (body_bytes_ + static_cast<uint64_t>(length) > *declared_) {
    return base::Fail("http: wrote more than the declared Content-Length");
  }
  // The answer's head (on the first call) and buffered body bytes go out
  // with the file's first bytes rather than in packets of their own.
  std::string head;
  if (!sent_) {
    head.reserve(256 + headers_.size() * 48 + pending_.size());
    AppendHead(head, false);
    sent_ = true;
  }
  head.append(pending_);
  pending_.clear();
  body_bytes_ += static_cast<uint64_t>(length);
  auto st = c_.conn().SendFile(head, fd, offset, length);
  return st ? st : Fail(st.error());
}

base::Status Writer::Flush() {
  if (hijacked_) return base::Fail(ErrHijacked());
  if (failed_) return base::Fail(*failed_);
  if (status_ == 0) WriteHeader(200);
  return Send(false);
}

bool Writer::Reset() {
  if (sent_ || hijacked_) return false;
  headers_.Clear();
  status_ = 0;
  declared_.reset();
  body_bytes_ = 0;
  pending_.clear();
  return true;
}

void Writer::SetWriteDeadline(Deadline d) {
  if (!hijacked_) c_.conn().SetWriteDeadline(d);
}

base::Result<Hijacked> Writer::Hijack() {
  if (hijacked_) return base::Fail(ErrHijacked());
  if (sent_) return base::Fail("http: cannot take over a connection whose answer has begun");
  auto taken = c_.TakeOver();
  if (taken) hijacked_ = true;
  return taken;
}

base::Status Writer::Fail(base::Error e) {
  failed_ = e;
  close_ = true;
  c_.CancelRequest();
  return base::Fail(std::move(e));
}

void Writer::AppendHead(std::string& out, bool final) {
  if (c_.srv_->closing.load()) close_ = true;
  AppendStatusLine(out, status_);
  bool has_date = false;
  std::string_view connection_value;
  for (const auto& [name, value] : headers_) {
    if (base::EqualFold(name, "Content-Length") || base::EqualFold(name, "Transfer-Encoding")) continue;
    if (base::EqualFold(name, "Connection")) {
      connection_value = value;
      continue;
    }
    if (!netx::IsToken(name)) continue;
    if (base::EqualFold(name, "Date")) has_date = true;
    out.append(name).append(": ");
    for (char ch : value) out.push_back(ch == '\r' || ch == '\n' ? ' ' : ch);
    out.append("\r\n");
  }
  if (!has_date) out.append("Date: ").append(HttpDate()).append("\r\n");

  bool body_allowed = BodyAllowedForStatus(status_);
  if (body_allowed) {
    if (final) {
      uint64_t length = pending_.size();
      if (head_) length = declared_.value_or(body_bytes_);
      out.append("Content-Length: ").append(std::to_string(length)).append("\r\n");
    } else if (declared_) {
      out.append("Content-Length: ").append(std::to_string(*declared_)).append("\r\n");
    } else if (head_) {
      // A HEAD answer streamed without a length: nothing to frame.
    } else if (!http10_) {
      chunked_ = true;
      out.append("Transfer-Encoding: chunked\r\n");
    } else {
      close_ = true;  // the body ends when the connection does
    }
  }
  if (close_) {
    out.append("Connection: close\r\n");
  } else if (!connection_value.empty()) {
    out.append("Connection: ").append(connection_value).append("\r\n");
  } else if (http10_) {
    out.append("Connection: keep-alive\r\n");
  }
  out.append("\r\n");
}

base::Status Writer::Send(bool final) {
  if (!sent_) {
    if (final && declared_ && !head_ && *declared_ != pending_.size()) declared_.reset();
    std::string head;
    head.reserve(256 + headers_.size() * 48);
    AppendHead(head, final);
    sent_ = true;
    if (chunked_ && !pending_.empty()) {
      char size_line[32];
      int len = std::snprintf(size_line, sizeof(size_line), "%zx\r\n", pending_.size());
      auto st = c_.conn().WriteV({head, {size_line, static_cast<size_t>(len)}, pending_, "\r\n"});
      pending_.clear();
      return st ? st : Fail(st.error());
    }
    auto st = c_.conn().WriteV({head, pending_});
    pending_.clear();
    return st ? st : Fail(st.error());
  }
  if (pending_.empty()) return base::Ok();
  base::Status st;
  if (chunked_) {
    char size_line[32];
    int len = std::snprintf(size_line, sizeof(size_line), "%zx\r\n", pending_.size());
    st = c_.conn().WriteV({{size_line, static_cast<size_t>(len)}, pending_, "\r\n"});
  } else {
    st = c_.conn().Write(pending_);
  }
  pending_.clear();
  return st ? st : Fail(st.error());
}

bool Writer::Finish() {
  if (hijacked_) return false;
  if (failed_) return false;
  if (status_ == 0) WriteHeader(200);
  if (!sent_) return Send(true).has_value() && !close_;
  if (!Send(false)) return false;
  if (chunked_) {
    if (!c_.conn().Write("0\r\n\r\n")) return false;
  }
  if (declared_ && !head_ && body_bytes_ != *declared_) return false;  // short body: framing is lost
  return !close_;
}

// ---- Connection -------------------------------------------------------------

base::Status Connection::Fill() {
  if (start_ == end_) start_ = end_ = 0;
  if (end_ == buf_.size()) {
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    } else {
      size_t cap = std::max<size_t>(srv_->options.max_header_bytes + 8192, 16384);
      size_t grown = std::min(cap, std::max(buf_.size() * 2, kInitialBuffer));
      if (grown <= buf_.size()) return base::Fail("http: request head too large");
      buf_.resize(grown);
    }
  }
  auto n = conn_->Read(buf_.data() + end_, buf_.size() - end_);
  if (!n) return base::Fail(n.error());
  if (*n == 0) return base::Fail("EOF");
  end_ += *n;
  return base::Ok();
}

void Connection::SendError(int status) {
  (void)conn_->Write(ErrorAnswer(status));
  LingerClose();
}

// Reads and drops what the client still sends after an error answer, so
// that closing does not reset the connection before the client read it.
void Connection::LingerClose() {
  conn_->CloseWrite();
  auto until = Clock::now() + std::chrono::seconds(2);
  conn_->SetReadDeadline(until);
  char sink[16384];
  uint64_t dropped = 0;
  while (dropped < 4 * 1024 * 1024) {
    auto n = conn_->Read(sink, sizeof(sink));
    if (!n || *n == 0) break;
    dropped += *n;
  }
}

const base::ContextPtr& Connection::Context() {
  if (!ctx_) {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    {
      std::lock_guard lock(srv_->mu);
      tracked_.cancel_request = cancel;
    }
    if (srv_->closing.load()) cancel();
    int fd = conn_->Fd();
    if (fd >= 0) {
      srv_->watcher.Add(fd, cancel);
      watched_ = true;
    }
  }
  return ctx_;
}

void Connection::CancelRequest() {
  if (cancel_) cancel_();
}

void Connection::EndRequest() {
  if (watched_) {
    srv_->watcher.Remove(conn_->Fd());
    watched_ = false;
  }
  if (cancel_) {
    {
      std::lock_guard lock(srv_->mu);
      tracked_.cancel_request = nullptr;
    }
    cancel_();
  }
  ctx_.reset();
  cancel_ = nullptr;
}

base::Result<Hijacked> Connection::TakeOver() {
  if (watched_) {
    srv_->watcher.Remove(conn_->Fd());
    watched_ = false;
  }
  srv_->Untrack(&tracked_);
  Hijacked out;
  out.buffered.assign(buf_.data() + start_, end_ - start_);
  start_ = end_ = 0;
  conn_->SetReadDeadline(std::nullopt);
  conn_->SetWriteDeadline(std::nullopt);
  out.conn = std::move(conn_);
  return out;
}

// Feeds buffered bytes to the parser once, reading more when it needs them.
base::Status Connection::PumpBody() {
  if (start_ == end_) {
    conn_->SetReadDeadline(body_deadline_);
    if (auto st = Fill(); !st) return st;
  }
  error_code ec;
  size_t used = parser_->put(boost::asio::buffer(buf_.data() + start_, end_ - start_), ec);
  start_ += used;
  if (ec == http::error::need_more) {
    if (used == 0 && start_ == end_) return base::Ok();
    if (used == 0) {
      conn_->SetReadDeadline(body_deadline_);
      return Fill();
    }
    return base::Ok();
  }
  if (ec) {
    if (parser_->too_large) return base::Fail(ErrBodyTooLarge());
    return base::Fail("http: malformed request body: " + ec.message());
  }
  return base::Ok();
}

bool Connection::ReadWholeBody(Request& req) {
  std::string& body = req.MutableBody();
  if (auto cl = req.ContentLength()) body.reserve(static_cast<size_t>(*cl));
  parser_->body_sink = &body;
  while (!parser_->is_done()) {
    auto st = PumpBody();
    if (!st) {
      if (base::Is(st.error(), ErrBodyTooLarge())) {
        SendError(413);
      } else if (st.error().Message().starts_with("http: malformed")) {
        SendError(400);
      }
      return false;
    }
  }
  parser_->body_sink = nullptr;
  return true;
}

base::Result<size_t> Connection::ReadBody(char* buf, size_t n) {
  if (!parser_) return size_t{0};
  if (expect_continue_) {
    expect_continue_ = false;
    if (auto st = conn_->Write("HTTP/1.1 100 Continue\r\n\r\n"); !st) return base::Fail(st.error());
  }
  while (stream_offset_ == stream_pending_.size() && !parser_->is_done()) {
    stream_pending_.clear();
    stream_offset_ = 0;
    parser_->body_sink = &stream_pending_;
    auto st = PumpBody();
    parser_->body_sink = nullptr;
    if (!st) return base::Fail(st.error());
  }
  size_t take = std::min(n, stream_pending_.size() - stream_offset_);
  std::memcpy(buf, stream_pending_.data() + stream_offset_, take);
  stream_offset_ += take;
  return take;
}

// Reads what a handler left of a streamed body so the next request can
// follow; false when too much is left (the connection then closes).
bool Connection::DrainBody() {
  parser_->body_sink = nullptr;
  uint64_t limit = parser_->body_seen + kMaxDrain;
  parser_->max_body = std::min(parser_->max_body, limit);
  while (!parser_->is_done()) {
    if (!PumpBody()) return false;
  }
  return true;
}

bool Connection::ServeOne(bool first) {
  const ServerOptions& opt = srv_->options;
  auto header_timeout = opt.read_header_timeout.count() > 0 ? opt.read_header_timeout : opt.read_timeout;
  auto idle_timeout = opt.idle_timeout.count() > 0 ? opt.idle_timeout : opt.read_timeout;

  // Wait for the first byte of the next request.
  if (start_ == end_) {
    start_ = end_ = 0;
    if (buf_.size() > 64 * 1024) std::string(kInitialBuffer, '\0').swap(buf_);
    tracked_.phase.store(kIdle);
    if (srv_->closing.load()) return false;
    auto wait = first ? header_timeout : idle_timeout;
    conn_->SetReadDeadline(wait.count() > 0 ? Deadline(Clock::now() + wait) : std::nullopt);
    if (!Fill()) return false;
  }
  int expected = kIdle;
  if (!tracked_.phase.compare_exchange_strong(expected, kActive) && expected != kActive) return false;

  auto head_start = Clock::now();
  conn_->SetReadDeadline(header_timeout.count() > 0 ? Deadline(head_start + header_timeout) : std::nullopt);

  Request req;
  req.SetRemoteAddr(remote_);
  req.SetSource(this);
  req_ = &req;
  parser_.emplace(req);
  parser_->header_limit(static_cast<std::uint32_t>(std::min<size_t>(opt.max_header_bytes, UINT32_MAX)));
  // Limits are enforced in Take; an unset Beast limit compares wrongly in
  // Boost 1.74, so give it the largest value instead.
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  struct Cleanup {
    Connection* c;
    ~Cleanup() {
      c->EndRequest();
      c->parser_.reset();
      c->req_ = nullptr;
      c->stream_pending_.clear();
      c->stream_offset_ = 0;
      c->expect_continue_ = false;
    }
  } cleanup{this};

  while (!parser_->is_header_done()) {
    error_code ec;
    size_t used = parser_->put(boost::asio::buffer(buf_.data() + start_, end_ - start_), ec);
    start_ += used;
    if (ec == http::error::need_more) {
      if (!Fill()) {
        if (end_ - start_ > opt.max_header_bytes) SendError(431);
        return false;
      }
      continue;
    }
    if (ec == http::error::header_limit) {
      SendError(431);
      return false;
    }
    if (ec) {
      SendError(400);
      return false;
    }
  }
  if (!req.SetTarget(std::move(parser_->target))) {
    SendError(400);
    return false;
  }
  auto hosts = req.Header().Values("Host");
  if (hosts.size() > 1 || (hosts.empty() && req.ProtoMinor() >= 1 && req.URL().host.empty())) {
    SendError(400);
    return false;
  }
  if (req.Method() == "CONNECT" || !req.URL().host.empty()) {
    req.SetHost(req.URL().host);
  } else if (!hosts.empty()) {
    req.SetHost(std::string(hosts[0]));
  }
  if (auto cl = parser_->content_length()) req.SetContentLength(*cl);

  conn_->SetWriteDeadline(opt.write_timeout.count() > 0 ? Deadline(Clock::now() + opt.write_timeout)
                                                        : std::nullopt);
  body_deadline_ = opt.read_timeout.count() > 0 ? Deadline(head_start + opt.read_timeout) : std::nullopt;

  std::vector<std::pair<std::string, std::string>> params;
  const Route& route = srv_->router->Resolve(req.Method(), req.Path(), params);
  for (auto& [k, v] : params) req.AddParam(std::move(k), std::move(v));

  uint64_t limit = route.options.max_body_bytes.value_or(opt.max_body_bytes);
  parser_->max_body = limit;
  bool has_body = !parser_->is_done();
  if (has_body) {
    if (req.ContentLength() && *req.ContentLength() > limit) {
      SendError(413);
      return false;
    }
    bool wants_continue = req.ProtoMinor() >= 1 && base::EqualFold(req.Header().Get("Expect"), "100-continue") &&
                          start_ == end_;
    if (route.options.stream_body) {
      req.SetStreamsBody(true);
      expect_continue_ = wants_continue;
    } else {
      if (wants_continue && !conn_->Write("HTTP/1.1 100 Continue\r\n\r\n")) return false;
      if (!ReadWholeBody(req)) return false;
    }
  }

  Writer w(*this, req, parser_->keep_alive());
  try {
    Router::Run(route, req, w);
  } catch (...) {
    srv_->Log("http: handler for " + std::string(req.Method()) + " " + std::string(req.Path()) +
              " failed: " + DescribeCurrentException());
    if (w.Reset()) {
      w.CloseAfter();
      w.WriteHeader(500);
    } else {
      w.CloseAfter();
    }
  }
  if (w.hijacked()) return false;
  bool keep = w.Finish();
  if (keep && !parser_->is_done()) keep = DrainBody();
  return keep && !srv_->closing.load();
}

void Connection::Run() {
  srv_->Track(&tracked_);
  buf_.resize(kInitialBuffer);
  bool first = true;
  while (conn_ && ServeOne(first)) first = false;
  if (conn_) {
    srv_->Untrack(&tracked_);
    conn_->Close();
  }
}

}  // namespace

void ServeConnection(const std::shared_ptr<ServerImpl>& srv, std::unique_ptr<Conn> conn) {
  Connection c(srv, std::move(conn));
  c.Run();
}

}  // namespace quillon::httpx::detail
