// The response side of a request: status, headers, body, streaming and
// taking over the connection.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/base/error.h"
#include "common/base/json_fwd.h"
#include "common/httpx/conn.h"
#include "common/httpx/headers.h"

namespace quillon::httpx {

// A connection taken over from the server, with every byte the server had
// already read beyond the request head.
struct Hijacked {
  std::unique_ptr<Conn> conn;
  std::string buffered;
};

// "http: connection has been hijacked"
const base::Error& ErrHijacked();

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // Headers to send; changes after the head went out have no effect.
  virtual Headers& Header() = 0;
  // Chooses the status; only the first call counts. Write without it
  // means 200.
  virtual void WriteHeader(int status) = 0;
  // Appends body bytes. They are buffered until Flush, until the buffer is
  // large, or until the handler returns; an answer that was never flushed
  // goes out with a Content-Length. For HEAD requests the bytes are counted
  // and dropped.
  virtual base::Status Write(std::string_view data) = 0;
  // Sends the head and everything buffered now. Without a Content-Length
  // set by the handler the body is sent in chunks (HTTP/1.1) or until the
  // connection closes (HTTP/1.0).
  virtual base::Status Flush() = 0;

  // The chosen status, 0 while none was chosen.
  virtual int Status() const = 0;
  // Body bytes written by the handler so far.
  virtual uint64_t BodyBytes() const = 0;
  // True once bytes of this answer reached the connection.
  virtual bool Committed() const = 0;
  // Forgets status, headers and body when nothing was sent yet; false when
  // too late (crash recovery then cuts the connection).
  virtual bool Reset() = 0;
  // Asks the server to close the connection after this answer.
  virtual void CloseAfter() = 0;
  // Moves the deadline for writing this answer (streams that outlive the
  // server's write time-out).
  virtual void SetWriteDeadline(Deadline d) = 0;

  // Cuts the connection after the handler without ending the answer, so
  // the client sees a broken transfer rather than a short whole one.
  virtual void Abort() {}

  // Takes the connection over; the server neither answers nor reads it
  // again. Fails when something was already sent or the writer has no
  // connection.
  virtual base::Result<Hijacked> Hijack() = 0;

  // Appends length bytes of the open file fd from offset to the body, as
  // Write would. The server's writer sends them from the file without
  // copying them through memory; the default reads and Writes them.
  virtual base::Status WriteFile(int fd, int64_t offset, int64_t length);
};

// Status, "Content-Type: text/plain; charset=utf-8" and the text.
void WriteText(ResponseWriter& w, int status, std::string_view text);
// Status, "Content-Type: application/json; charset=utf-8" and the value as
// compact JSON (invalid UTF-8 replaced, never throws).
void WriteJSON(ResponseWriter& w, int status, const base::Json& value);
void WriteJSON(ResponseWriter& w, int status, const base::OrderedJson& value);
// Compact JSON text of a value; invalid UTF-8 is replaced by U+FFFD.
std::string DumpJSON(const base::Json& value);
std::string DumpJSON(const base::OrderedJson& value);

// The standard reason phrase of a status ("Not Found"), empty when unknown.
std::string_view StatusText(int status);

}  // namespace quillon::httpx
