/*
 * Works out which file a database path stands for and makes directories. ResolveFile relies on
 * NamesFile, which looks at the filesystem, so one path can resolve differently once a directory
 * exists there. MakeDirs walks down a path and leaves each mkdir to MakeOneDir.
 */
#include "common/dbx/path.h"

#include <cerrno>
#include <sys/stat.h>

namespace quillon::dbx {

namespace {

std::string_view LastElement(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

base::Status MakeOneDir(const std::string& dir, mode_t mode) {
  if (::mkdir(dir.c_str(), mode) == 0) return base::Ok();
  // Saved at once, because the stat below may overwrite errno.
  const int err = errno;
  struct stat st {};
  // An existing directory counts as success, even one that another process made a moment ago.
  if (err == EEXIST && ::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Ok();
    return base::Fail(base::ErrnoError("mkdir " + dir, ENOTDIR));
  }
  return base::Fail(base::ErrnoError("mkdir " + dir, err));
}

}  // namespace

bool NamesFile(std::string_view path) {
  const std::string_view last = LastElement(path);
  // A trailing slash leaves an empty last element, which has no dot and so means a directory.
  if (last.find('.') == std::string_view::npos || last == "." || last == "..") return false;
  struct stat st {};
  return !(::stat(std::string(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode));
}

std::string ResolveFile(std::string_view path) {
  if (NamesFile(path)) return std::string(path);
  if (path.empty()) return std::string(kDefaultFileName);
  std::string file(path);
  if (file.back() != '/') file += '/';
  file += kDefaultFileName;
  return file;
}

std::string ParentDir(std::string_view file) {
  const size_t slash = file.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(file.substr(0, slash));
}

base::Status MakeDirs(const std::string& dir, mode_t mode) {
  if (dir.empty() || dir == "." || dir == "/") return base::Ok();
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Ok();
    return base::Fail(base::ErrnoError("mkdir " + dir, ENOTDIR));
  }
  // Create each missing ancestor in turn, from the top down.
  for (size_t pos = dir.find('/', 1); pos != std::string::npos; pos = dir.find('/', pos + 1)) {
    // In "a//b" the second slash follows "a/", whose directory was made at the first.
    if (dir[pos - 1] == '/') continue;
    if (auto st_ok = MakeOneDir(dir.substr(0, pos), mode); !st_ok) return st_ok;
  }
  // With a trailing slash, the loop has already made the last directory.
  if (dir.back() == '/') return base::Ok();
  return MakeOneDir(dir, mode);
}

}  // namespace quillon::dbx
