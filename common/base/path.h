// Lexical handling of slash-separated paths, without touching the disk.
#pragma once

#include <string>
#include <string_view>

namespace quillon::base {

// The shortest equivalent path: repeated and trailing slashes, "." elements
// and resolvable ".." elements removed, ".." at the root dropped; "" becomes ".".
std::string CleanPath(std::string_view path);
// a and b joined by a slash and cleaned; an empty element is left out.
std::string JoinPath(std::string_view a, std::string_view b);

}  // namespace quillon::base
