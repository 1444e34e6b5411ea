/*
 * Fills a uniquely named sibling of the target and renames it over the path, so whoever opens the
 * path finds the old content or the new. The order matters: mode, data, sync and close all come
 * before the rename, and the folder is synced last.
 */
#include "common/base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace quillon::base {

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  std::string tmp = path;
  tmp.append(".tmp-XXXXXX");
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  auto describe = [&](std::string_view what) {
    std::string text(what);
    text.append(" ").append(path);
    return text;
  };
  if (fd < 0) return Fail(ErrnoError(describe("create temporary file for"), errno));
  // err is passed by value because close and unlink may overwrite errno before the message is
  // built.
  auto fail = [&](std::string_view what, int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(ErrnoError(describe(what), err));
  };
  if (::fchmod(fd, mode) != 0) return fail("chmod", errno);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    // write may accept fewer bytes than asked, so the loop resumes at the first unwritten one.
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("sync", errno);
  int closed = ::close(fd);
  // Marks the descriptor as closed, so that fail only unlinks from here on.
  fd = -1;
  if (closed != 0) return fail("write", errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename to", errno);
  // The rename reaches the disk with the folder's entry.
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return Ok();
}

}  // namespace quillon::base
