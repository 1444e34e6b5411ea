// The static-file answer: a file or directory listing with byte ranges,
// conditional requests and multipart/byteranges, streamed from disk in
// fixed-size pieces. The decisions are exposed as plain functions too.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/httpx/request.h"
#include "common/httpx/response.h"

namespace quillon::player::http {

struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
  // "bytes 0-99/1000".
  std::string ContentRange(int64_t size) const;
  bool operator==(const ByteRange&) const = default;
};

// More ranges than this in one request are not worth a multipart answer.
inline constexpr size_t kMaxRanges = 100;

struct RangeRequest {
  enum class Kind {
    kWhole,          // no usable Range: answer the whole file with 200
    kPartial,        // answer the ranges with 206
    kUnsatisfiable,  // 416 with "Content-Range: bytes */size"
    kMalformed,      // 416 without Content-Range
  };
  Kind kind = Kind::kWhole;
  std::vector<ByteRange> ranges;
  std::string error;  // the 416 body for the last two kinds
};

// Reads a Range header against a file of size bytes. Range sets that would
// send more bytes than the file holds, more than kMaxRanges ranges, or more
// than two overlapping ranges are ignored (the whole file is sent once), so a
// request cannot multiply the file on the wire.
RangeRequest ParseRangeHeader(std::string_view header, int64_t size);

// The request headers that conditional answers depend on.
struct Conditions {
  std::string_view method = {};
  std::string_view if_match = {};
  std::string_view if_unmodified_since = {};
  std::string_view if_none_match = {};
  std::string_view if_modified_since = {};
  std::string_view if_range = {};
};

struct ConditionOutcome {
  enum class Kind { kServe, kNotModified, kPreconditionFailed };
  Kind kind = Kind::kServe;
  // False when If-Range does not hold, so the Range header must be ignored.
  bool honour_range = true;
};

// Evaluates the conditions against the file's modification time (seconds;
// nothing when unknown). Files carry no entity tag, so If-Match only holds
// for "*" and If-None-Match only fails for "*".
ConditionOutcome EvaluateConditions(const Conditions& c, std::optional<std::time_t> modified);

// A multipart/byteranges body: part_headers[i] goes before the bytes of
// ranges[i], closing after the last part.
struct MultipartPlan {
  std::string content_type;  // "multipart/byteranges; boundary=..."
  std::vector<std::string> part_headers;
  std::string closing;
  int64_t content_length = 0;
};

MultipartPlan PlanMultipart(const std::vector<ByteRange>& ranges, int64_t size, std::string_view part_type,
                            std::string_view boundary);
// 60 random hexadecimal digits.
std::string NewBoundary();

struct DirEntry {
  std::string name;
  bool is_dir = false;
};

// The HTML list of a directory's entries sorted by name, directories with a
// trailing "/", links relative to the directory.
std::string DirectoryListingHtml(std::vector<DirEntry> entries);

struct ServeFileOptions {
  // The content type for a file name; empty means the media-type table by
  // extension, then sniffing of the first 512 bytes.
  std::function<std::string(std::string_view name)> content_type;
};

// Answers req with the file or directory at path (a path on disk, already
// checked by the caller). A missing file is 404 "404 page not found", an
// unreadable one 403 "403 Forbidden"; a directory requested without a
// trailing "/" is redirected to it, then answered with its index.html or
// the list of its entries; ".../index.html" is redirected to "./".
void ServeFile(httpx::Request& req, httpx::ResponseWriter& w, const std::string& path,
               const ServeFileOptions& options = {});

}  // namespace quillon::player::http
