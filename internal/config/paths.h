// Lexical path handling for slash-separated paths.
#pragma once

#include <string>
#include <string_view>

namespace quillon::config {

// The shortest equivalent path: repeated and trailing slashes, "." elements
// and resolvable ".." elements removed; "" becomes ".".
std::string CleanPath(std::string_view path);
// a and b joined by a slash and cleaned; an empty element is left out.
std::string JoinPath(std::string_view a, std::string_view b);
// All but the last element, cleaned: "/a/b" → "/a", "b" → ".", "/a" → "/".
std::string ParentDir(std::string_view path);

}  // namespace quillon::config
