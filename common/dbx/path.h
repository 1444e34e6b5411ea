// Where the database file lies, and directory creation with explicit modes.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "common/base/error.h"

namespace quillon::dbx {

// The name of the database file inside a database directory.
inline constexpr std::string_view kDefaultFileName = "data.db";

// True when the last element of path contains a dot, so path names the
// database file itself; otherwise path is a directory holding "data.db".
// A trailing slash, "." and "..", and a path that is an existing directory
// (such as "com.example.app") always mean a directory: none of them can be
// the database file.
bool NamesFile(std::string_view path);

// The database file for path by the rule above: path itself, or path
// joined with "data.db".
std::string ResolveFile(std::string_view path);

// The directory part of a file path ("." when there is none).
std::string ParentDir(std::string_view file);

// Creates dir and its missing ancestors with mode (subject to the umask).
// Directories that already exist are left as they are; an element that
// exists but is not a directory is an error.
base::Status MakeDirs(const std::string& dir, mode_t mode);

}  // namespace quillon::dbx
