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
