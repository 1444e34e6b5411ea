// Cleaning of console text: terminal control sequences and backspaces.
#pragma once

#include <string>
#include <string_view>

namespace quillon::parser {

// Removes every control sequence ESC "[" parameter-bytes intermediate-bytes
// final-byte (the pattern \x1b\[[0-?]*[ -/]*[@-~]); other escapes stay.
std::string StripANSI(std::string_view s);
// Removes every backspace; the character before it stays. Invalid UTF-8
// bytes become U+FFFD on the way.
std::string StripBackspaces(std::string_view s);

// The same without copying when there is nothing to remove: the result is s
// itself, or a view of buf holding the cleaned text.
std::string_view StripANSI(std::string_view s, std::string& buf);
std::string_view StripBackspaces(std::string_view s, std::string& buf);

}  // namespace quillon::parser
