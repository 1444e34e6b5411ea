// Lexical path handling for slash-separated paths.
#pragma once

#include <string>
#include <string_view>

#include "common/base/path.h"

namespace quillon::config {

using base::CleanPath;
using base::JoinPath;
// All but the last element, cleaned: "/a/b" → "/a", "b" → ".", "/a" → "/".
std::string ParentDir(std::string_view path);

}  // namespace quillon::config
