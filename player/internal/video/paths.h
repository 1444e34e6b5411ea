// Lexical path helpers with the semantics the listing and stream rules rely
// on: cleaning, joining and relative paths, all without touching the disk.
#pragma once

#include <string>
#include <string_view>

#include "common/base/error.h"

namespace quillon::player::video {

// The shortest equivalent path: repeated slashes collapsed, "." removed,
// "x/.." removed, ".." at the root dropped; "" becomes ".".
std::string CleanPath(std::string_view path);
// The cleaned join of two paths (an empty element is left out).
std::string JoinPath(std::string_view a, std::string_view b);
// The extension of the last path element, from its last "." ("" without one).
std::string_view ExtensionOf(std::string_view path);
// path made absolute against the working directory, then cleaned.
base::Result<std::string> AbsolutePath(std::string_view path);
// A path that, joined to base, names target (both cleaned first); an error
// when one is absolute and the other is not, or base has ".." left over.
base::Result<std::string> RelativePath(std::string_view base, std::string_view target);

}  // namespace quillon::player::video
