/*
 * Turns text into a double in stages, each relying on the one before: the sign and the special
 * words are dealt with first, then underscores are checked and removed, then the grammar is
 * checked, and only then does std::from_chars convert. The grammar check stands apart because
 * from_chars by itself would take forms such as "nan(1)" or a hexadecimal number without an
 * exponent.
 */
#include "internal/pkg/downloader/parser/parse_float.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "common/base/strings.h"

namespace quillon::parser {
namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }
bool IsDigit(char c, bool hex) { return (c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f'); }

// Underscores may only stand between two digits (a base prefix counting as
// a digit).
bool UnderscoresOK(std::string_view s) {
  // The kind of the last character: '^' none yet, '0' a digit or base prefix, '_' an underscore,
  // '!' anything else. "1__0" fails at the second underscore, "1_.5" at the point.
  char saw = '^';
  size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    if (IsDigit(s[i], hex)) {
      saw = '0';
    } else if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
    } else {
      if (saw == '_') return false;
      saw = '!';
    }
  }
  return saw != '_';
}

// True when s (no sign, no underscores) is digits with an optional point and
// an exponent ("e" for decimal, required "p" for hexadecimal after "0x").
bool WellFormed(std::string_view s, bool hex) {
  size_t i = hex ? 2 : 0;
  bool digits = false, point = false;
  for (; i < s.size(); ++i) {
    if (IsDigit(s[i], hex)) {
      digits = true;
    } else if (s[i] == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (!digits) return false;
  const char exp_char = hex ? 'p' : 'e';
  // A hexadecimal number may not end before its exponent, so "0x1" fails while "5." passes.
  if (i == s.size()) return !hex;
  if (Lower(s[i]) != exp_char) return false;
  ++i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i == s.size()) return false;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

}  // namespace

std::optional<double> ParseFloat(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool negative = false;
  std::string_view body = s;
  if (body[0] == '+' || body[0] == '-') {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (base::EqualFold(body, "inf") || base::EqualFold(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  // Compared with the sign still on, so "+nan" does not match here and fails the grammar check
  // below.
  if (base::EqualFold(s, "nan")) return std::numeric_limits<double>::quiet_NaN();

  std::string clean;
  if (body.find('_') != std::string_view::npos) {
    if (!UnderscoresOK(body)) return std::nullopt;
    for (char c : body) {
      if (c != '_') clean += c;
    }
    // body now views clean, which must therefore live until the conversion is done.
    body = clean;
  }
  bool hex = body.size() >= 2 && body[0] == '0' && Lower(body[1]) == 'x';
  if (!WellFormed(body, hex)) return std::nullopt;

  // from_chars expects hexadecimal digits without the "0x" prefix.
  std::string_view digits = hex ? body.substr(2) : body;
  double value = 0;
  auto fmt = hex ? std::chars_format::hex : std::chars_format::general;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, fmt);
  if (end != digits.data() + digits.size()) return std::nullopt;
  // from_chars reports overflow and underflow alike and leaves value unmodified, so strtod tells
  // them apart: "1e400" gives infinity, "1e-400" zero. It reads body rather than digits because it
  // needs the prefix to see a hexadecimal number.
  if (ec == std::errc::result_out_of_range) {
    // Overflow fails; underflow reads as the nearest small value.
    std::string text(body);
    value = std::strtod(text.c_str(), nullptr);
    if (std::isinf(value)) return std::nullopt;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

}  // namespace quillon::parser
