// Reading a decimal number the way the plugins' percentages are written:
// an optional sign, digits with an optional fraction and exponent, digit
// separators "_" between digits, hexadecimal with a "p" exponent, "inf",
// "infinity" and "nan" in any letter case. The whole text must be the number.
#pragma once

#include <optional>
#include <string_view>

namespace quillon::parser {

// Nothing when the text is not a number or overflows a double; a value too
// small to represent reads as zero.
std::optional<double> ParseFloat(std::string_view s);

}  // namespace quillon::parser
