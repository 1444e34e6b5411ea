// Lexical path helpers with the semantics the listing and stream rules rely
// on: cleaning, joining and relative paths, all without touching the disk.
#pragma once

#include <string>
#include <string_view>

#include "common/base/error.h"
#include "common/base/path.h"

namespace quillon::player::video {

using base::CleanPath;
using base::JoinPath;
// The extension of the last path element, from its last "." ("" without one).
std::string_view ExtensionOf(std::string_view path);
// path made absolute against the working directory, then cleaned.
base::Result<std::string> AbsolutePath(std::string_view path);
// A path that, joined to base, names target (both cleaned first); an error
// when one is absolute and the other is not, or base has ".." left over.
base::Result<std::string> RelativePath(std::string_view base, std::string_view target);

}  // namespace quillon::player::video
