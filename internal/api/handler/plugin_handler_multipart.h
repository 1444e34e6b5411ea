// multipart/form-data bodies, read as they arrive: part data goes on to a
// sink piece by piece, so a large upload never sits in memory.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"

namespace quillon::handler {

// The head of one part: its form-data name and, for a file part, the file
// name.
struct FormPartHead {
  std::string name;
  std::optional<std::string> filename;  // set for file parts
};

struct FormPart {
  std::string name;
  std::optional<std::string> filename;  // set for file parts
  std::string data;
};

// A part's head lines are held whole; a longer head fails the body.
inline constexpr size_t kMaxMultipartHeadBytes = 16 * 1024;

// What every failure of the reader itself wraps (a sink's own failures are
// passed on as they are).
const base::Error& ErrMultipartMalformed();  // "multipart: malformed body"

// The boundary parameter of a multipart/form-data Content-Type; none when
// the type is another or has no boundary.
std::optional<std::string> MultipartBoundary(std::string_view content_type);

// Reads one body handed over in pieces of any size; the parts seen are the
// same however the body is cut. Holds at most one part head and a
// delimiter's length of data. A failure of the sink stops the reader and is
// returned by that Feed and every later call.
class MultipartReader {
 public:
  class Sink {
   public:
    virtual ~Sink() = default;
    virtual base::Status OnPartBegin(const FormPartHead& head) = 0;
    virtual base::Status OnPartData(std::string_view data) = 0;
    virtual base::Status OnPartEnd() = 0;
  };

  // sink must outlive the reader.
  MultipartReader(std::string_view boundary, Sink& sink);

  // Text before the first boundary and after the closing one is skipped.
  base::Status Feed(std::string_view piece);
  // The body has ended. Fails when it held no boundary, a boundary line or
  // a part's head is malformed, or the closing delimiter is missing.
  base::Status Finish();

 private:
  enum class State { kPreamble, kBoundaryLine, kHead, kData, kDone, kFailed };
  base::Status Drain(bool at_end);
  base::Status Fail(std::string message);

  std::string delimiter_;  // CR LF "--" boundary
  Sink& sink_;
  State state_ = State::kPreamble;
  std::string buf_;
  size_t head_scanned_ = 0;  // bytes of the pending head already searched
  std::optional<base::Error> error_;
};

// Splits a whole body into its parts (the same reader, one piece).
base::Result<std::vector<FormPart>> ParseMultipart(std::string_view body, std::string_view boundary);

}  // namespace quillon::handler
