// Framing of an answer on a served connection: status line and headers,
// Content-Length or chunked bodies, HEAD answers, and files sent from the
// kernel.
#include <cstdio>

#include "common/base/strings.h"
#include "common/httpx/clock_text.h"
#include "common/httpx/connection_impl.h"
#include "common/netx/header.h"

namespace quillon::httpx::detail {

// Each thread formats its own stamp, so answers written on different threads share nothing here
// and need no lock.
std::string_view HttpDate() {
  thread_local SecondStamp stamp(kHTTPTimeFormat, true);
  return stamp.Now();
}

// For these statuses Write counts body bytes but drops them, and AppendHead announces neither a
// length nor chunks. A client reads no body after a 204 or 304 and would take stray bytes for the
// next answer.
bool BodyAllowedForStatus(int status) { return !(status < 200 || status == 204 || status == 304); }

void AppendStatusLine(std::string& out, int status) {
  out.append("HTTP/1.1 ");
  out.append(std::to_string(status));
  out.push_back(' ');
  out.append(StatusText(status));
  out.append("\r\n");
}

// Builds a whole answer as one string without a Writer. For 404 the body is "404 Not Found", so
// the head says Content-Length: 13.
std::string ErrorAnswer(int status) {
  std::string body = std::to_string(status) + " " + std::string(StatusText(status));
  std::string out;
  AppendStatusLine(out, status);
  out.append("Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\nDate: ");
  out.append(HttpDate());
  out.append("\r\nContent-Length: ").append(std::to_string(body.size())).append("\r\n\r\n").append(body);
  return out;
}

void Writer::WriteHeader(int status) {
  if (status_ != 0 || hijacked_) return;
  if (status < 100 || status > 999) status = 500;
  // Returning before status_ is set leaves the choice open: WriteHeader(103) followed by
  // WriteHeader(200) sends 200.
  if (status < 200) return;  // informational answers are not sent
  status_ = status;
  // The declared length is taken at this moment. AppendHead skips the header itself and works from
  // declared_, so a Content-Length set after the status is chosen changes nothing.
  std::string_view cl = headers_.Get("Content-Length");
  if (!cl.empty()) {
    uint64_t n = 0;
    bool ok = true;
    // One character that is no digit rejects the whole value: " 42 " is trimmed and gives 42,
    // while "12a" leaves declared_ unset.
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
  // A HEAD answer still needs the count, because AppendHead can announce it as the Content-Length
  // the body would have had.
  if (head_ || !BodyAllowedForStatus(status_)) {
    body_bytes_ += data.size();
    return base::Ok();
  }
  // The piece is refused whole: with 10 declared and 8 written, 3 more bytes give 11 and none of
  // them is buffered. failed_ stays unset, so a later Write of 2 bytes still succeeds.
  if (declared_ && body_bytes_ + data.size() > *declared_) {
    return base::Fail("http: wrote more than the declared Content-Length");
  }
  body_bytes_ += data.size();
  pending_.append(data);
  // Sending early also settles the framing: the final size is unknown here, so without a declared
  // length an HTTP/1.1 body becomes chunked.
  if (pending_.size() >= kFlushThreshold) return Send(false);
  return base::Ok();
}

// With a declared length the bytes go from the file to the socket without
// passing through the body buffer; other answers take the buffered path.
base::Status Writer::WriteFile(int fd, int64_t offset, int64_t length) {
  if (hijacked_) return base::Fail(ErrHijacked());
  if (failed_) return base::Fail(*failed_);
  if (status_ == 0) WriteHeader(200);
  // Chunks need a size line around each piece and HEAD answers only count, so these cases go
  // through Write, which handles both.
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
  // Bytes written before the file must also arrive before it, so they travel behind the head in
  // the same prefix.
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

// Works only until the head goes out. chunked_ needs no clearing, since it is set only while the
// head is being built, and close_ keeps its value.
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
  // Set only on success, so after a failed takeover the handler can still send an ordinary answer.
  if (taken) hijacked_ = true;
  return taken;
}

// The error sticks: Write, WriteFile and Flush return it from now on and Finish gives false. A
// partly sent answer cannot be repaired, so the connection is marked for closing.
base::Status Writer::Fail(base::Error e) {
  failed_ = e;
  close_ = true;
  c_.CancelRequest();
  return base::Fail(std::move(e));
}

// Runs once per answer, guarded by sent_ in both callers, because it also decides chunked_ and
// close_ for everything that follows.
void Writer::AppendHead(std::string& out, bool final) {
  if (c_.srv_->closing.load()) close_ = true;
  AppendStatusLine(out, status_);
  bool has_date = false;
  std::string_view connection_value;
  for (const auto& [name, value] : headers_) {
    // The framing lines are written further down from what is really sent; a copy from the handler
    // could contradict them.
    if (base::EqualFold(name, "Content-Length") || base::EqualFold(name, "Transfer-Encoding")) continue;
    if (base::EqualFold(name, "Connection")) {
      connection_value = value;
      continue;
    }
    if (!netx::IsToken(name)) continue;
    if (base::EqualFold(name, "Date")) has_date = true;
    out.append(name).append(": ");
    // A line break inside a value would end the header line early, so "a\r\nb" goes out as "a",
    // two spaces and "b".
    for (char ch : value) out.push_back(ch == '\r' || ch == '\n' ? ' ' : ch);
    out.append("\r\n");
  }
  if (!has_date) out.append("Date: ").append(HttpDate()).append("\r\n");

  bool body_allowed = BodyAllowedForStatus(status_);
  if (body_allowed) {
    // On the final send pending_ holds the entire body, so its size is the length. For HEAD
    // pending_ is empty, and the declared or counted size stands in.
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
    // HTTP/1.0 closes by default, so staying open has to be said.
    out.append("Connection: keep-alive\r\n");
  }
  out.append("\r\n");
}

base::Status Writer::Send(bool final) {
  if (!sent_) {
    // Nothing has been sent yet, so a wrong declaration can still be dropped: 10 declared and 7
    // written goes out as Content-Length: 7.
    if (final && declared_ && !head_ && *declared_ != pending_.size()) declared_.reset();
    std::string head;
    head.reserve(256 + headers_.size() * 48);
    AppendHead(head, final);
    sent_ = true;
    // The size line is hexadecimal, so 26 bytes are announced as "1a". An empty buffer gets no
    // chunk, because a chunk of size zero ends the body.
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

// True means the answer ended whole and nothing asked for the connection to close.
bool Writer::Finish() {
  if (hijacked_) return false;
  if (failed_) return false;
  if (status_ == 0) WriteHeader(200);
  // Send comes first because building the head may still set close_.
  if (!sent_) return Send(true).has_value() && !close_;
  if (!Send(false)) return false;
  if (chunked_) {
    if (!c_.conn().Write("0\r\n\r\n")) return false;
  }
  // With 10 declared and 7 sent, the client would take the first 3 bytes of the next answer for
  // the rest of this body.
  if (declared_ && !head_ && body_bytes_ != *declared_) return false;  // short body: framing is lost
  return !close_;
}

}  // namespace quillon::httpx::detail
