/*
 * Percent-escapes and unescapes the parts of a URL and splits a raw query into decoded pairs.
 * ShouldEscape is the one table of which bytes each mode leaves literal: Escape follows it for
 * output, Unescape uses it to refuse literal bytes in hosts and zones, and ValidEncoded uses it
 * for text that is escaped already. ParseQuery splits first and decodes afterwards, so an escaped
 * separator stays part of its key or value.
 */
#include "common/netx/escape.h"

#include "common/base/format.h"

namespace quillon::netx {
namespace {

// Letters and digits stay literal in each mode; the rest depends on the mode, and a byte that no
// case settles is escaped. That default covers "%", space, control bytes and bytes from 0x80 up.
bool ShouldEscape(unsigned char c, Encoding mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  if (mode == Encoding::kHost || mode == Encoding::kZone) {
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '[':
      case ']':
      case '<':
      case '>':
      case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (mode) {
        case Encoding::kPath:
          // A whole path keeps its "/", ";" and "," as they are; only "?" would end it early.
          return c == '?';
        case Encoding::kPathSegment:
          return c == '/' || c == ';' || c == ',' || c == '?';
        case Encoding::kUserPassword:
          // These four would move the borders of "user:password@host" or end the authority.
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Encoding::kQueryComponent:
          return true;
        case Encoding::kFragment:
          return false;
        default:
          break;
      }
      break;
    default:
      break;
  }
  if (mode == Encoding::kFragment) {
    switch (c) {
      case '!':
      case '(':
      case ')':
      case '*':
        return false;
      default:
        break;
    }
  }
  return true;
}

// Accepts both letter cases; -1 marks a byte that is no hex digit, which Unescape tests as a
// negative value.
int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string Escape(std::string_view s, Encoding mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The unsigned type matters: a negative char would make c >> 4 a negative index. For "?" (0x3F)
  // the digits are kHex[3] and kHex[15], giving "%3F".
  for (unsigned char c : s) {
    if (!ShouldEscape(c, mode)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && mode == Encoding::kQueryComponent) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

base::Result<std::string> Unescape(std::string_view s, Encoding mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      // Both digits must lie inside s, so a cut-off "%4" at the end yields -1 and fails like "%zz"
      // does.
      int hi = i + 2 < s.size() ? Unhex(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? Unhex(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) return base::Fail("invalid URL escape " + base::Quote(s.substr(i, 3)));
      // Hosts take escapes only for bytes that could not appear literally.
      if (mode == Encoding::kHost && hi < 8 && s.substr(i, 3) != "%25") {
        // A first digit below 8 means an ASCII byte: "%41" is refused in a host, while "%E4" and
        // "%25" pass.
        return base::Fail("invalid URL escape " + base::Quote(s.substr(i, 3)));
      }
      out.push_back(static_cast<char>(hi * 16 + lo));
      // The loop's own ++i adds the third byte of the escape.
      i += 2;
    } else if (c == '+' && mode == Encoding::kQueryComponent) {
      out.push_back(' ');
    } else {
      // Bytes from 0x80 up may stand unescaped in a host; ASCII bytes such as space, "/" or "@"
      // may not.
      if ((mode == Encoding::kHost || mode == Encoding::kZone) && c < 0x80 && ShouldEscape(c, mode)) {
        return base::Fail("invalid character " + base::Quote(s.substr(i, 1)) + " in host name");
      }
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Accepts some bytes that Escape would have escaped, such as "[" in a path. A "%" passes without a
// look at the two bytes after it, so a caller still has to run Unescape, as URL::EscapedPath does.
bool ValidEncoded(std::string_view s, Encoding mode) {
  for (unsigned char c : s) {
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '@':
      case '[':
      case ']':
      case '%':
        break;
      default:
        if (ShouldEscape(c, mode)) return false;
    }
  }
  return true;
}

// The view points into pairs and dies when that entry is changed or removed. A missing key and a
// key with an empty value look the same here; Has tells them apart.
std::string_view QueryValues::Get(std::string_view key) const {
  for (const auto& [k, v] : pairs) {
    if (k == key) return v;
  }
  return {};
}

bool QueryValues::Has(std::string_view key) const {
  for (const auto& [k, v] : pairs) {
    if (k == key) return true;
  }
  return false;
}

QueryValues ParseQuery(std::string_view raw) {
  QueryValues out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view piece = raw.substr(0, amp);
    // Without a further "&" the remainder becomes empty, which ends the loop.
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (piece.empty()) continue;
    // A literal ";" drops the whole piece: "a;b=1&c=2" yields only c. An escaped "%3B" is not
    // affected, as decoding comes later.
    if (piece.find(';') != std::string_view::npos) {
      if (out.first_error.empty()) out.first_error = "invalid semicolon separator in query";
      continue;
    }
    size_t eq = piece.find('=');
    std::string_view key = piece.substr(0, eq);
    // Only the first "=" separates: "a=b=c" gives the value "b=c", and "a" alone gives an empty
    // value.
    std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    auto k = QueryUnescape(key);
    auto v = QueryUnescape(value);
    if (!k || !v) {
      if (out.first_error.empty()) out.first_error = (!k ? k.error() : v.error()).Message();
      continue;
    }
    out.pairs.emplace_back(std::move(*k), std::move(*v));
  }
  return out;
}

}  // namespace quillon::netx
