// Go-style value formatting used in messages: %q quoting and %v numbers.
#pragma once

#include <string>
#include <string_view>

namespace quillon::base {

// Double-quoted with Go's escapes (\" \\ \n \t \r, \xNN for other control
// bytes and invalid UTF-8, \u for non-printable runes).
std::string Quote(std::string_view s);

// A float64 in Go's %v form: shortest round-trip digits, exponent form when
// the decimal exponent is below -4 or at least 6: 1, 0.5, 123456, 1e+06,
// 1.5e-05, +Inf, NaN.
std::string FormatFloat(double v);

}  // namespace quillon::base

#include <cstdint>
#include <initializer_list>
#include <type_traits>

#include "common/base/error.h"

namespace quillon::base {

// One argument of Sprintf: text, integer, float, bool or error.
class FormatArg {
 public:
  enum class Kind { kText, kInt, kUint, kFloat, kBool, kError };

  FormatArg(std::string_view s) : kind_(Kind::kText), text_(s) {}
  FormatArg(const std::string& s) : kind_(Kind::kText), text_(s) {}
  FormatArg(const char* s) : kind_(Kind::kText), text_(s ? s : "") {}
  FormatArg(bool b) : kind_(Kind::kBool), int_(b) {}
  FormatArg(double d) : kind_(Kind::kFloat), float_(d) {}
  FormatArg(float d) : kind_(Kind::kFloat), float_(d) {}
  FormatArg(const Error& e) : kind_(Kind::kError), text_(e.Message()) {}
  template <class I,
            std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_signed_v<I>, int> = 0>
  FormatArg(I i) : kind_(Kind::kInt), int_(i) {}
  template <class I,
            std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_unsigned_v<I>, int> = 0>
  FormatArg(I i) : kind_(Kind::kUint), uint_(i) {}

  Kind kind() const { return kind_; }
  std::string_view text() const { return text_; }
  int64_t int_value() const { return int_; }
  uint64_t uint_value() const { return uint_; }
  double float_value() const { return float_; }

 private:
  Kind kind_;
  std::string_view text_;
  int64_t int_ = 0;
  uint64_t uint_ = 0;
  double float_ = 0;
};

// Go-style formatting: %s and %v (plain form; errors print their message),
// %q (quoted), %d, %w (a cause's message), %t, %x, %f/%.Nf, %%. A missing
// argument prints %!v(MISSING).
std::string SprintfArgs(std::string_view format, std::initializer_list<FormatArg> args);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  return SprintfArgs(format, {FormatArg(args)...});
}

}  // namespace quillon::base
