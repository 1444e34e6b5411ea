// One connection's life: read a request head, route it, read or stream its
// body, run the handler chain, send the answer, and go round again while
// the connection is kept alive.
#include <cstring>
#include <exception>
#include <limits>

#include "common/base/strings.h"
#include "common/httpx/connection_impl.h"
#include "common/httpx/exception_text.h"

namespace quillon::httpx::detail {
namespace {

// "http: request head too large": a head, chunk line or trailer that
// outgrew the read buffer.
const base::Error& ErrLineTooLarge() {
  static const base::Error err = base::Error::Sentinel("http: request head too large");
  return err;
}

// The framing a request declares, checked before its body is read: a
// message whose length two readers could take differently is refused and
// its connection closed, so no part of its body is ever read as the next
// request. 0 when the framing is sound, else the status to answer.
int FramingRefusal(const Request& req) {
  std::vector<std::string_view> values = req.Header().Values("Transfer-Encoding");
  if (values.empty()) return 0;
  // HTTP/1.0 has no transfer codings.
  if (req.ProtoMajor() == 1 && req.ProtoMinor() == 0) return 400;
  int chunked = 0;
  bool unknown = false;
  bool empty = false;
  for (std::string_view value : values) {
    for (std::string_view coding : base::Split(value, ",")) {
      coding = base::TrimSpace(coding);
      if (coding.empty()) {
        empty = true;
      } else if (base::EqualFold(coding, "chunked")) {
        ++chunked;
      } else {
        unknown = true;
      }
    }
  }
  if (unknown) return 501;
  if (empty || chunked != 1) return 400;
  // Both lengths at once is how one reader is told one thing and a proxy
  // another.
  if (req.Header().Has("Content-Length")) return 400;
  return 0;
}

// A line feed without its carriage return in what the parser left unread:
// chunk framing it will never accept, so waiting for more is pointless.
bool HasBareLF(std::string_view pending) {
  for (size_t i = 0; i < pending.size(); ++i) {
    if (pending[i] == '\n' && (i == 0 || pending[i - 1] != '\r')) return true;
  }
  return false;
}

// A field line continued on the next line (obs-fold: a line break followed
// by a space or tab) in the head held so far. RFC 9112 5.2 says a server
// must refuse it: readers that join the lines and readers that do not see
// different fields.
bool HasFoldedLine(std::string_view pending) {
  size_t end = pending.find("\r\n\r\n");
  std::string_view head = end == std::string_view::npos ? pending : pending.substr(0, end + 2);
  for (size_t i = 0; i + 2 < head.size(); ++i) {
    if (head[i] == '\r' && head[i + 1] == '\n' && (head[i + 2] == ' ' || head[i + 2] == '\t')) return true;
  }
  return false;
}

}  // namespace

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
      if (grown <= buf_.size()) return base::Fail(ErrLineTooLarge());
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
  // The connection is closed next whether or not the answer got out.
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
      // Unconsumed bytes here are a chunk line or the trailer the parser
      // wants whole.
      if (HasBareLF(std::string_view(buf_.data() + start_, end_ - start_))) {
        return base::Fail(
            base::WrapWith(ErrMalformedBody().Message() + ": bare LF in chunk framing", ErrMalformedBody()));
      }
      if (end_ - start_ > srv_->options.max_header_bytes) return base::Fail(ErrLineTooLarge());
      conn_->SetReadDeadline(body_deadline_);
      return Fill();
    }
    return base::Ok();
  }
  if (ec) {
    if (parser_->too_large) return base::Fail(ErrBodyTooLarge());
    if (ec == http::error::header_limit) return base::Fail(ErrLineTooLarge());
    return base::Fail(base::WrapWith(ErrMalformedBody().Message() + ": " + ec.message(), ErrMalformedBody()));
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
      } else if (base::Is(st.error(), ErrMalformedBody())) {
        SendError(400);
      } else if (base::Is(st.error(), ErrLineTooLarge())) {
        SendError(431);  // an oversized trailer or chunk line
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

bool Connection::AwaitRequest(bool first) {
  const ServerOptions& opt = srv_->options;
  auto header_timeout = opt.read_header_timeout.count() > 0 ? opt.read_header_timeout : opt.read_timeout;
  auto idle_timeout = opt.idle_timeout.count() > 0 ? opt.idle_timeout : opt.read_timeout;
  if (start_ == end_) {
    start_ = end_ = 0;
    if (buf_.size() > 64 * 1024) std::string(kInitialBuffer, '\0').swap(buf_);
    // Back to idle only from active: a connection already chosen to close
    // (to make room, or by a shutdown) stays closing, or it would be chosen
    // again and make room twice.
    int active = kActive;
    tracked_.phase.compare_exchange_strong(active, kIdle);
    if (active == kClosing || srv_->closing.load()) return false;
    auto wait = first ? header_timeout : idle_timeout;
    conn_->SetReadDeadline(wait.count() > 0 ? Deadline(Clock::now() + wait) : std::nullopt);
    if (!Fill()) return false;
  }
  int expected = kIdle;
  return tracked_.phase.compare_exchange_strong(expected, kActive) || expected == kActive;
}

bool Connection::ReadHead(Request& req) {
  const ServerOptions& opt = srv_->options;
  while (!parser_->is_header_done()) {
    if (HasFoldedLine(std::string_view(buf_.data() + start_, end_ - start_))) {
      SendError(400);
      return false;
    }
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
  if (int status = FramingRefusal(req); status != 0) {
    SendError(status);
    return false;
  }
  if (auto cl = parser_->content_length()) req.SetContentLength(*cl);
  return true;
}

bool Connection::AdmitBody(Request& req, const Route& route, Clock::time_point head_start) {
  const ServerOptions& opt = srv_->options;
  conn_->SetWriteDeadline(opt.write_timeout.count() > 0 ? Deadline(Clock::now() + opt.write_timeout) : std::nullopt);
  body_deadline_ = opt.read_timeout.count() > 0 ? Deadline(head_start + opt.read_timeout) : std::nullopt;

  uint64_t limit = route.options.max_body_bytes.value_or(opt.max_body_bytes);
  parser_->max_body = limit;
  if (parser_->is_done()) return true;  // no body
  if (req.ContentLength() && *req.ContentLength() > limit) {
    SendError(413);
    return false;
  }
  bool wants_continue =
      req.ProtoMinor() >= 1 && base::EqualFold(req.Header().Get("Expect"), "100-continue") && start_ == end_;
  if (route.options.stream_body) {
    req.SetStreamsBody(true);
    expect_continue_ = wants_continue;
    return true;
  }
  if (wants_continue && !conn_->Write("HTTP/1.1 100 Continue\r\n\r\n")) return false;
  return ReadWholeBody(req);
}

void Connection::Dispatch(const Route& route, Request& req, Writer& w) {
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
}

bool Connection::FinishRequest(Writer& w) {
  if (w.hijacked()) return false;
  bool keep = w.Finish();
  if (keep && !parser_->is_done()) keep = DrainBody();
  return keep && !srv_->closing.load();
}

bool Connection::ServeOne(bool first) {
  if (!AwaitRequest(first)) return false;
  const ServerOptions& opt = srv_->options;
  auto header_timeout = opt.read_header_timeout.count() > 0 ? opt.read_header_timeout : opt.read_timeout;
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

  if (!ReadHead(req)) return false;
  std::vector<std::pair<std::string, std::string>> params;
  const Route& route = srv_->router->Resolve(req.Method(), req.Path(), params);
  for (auto& [k, v] : params) req.AddParam(std::move(k), std::move(v));
  if (!AdmitBody(req, route, head_start)) return false;

  Writer w(*this, req, parser_->keep_alive());
  Dispatch(route, req, w);
  return FinishRequest(w);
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

void ServeConnection(const std::shared_ptr<ServerImpl>& srv, std::unique_ptr<Conn> conn) {
  Connection c(srv, std::move(conn));
  c.Run();
}

}  // namespace quillon::httpx::detail
