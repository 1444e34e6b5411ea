#include "internal/pkg/downloader/parser/clean.h"

#include <cstdint>
#include <cstring>

namespace quillon::parser {
namespace {

constexpr char kEsc = '\x1b';
constexpr char kBackspace = '\b';

bool InRange(char c, uint8_t lo, uint8_t hi) {
  auto u = static_cast<uint8_t>(c);
  return u >= lo && u <= hi;
}

// Length of the control sequence starting at s[i] (an ESC), or 0. The three
// byte classes are disjoint, so greedy scanning is the pattern's only match.
size_t ControlSequenceLength(std::string_view s, size_t i) {
  size_t j = i + 1;
  if (j >= s.size() || s[j] != '[') return 0;
  ++j;
  while (j < s.size() && InRange(s[j], 0x30, 0x3f)) ++j;            // parameter bytes 0-?
  while (j < s.size() && InRange(s[j], 0x20, 0x2f)) ++j;            // intermediate bytes space-/
  if (j < s.size() && InRange(s[j], 0x40, 0x7e)) return j + 1 - i;  // final byte @-~
  return 0;
}

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there does
// not start one (overlong forms, surrogates and values past U+10FFFF
// included), decoding as Go's range loop does.
size_t ValidRuneLength(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t c = b(i);
  if (c < 0x80) return 1;
  size_t len;
  uint8_t lo = 0x80, hi = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) {
    len = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    len = 3;
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    len = 4;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < len; ++k) {
    if (b(i + k) < 0x80 || b(i + k) > 0xbf) return 0;
  }
  return len;
}

}  // namespace

std::string_view StripANSI(std::string_view s, std::string& buf) {
  size_t first = s.find(kEsc);
  if (first == std::string_view::npos) return s;
  // Colour sequences sit a few bytes apart, too close for a search per
  // piece to pay: one pass copies the bytes between them.
  buf.resize(s.size());
  char* out = buf.data();
  std::memcpy(out, s.data(), first);
  size_t o = first;
  for (size_t i = first; i < s.size();) {
    if (s[i] == kEsc) {
      if (size_t len = ControlSequenceLength(s, i)) {
        i += len;
        continue;
      }
    }
    out[o++] = s[i++];
  }
  buf.resize(o);
  return buf;
}

std::string_view StripBackspaces(std::string_view s, std::string& buf) {
  if (s.find(kBackspace) == std::string_view::npos) return s;
  buf.clear();
  buf.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len = ValidRuneLength(s, i);
    if (len == 0) {
      buf += "\xef\xbf\xbd";  // U+FFFD
      ++i;
      continue;
    }
    if (s[i] != kBackspace) buf.append(s.data() + i, len);
    i += len;
  }
  return buf;
}

std::string StripANSI(std::string_view s) {
  std::string buf;
  return std::string(StripANSI(s, buf));
}

std::string StripBackspaces(std::string_view s) {
  std::string buf;
  return std::string(StripBackspaces(s, buf));
}

}  // namespace quillon::parser
