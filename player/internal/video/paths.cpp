/*
 * Takes extensions from paths, makes paths absolute or relative, and decides whether a file really
 * lies in a folder. RelativePath and IsInside work on text alone and know nothing of links;
 * RealRoot therefore resolves both the folder and the candidate with RealPath before it asks
 * IsInside. The folder is resolved once, in the constructor, so later changes to its links go
 * unnoticed.
 */
#include "player/internal/video/paths.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace quillon::player::video {

std::string_view ExtensionOf(std::string_view path) {
  // Without a slash rfind gives npos, and adding 1 wraps to 0, so the whole path is the element.
  std::string_view base = path.substr(path.rfind('/') + 1);
  size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : base.substr(dot);
}

base::Result<std::string> AbsolutePath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return CleanPath(path);
  std::vector<char> buf(4096);
  while (getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return base::Fail(base::ErrnoError("getwd", errno));
    buf.resize(buf.size() * 2);
  }
  return JoinPath(buf.data(), path);
}

base::Result<std::string> RelativePath(std::string_view base_path, std::string_view target_path) {
  std::string base = CleanPath(base_path);
  std::string targ = CleanPath(target_path);
  auto refuse = [&] {
    return base::Fail("Rel: can't make " + std::string(target_path) + " relative to " + std::string(base_path));
  };
  if (targ == base) return std::string(".");
  if (base == ".") base.clear();
  bool base_rooted = !base.empty() && base[0] == '/';
  bool targ_rooted = !targ.empty() && targ[0] == '/';
  if (base_rooted != targ_rooted) return refuse();

  // Walk the common leading elements.
  size_t bl = base.size(), tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    // Equal paths have returned above, so some element differs and the loop ends.
    if (std::string_view(targ).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0)) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  if (std::string_view(base).substr(b0, bi - b0) == "..") return refuse();
  // Base elements remain, and each needs one "..". From "/a/b/c" to "/a/x" the loop stops with b0
  // = 3 at "b/c", whose one slash makes "../..", then "/x" follows.
  if (b0 != bl) {
    std::string out = "..";
    for (size_t k = b0; k < bl; ++k) {
      if (base[k] == '/') out += "/..";
    }
    if (t0 != tl) {
      out += '/';
      out.append(targ, t0);
    }
    return out;
  }
  return targ.substr(t0);
}

bool IsInside(std::string_view path, std::string_view dir) {
  if (path == dir) return true;
  if (dir == "/") return path.starts_with('/');
  // The slash check keeps "/videos-old" out of "/videos".
  return path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/';
}

base::Result<std::string> RealPath(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return base::Fail(base::ErrnoError("realpath " + path, errno));
  std::string out = real;
  ::free(real);
  return out;
}

RealRoot::RealRoot(const std::string& dir) {
  if (auto real = RealPath(dir)) root_ = std::move(*real);
}

std::optional<std::string> RealRoot::Resolve(const std::string& path) const {
  // An empty root_ means the folder could not be resolved; IsInside would take "" as a prefix of
  // every absolute path.
  if (root_.empty()) return std::nullopt;
  auto real = RealPath(path);
  if (!real || !IsInside(*real, root_)) return std::nullopt;
  return std::move(*real);
}

}  // namespace quillon::player::video
