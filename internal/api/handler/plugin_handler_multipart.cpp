/*
 * Cuts a multipart/form-data body into parts while it arrives. Feed appends each piece to buf_ and
 * Drain runs a state machine over it: preamble, then boundary line, head and data in turn until
 * the closing boundary. Sink calls come in the order OnPartBegin, OnPartData zero or more times,
 * OnPartEnd. Finish runs the same machine once more with at_end set, which turns waiting for more
 * bytes into a failure. ParseMultipart drives the reader with a sink that collects whole parts.
 */
#include "internal/api/handler/plugin_handler_multipart.h"

#include <algorithm>
#include <functional>

#include "common/base/strings.h"
#include "common/netx/mediatype.h"

namespace quillon::handler {
namespace {

// The returned offset counts from the start of hay, not from the search start. The size check
// comes first because forming an iterator past the end is undefined.
size_t Find(std::string_view hay, std::string_view needle, size_t from) {
  if (from > hay.size()) return std::string_view::npos;
  auto it =
      std::search(hay.begin() + from, hay.end(), std::boyer_moore_horspool_searcher(needle.begin(), needle.end()));
  return it == hay.end() ? std::string_view::npos : static_cast<size_t>(it - hay.begin());
}

}  // namespace

// One shared object built on first use, so callers can match it with base::Is.
const base::Error& ErrMultipartMalformed() {
  static const base::Error err = base::Error::Sentinel("multipart: malformed body");
  return err;
}

std::optional<std::string> MultipartBoundary(std::string_view content_type) {
  auto mt = netx::ParseMediaType(content_type);
  if (!mt || mt->type != "multipart/form-data") return std::nullopt;
  // Looked up in lower case: the parser folds parameter names, so BOUNDARY= is found too.
  auto it = mt->params.find("boundary");
  // RFC 2046 caps a boundary at 70 characters.
  if (it == mt->params.end() || it->second.empty() || it->second.size() > 70) return std::nullopt;
  return it->second;
}

MultipartReader::MultipartReader(std::string_view boundary, Sink& sink)
    : delimiter_("\r\n--" + std::string(boundary)), sink_(sink) {
  // A body may start with the boundary itself: read it as if a line end
  // came before, so the one delimiter search finds both forms.
  buf_ = "\r\n";
}

// Keeps the wrapped error, so later Feed and Finish calls return the same one without reading on.
base::Status MultipartReader::Fail(std::string message) {
  state_ = State::kFailed;
  error_ = base::WrapWith(std::move(message), ErrMultipartMalformed());
  return base::Fail(*error_);
}

base::Status MultipartReader::Feed(std::string_view piece) {
  if (state_ == State::kFailed) return base::Fail(*error_);
  if (state_ == State::kDone) return base::Ok();  // the epilogue
  buf_.append(piece);
  return Drain(false);
}

// After the closing boundary Drain has nothing left to check and returns Ok.
base::Status MultipartReader::Finish() {
  if (state_ == State::kFailed) return base::Fail(*error_);
  return Drain(true);
}

base::Status MultipartReader::Drain(bool at_end) {
  // Bytes of a delimiter that may have begun at the end of what is held.
  const size_t keep = delimiter_.size() - 1;
  // Counts the bytes of buf_ already dealt with. They are erased once at the end, so rest and the
  // views given to the sink stay valid inside the loop; a sink must copy what it wants to keep.
  size_t pos = 0;
  auto sink_failed = [&](const base::Error& err) {
    state_ = State::kFailed;
    error_ = err;
    return base::Fail(err);
  };
  for (;;) {
    std::string_view rest = std::string_view(buf_).substr(pos);
    if (state_ == State::kPreamble) {
      size_t at = Find(rest, delimiter_, 0);
      if (at == std::string_view::npos) {
        if (at_end) return Fail("multipart: no boundary in body");
        // With boundary "bnd" the delimiter is 7 bytes and keep is 6: of 100 bytes without a
        // match, 94 go and 6 stay for the next piece.
        if (rest.size() > keep) pos += rest.size() - keep;
        break;
      }
      pos += at + delimiter_.size();
      state_ = State::kBoundaryLine;
    } else if (state_ == State::kBoundaryLine) {
      // Tested before the line end, since a body may stop right after the closing "--". A lone "-"
      // falls through and waits for its next byte.
      if (rest.starts_with("--")) {
        state_ = State::kDone;
        pos = buf_.size();
        break;
      }
      // Blanks may follow a boundary before its line ends.
      size_t eol = rest.find("\r\n");
      if (eol == std::string_view::npos) {
        // A line end still to come would start at least at size - 1.
        if (at_end || (rest.size() > 1 && rest.size() - 1 > kMaxMultipartHeadBytes)) {
          return Fail("multipart: malformed boundary line");
        }
        break;
      }
      if (eol > kMaxMultipartHeadBytes) return Fail("multipart: malformed boundary line");
      // Other text here fails the body: for boundary "b", a line "--bx" leaves "x".
      if (base::TrimSpace(rest.substr(0, eol)) != "") return Fail("multipart: malformed boundary line");
      pos += eol + 2;
      state_ = State::kHead;
      head_scanned_ = 0;
    } else if (state_ == State::kHead) {
      size_t head_len = 0, data_off = 2;
      // Two bytes are needed to tell an empty head, a bare CR LF, from a header line.
      if (rest.size() < 2 && !at_end) break;
      if (!rest.starts_with("\r\n")) {
        // Steps back 3 bytes because the 4-byte terminator may straddle two pieces. The offset
        // stays valid between calls, as a pending head sits at the front of buf_.
        size_t from = head_scanned_ > 3 ? head_scanned_ - 3 : 0;
        size_t end = Find(rest, "\r\n\r\n", from);
        if (end == std::string_view::npos) {
          // A terminator still to come would start at least here.
          if (at_end) return Fail("multipart: part head not terminated");
          if (rest.size() >= 3 && rest.size() - 3 > kMaxMultipartHeadBytes) {
            return Fail("multipart: part head too large");
          }
          head_scanned_ = rest.size();
          break;
        }
        if (end > kMaxMultipartHeadBytes) return Fail("multipart: part head too large");
        head_len = end;
        data_off = end + 4;
      }
      FormPartHead head;
      // Lines without a colon are skipped. If several dispositions parse, a later name or filename
      // replaces the earlier one.
      for (std::string_view line : base::Split(rest.substr(0, head_len), "\r\n")) {
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        if (!base::EqualFold(base::TrimSpace(line.substr(0, colon)), "Content-Disposition")) continue;
        // A disposition that does not parse names no field: the part stays
        // without a name, as one without the header would.
        auto disposition = netx::ParseMediaType(line.substr(colon + 1));
        if (!disposition || disposition->type != "form-data") continue;
        const auto& params = disposition->params;
        if (auto it = params.find("name"); it != params.end()) head.name = it->second;
        if (auto it = params.find("filename"); it != params.end()) head.filename = it->second;
      }
      if (auto st = sink_.OnPartBegin(head); !st) return sink_failed(st.error());
      pos += data_off;
      state_ = State::kData;
    } else if (state_ == State::kData) {
      size_t at = Find(rest, delimiter_, 0);
      if (at == std::string_view::npos) {
        if (at_end) return Fail("multipart: closing boundary missing");
        if (rest.size() > keep) {
          if (auto st = sink_.OnPartData(rest.substr(0, rest.size() - keep)); !st) return sink_failed(st.error());
          pos += rest.size() - keep;
        }
        break;
      }
      // An empty part gets OnPartBegin and OnPartEnd with no OnPartData between.
      if (at > 0) {
        if (auto st = sink_.OnPartData(rest.substr(0, at)); !st) return sink_failed(st.error());
      }
      if (auto st = sink_.OnPartEnd(); !st) return sink_failed(st.error());
      pos += at + delimiter_.size();
      state_ = State::kBoundaryLine;
    } else {
      pos = buf_.size();
      break;
    }
  }
  buf_.erase(0, pos);
  return base::Ok();
}

base::Result<std::vector<FormPart>> ParseMultipart(std::string_view body, std::string_view boundary) {
  class Collect final : public MultipartReader::Sink {
   public:
    base::Status OnPartBegin(const FormPartHead& head) override {
      parts.push_back(FormPart{head.name, head.filename, {}});
      return base::Ok();
    }
    base::Status OnPartData(std::string_view data) override {
      // back() relies on the reader calling OnPartBegin before data.
      parts.back().data.append(data);
      return base::Ok();
    }
    base::Status OnPartEnd() override { return base::Ok(); }
    std::vector<FormPart> parts;
  } collect;
  MultipartReader reader(boundary, collect);
  if (auto st = reader.Feed(body); !st) return base::Fail(st.error());
  if (auto st = reader.Finish(); !st) return base::Fail(st.error());
  // A member of a local is not moved implicitly; without std::move the parts would be copied.
  return std::move(collect.parts);
}

}  // namespace quillon::handler
