/*
 * Converts stream URL paths to and from percent-encoded form byte by byte, so a multi-byte UTF-8
 * character becomes several escapes. Paths are escaped one segment at a time to keep the slashes
 * between segments; a slash inside a single segment becomes "%2F". Decoding removes one layer and
 * returns an error, not a partial result, for a broken escape.
 */
#include "player/internal/video/url_path.h"

#include "common/base/format.h"
#include "common/base/strings.h"

namespace quillon::player::video {
namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-_.~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string EscapePathSegment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(segment.size());
  // Unsigned, so that c >> 4 stays within 0 to 15 for bytes above 0x7F: 0xC3 gives "C" and "3".
  for (unsigned char c : segment) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string EscapePath(std::string_view path) {
  std::vector<std::string> segments = base::Split(path, "/");
  for (std::string& s : segments) s = EscapePathSegment(s);
  return base::Join(segments, "/");
}

base::Result<std::string> UnescapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      out += path[i];
      continue;
    }
    // A position past the end counts as -1, so "%4" fails just like "%zz".
    int hi = i + 1 < path.size() ? HexValue(path[i + 1]) : -1;
    int lo = i + 2 < path.size() ? HexValue(path[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      return base::Fail("invalid URL escape " + base::Quote(path.substr(i, std::min<size_t>(3, path.size() - i))));
    }
    out += static_cast<char>(hi * 16 + lo);
    // Skips both digits; a decoded "%" is not looked at again, so "%252e" gives "%2e".
    i += 2;
  }
  return out;
}

}  // namespace quillon::player::video
