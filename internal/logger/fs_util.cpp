/*
 * Creates directory chains, writes and reads whole buffers through raw descriptors, and cuts the
 * directory off a path. MkdirAll recurses upwards, using DirName to find each parent. Failures
 * come back as a Status or Result built from the errno of the failing call.
 */
#include "internal/logger/fs_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quillon::logger {

base::Status MkdirAll(const std::string& dir, mode_t mode) {
  if (dir.empty()) return base::Ok();
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Ok();
    return base::Fail(base::ErrnoError("mkdir " + dir, ENOTDIR));
  }
  // Without this, "a/b/" would have "a/b" as its DirName, the same directory again instead of its
  // parent "a".
  std::string trimmed = dir;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  std::string parent = DirName(trimmed);
  // The recursion ends at "" for a relative name and at "/", which is its own DirName.
  if (!parent.empty() && parent != trimmed) {
    if (auto st = MkdirAll(parent, mode); !st) return st;
  }
  if (mkdir(trimmed.c_str(), mode) != 0) {
    // The stat below may overwrite errno.
    int err = errno;
    // Another thread or process may have made it meanwhile.
    if (err == EEXIST && stat(trimmed.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return base::Ok();
    return base::Fail(base::ErrnoError("mkdir " + dir, err));
  }
  return base::Ok();
}

base::Status WriteAll(int fd, std::string_view data, const std::string& name, uint64_t* written) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("write " + name, errno));
    }
    // Counted per chunk, so the total stays right when a later chunk fails.
    if (written) *written += static_cast<uint64_t>(n);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::Ok();
}

base::Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::ErrnoError("open " + path, errno));
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return base::Fail(base::ErrnoError("read " + path, err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

std::string DirName(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace quillon::logger
