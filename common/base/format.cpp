/*
 * Turns values into message text without using the locale or streams. SprintfArgs walks the format
 * once and hands each argument to Plain or to a verb's own code; Plain in turn sends floats to
 * FormatFloat, and %q passes Plain's result through Quote. Quote reads its input rune by rune
 * through DecodeRune, falling back to single bytes where the text is not valid UTF-8. Mismatches
 * between format and arguments are written into the output instead of being reported as errors.
 */
#include "common/base/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>

namespace quillon::base {
namespace {

// Decodes one UTF-8 rune at s[i]; returns its length, or 0 when invalid.
size_t DecodeRune(std::string_view s, size_t i, char32_t& rune) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The lead byte's high bits give the length. A stray continuation byte (10xxxxxx) or a byte from
  // 0xF8 up fits no pattern and gives 0.
  size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  if (len == 1) {
    rune = c;
    return 1;
  }
  // Keeps the lead byte's payload, then adds six bits per continuation byte. E4 B8 AD starts as 4,
  // becomes 0x138 and ends as U+4E2D.
  char32_t r = c & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    r = (r << 6) | (cc & 0x3F);
  }
  // Indexed by length: the smallest rune that needs that many bytes. This refuses overlong forms
  // such as C0 80, which would otherwise decode to 0; surrogates are refused too.
  static const char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (r < kMin[len] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  rune = r;
  return len;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  char buf[16];
  for (size_t i = 0; i < s.size();) {
    char32_t rune = 0;
    size_t len = DecodeRune(s, i, rune);
    if (len == 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
      // Only one byte is skipped, so a valid rune right after a bad byte is still decoded.
      ++i;
      continue;
    }
    switch (rune) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (rune < 0x20 || rune == 0x7F) {
          std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(rune));
          out += buf;
        } else if ((rune >= 0x80 && rune < 0xA0) || rune == 0xFEFF) {
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(rune));
          out += buf;
        } else {
          out.append(s.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Zero is taken out early to keep its sign, and the code below can count on a nonzero first
  // digit.
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  // Shortest round-trip digits in scientific form: d.ddde±X.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  size_t e_pos = sci.find('e');
  std::string mantissa = sci.substr(0, e_pos);
  int exp = std::stoi(sci.substr(e_pos + 1));
  bool negative = mantissa[0] == '-';
  if (negative) mantissa.erase(0, 1);
  std::string digits;
  // Dropping the point leaves bare digits: 1234567 arrives as 1.234567e+06 and becomes "1234567"
  // with exponent 6.
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  std::string out = negative ? "-" : "";
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    char ebuf[16];
    // The exponent gets a sign and at least two digits, as in 1e-05 and 1e+21.
    std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    out += ebuf;
    return out;
  }
  if (exp < 0) {
    out += "0.";
    // 0.5 has exponent -1 and needs no zeros after the point; 0.0001 has exponent -4 and gets
    // three before its 1.
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
    return out;
  }
  size_t int_len = static_cast<size_t>(exp) + 1;
  // 100 has the single digit "1" and int_len 3, so two zeros are added; 2.25 has int_len 1 and is
  // split after the 2.
  if (digits.size() <= int_len) {
    out += digits;
    out.append(int_len - digits.size(), '0');
  } else {
    out += digits.substr(0, int_len);
    out += '.';
    out += digits.substr(int_len);
  }
  return out;
}

}  // namespace quillon::base

namespace quillon::base {
namespace {

// The kind decides which field is read: errors share the text field, and a bool sits in the
// integer field.
std::string Plain(const FormatArg& a) {
  switch (a.kind()) {
    case FormatArg::Kind::kText:
    case FormatArg::Kind::kError:
      return std::string(a.text());
    case FormatArg::Kind::kInt:
      return std::to_string(a.int_value());
    case FormatArg::Kind::kUint:
      return std::to_string(a.uint_value());
    case FormatArg::Kind::kFloat:
      return FormatFloat(a.float_value());
    case FormatArg::Kind::kBool:
      return a.int_value() ? "true" : "false";
  }
  return {};
}

}  // namespace

std::string SprintfArgs(std::string_view format, std::initializer_list<FormatArg> args) {
  std::string out;
  auto next = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    // A '%' that ends the format has no verb and is copied as it is.
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    ++i;
    if (format[i] == '%') {
      out += '%';
      continue;
    }
    int precision = -1;
    if (format[i] == '.') {
      precision = 0;
      ++i;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9')
        precision = precision * 10 + (format[i++] - '0');
      // A format that ends inside a precision, such as "%.2", stops here without taking an
      // argument; one left over is then listed as EXTRA.
      if (i == format.size()) break;
    }
    char verb = format[i];
    // Takes nothing and goes on, so the rest of the format is still printed.
    if (next == args.end()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FormatArg& a = *next++;
    switch (verb) {
      case 'q':
        out += Quote(Plain(a));
        break;
      case 'x': {
        char buf[32];
        if (a.kind() == FormatArg::Kind::kText) {
          for (unsigned char ch : a.text()) {
            std::snprintf(buf, sizeof buf, "%02x", ch);
            out += buf;
          }
        } else {
          // A negative integer prints as its 64-bit two's complement: -1 gives sixteen f's.
          std::snprintf(
              buf, sizeof buf, "%llx",
              static_cast<unsigned long long>(a.kind() == FormatArg::Kind::kUint ? a.uint_value() : a.int_value()));
          out += buf;
        }
        break;
      }
      case 'f': {
        char buf[64];
        double v = a.kind() == FormatArg::Kind::kFloat  ? a.float_value()
                   : a.kind() == FormatArg::Kind::kUint ? static_cast<double>(a.uint_value())
                                                        : static_cast<double>(a.int_value());
        std::snprintf(buf, sizeof buf, "%.*f", precision < 0 ? 6 : precision, v);
        out += buf;
        break;
      }
      default:
        out += Plain(a);
        break;  // s, v, d, w, t
    }
  }
  // Arguments without a verb are appended, so a value is not lost from the message.
  for (; next != args.end(); ++next) {
    out += "%!(EXTRA ";
    out += Plain(*next);
    out += ")";
  }
  return out;
}

}  // namespace quillon::base
