#include "common/httpx/response.h"

#include <boost/beast/http/status.hpp>

#include "common/base/json.h"

namespace quillon::httpx {

const base::Error& ErrHijacked() {
  static const base::Error e = base::Error::Sentinel("http: connection has been hijacked");
  return e;
}

base::Status ResponseWriter::WriteFile(int fd, int64_t offset, int64_t length) {
  return CopyFileRange(fd, offset, length, [this](std::string_view piece) { return Write(piece); });
}

void WriteText(ResponseWriter& w, int status, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(status);
  // A failed write means the client has gone; there is no one to tell.
  (void)w.Write(text);
}

std::string DumpJSON(const base::Json& value) {
  return value.dump(-1, ' ', false, base::Json::error_handler_t::replace);
}

std::string DumpJSON(const base::OrderedJson& value) {
  return value.dump(-1, ' ', false, base::OrderedJson::error_handler_t::replace);
}

void WriteJSON(ResponseWriter& w, int status, const base::Json& value) {
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(status);
  // A failed write means the client has gone; there is no one to tell.
  (void)w.Write(DumpJSON(value));
}

void WriteJSON(ResponseWriter& w, int status, const base::OrderedJson& value) {
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(status);
  // A failed write means the client has gone; there is no one to tell.
  (void)w.Write(DumpJSON(value));
}

std::string_view StatusText(int status) {
  if (status < 100 || status > 999) return {};
  auto text = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  if (text == "<unknown-status>") return {};
  return {text.data(), text.size()};
}

}  // namespace quillon::httpx
