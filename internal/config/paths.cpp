/*
 * Cuts a path at its last slash and cleans what is left.
 */
#include "internal/config/paths.h"

namespace quillon::config {

std::string ParentDir(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash stays in the cut, so "/server" gives "/" and not "", which cleans to ".".
  return CleanPath(path.substr(0, slash + 1));
}

}  // namespace quillon::config
