// Static files from disk: the answer a file server gives, with byte
// ranges (single and multiple), Last-Modified and conditional requests.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"
#include "common/httpx/request.h"
#include "common/httpx/response.h"

namespace quillon::httpx {

// Serves the file or directory at path for req:
// - a request path holding a ".." segment: 400 "invalid URL path";
// - a missing file: 404, an unreadable one: 403, other failures: 500, each
//   with a short plain-text body;
// - a directory is redirected to its path with a trailing "/" and then
//   answered with its index.html or an HTML list of its entries; a
//   request path ending in "/index.html" is redirected to "./";
// - a file gets its type from the extension, else from its first 512
//   bytes; Last-Modified; If-Modified-Since / If-Unmodified-Since /
//   If-None-Match / If-Match / If-Range; Range with 206 (one range) or a
//   multipart/byteranges answer (several), 416 for ranges outside it.
void ServeFile(Request& req, ResponseWriter& w, const std::string& path);

// Decides whether the directory entry at path (the directory's path, "/"
// and the entry's name) may be shown.
using EntryFilter = std::function<bool(const std::string& path)>;
// ServeFile whose directory answers hold only the entries allow accepts: a
// refused index.html is neither served nor listed.
void ServeFile(Request& req, ResponseWriter& w, const std::string& path, const EntryFilter& allow);

// Plain-text error answer: text plus a line feed.
void Error(ResponseWriter& w, std::string_view text, int status);

// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string FormatHTTPTime(std::time_t t);
// Parses the three date forms HTTP allows.
std::optional<std::time_t> ParseHTTPTime(std::string_view text);

struct ByteRange {
  uint64_t start = 0;
  uint64_t length = 0;
};
// The ranges of a Range header for content of size bytes; a range of no
// bytes ("-0", or any range of empty content) does not overlap. Errors read
// "invalid range", or "invalid range: failed to overlap" when every range
// lies past the end.
base::Result<std::vector<ByteRange>> ParseRange(std::string_view header, uint64_t size);

}  // namespace quillon::httpx
