// Path helpers with the semantics the listing and stream rules rely on:
// cleaning, joining and relative paths without touching the disk, and the
// real-path rule that keeps links from leading out of the video folder.
#pragma once

#include <optional>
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

// True when path is dir itself or lies inside it (both absolute and clean).
bool IsInside(std::string_view path, std::string_view dir);
// The path with every link resolved; an error for a missing file or a
// link loop.
base::Result<std::string> RealPath(const std::string& path);

// The video folder's real path, and whether a path, with its links
// resolved, stays inside it. A link that leads out of the folder, dangles
// or loops does not.
class RealRoot {
 public:
  explicit RealRoot(const std::string& dir);
  bool ok() const { return !root_.empty(); }
  const std::string& path() const { return root_; }
  // The real path of path when it lies inside the folder.
  std::optional<std::string> Resolve(const std::string& path) const;

 private:
  std::string root_;
};

}  // namespace quillon::player::video
