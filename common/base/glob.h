// Matching file names with glob(3) patterns, and the one escaping rule that
// makes a piece of a pattern literal.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillon::base {

// text with glob(3)'s special characters ('*', '?', '[' and '\\') escaped by
// a '\\', so that it matches only itself. ']' needs no escape: outside a
// bracket expression it is an ordinary character.
std::string GlobEscape(std::string_view text);

// The paths pattern matches (glob(3) rules: a leading '.' of a name is
// matched only by a '.'), in name order; none when nothing matches or the
// folder cannot be read.
std::vector<std::string> Glob(const std::string& pattern);

}  // namespace quillon::base
