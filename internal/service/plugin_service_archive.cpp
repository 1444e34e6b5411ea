#include "internal/service/plugin_service_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <set>
#include <utility>
#include <vector>

#include "common/base/format.h"
#include "common/base/strings.h"
#include "internal/logger/fs_util.h"

namespace quillon::service {
namespace {

struct Entry {
  zip_uint64_t index;
  std::string name;  // as recorded
  std::string base;  // after the last '/'
  uint64_t size;
  mode_t mode;
};

std::string ZipErrorText(zip_error_t* err) { return base::ToLower(zip_error_strerror(err)); }

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct FileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

}  // namespace

struct PluginArchive::Impl {
  std::unique_ptr<zip_t, ZipCloser> zip;
  std::vector<Entry> files;
  uint64_t max_extracted = 0;

  // Inflates one entry piece by piece into sink, refusing more bytes than
  // it declared.
  template <class Sink>
  base::Status Inflate(const Entry& e, Sink sink) const {
    std::unique_ptr<zip_file_t, FileCloser> f(zip_fopen_index(zip.get(), e.index, 0));
    if (!f) {
      return base::Fail(base::Sprintf("open archive entry %q: %s", e.name, ZipErrorText(zip_get_error(zip.get()))));
    }
    char buf[64 * 1024];
    uint64_t total = 0;
    for (;;) {
      zip_int64_t n = zip_fread(f.get(), buf, sizeof buf);
      if (n < 0) {
        return base::Fail(
            base::Sprintf("read archive entry %q: %s", e.name, ZipErrorText(zip_file_get_error(f.get()))));
      }
      if (n == 0) break;
      total += static_cast<uint64_t>(n);
      if (total > e.size)
        return base::Fail(base::Sprintf("archive entry %q inflates beyond its declared size", e.name));
      if (auto st = sink(std::string_view(buf, static_cast<size_t>(n))); !st) return st;
    }
    return base::Ok();
  }
};

base::Result<AnonymousFile> AnonymousFile::Create(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::string path = dir + "/.incoming-XXXXXX";
  int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return base::Fail(base::ErrnoError("create temporary file in " + dir, errno));
  ::unlink(path.c_str());
  return AnonymousFile(fd);
}

AnonymousFile::AnonymousFile(AnonymousFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

AnonymousFile& AnonymousFile::operator=(AnonymousFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

AnonymousFile::~AnonymousFile() {
  if (fd_ >= 0) ::close(fd_);
}

base::Status AnonymousFile::Write(std::string_view data) { return logger::WriteAll(fd_, data, "temporary file"); }

PluginArchive::PluginArchive(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PluginArchive::PluginArchive(PluginArchive&&) noexcept = default;
PluginArchive& PluginArchive::operator=(PluginArchive&&) noexcept = default;
PluginArchive::~PluginArchive() = default;

base::Result<PluginArchive> PluginArchive::Open(std::string_view bytes, uint64_t max_extracted) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  if (!src) {
    std::string text = ZipErrorText(&err);
    zip_error_fini(&err);
    return base::Fail("open plugin archive: " + text);
  }
  zip_error_fini(&err);
  return OpenSource(src, max_extracted);
}

base::Result<PluginArchive> PluginArchive::OpenFile(int fd, uint64_t max_extracted) {
  // The archive reads through its own descriptor, closed with it.
  int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return base::Fail(base::ErrnoError("open plugin archive", errno));
  FILE* fp = ::fdopen(own, "rb");
  if (!fp) {
    int e = errno;
    ::close(own);
    return base::Fail(base::ErrnoError("open plugin archive", e));
  }
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_filep_create(fp, 0, -1, &err);
  if (!src) {
    std::fclose(fp);
    std::string text = ZipErrorText(&err);
    zip_error_fini(&err);
    return base::Fail("open plugin archive: " + text);
  }
  zip_error_fini(&err);
  return OpenSource(src, max_extracted);
}

base::Result<PluginArchive> PluginArchive::OpenSource(zip_source* src, uint64_t max_extracted) {
  zip_error_t err;
  zip_error_init(&err);
  zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (!z) {
    zip_source_free(src);
    std::string text = ZipErrorText(&err);
    zip_error_fini(&err);
    return base::Fail("open plugin archive: " + text);
  }
  zip_error_fini(&err);

  auto impl = std::make_unique<Impl>();
  impl->zip.reset(z);
  impl->max_extracted = max_extracted;
  uint64_t declared = 0;
  zip_int64_t count = zip_get_num_entries(z, 0);
  if (count > kMaxPluginArchiveEntries) {
    return base::Fail(base::Sprintf("plugin archive holds %d entries, more than %d", count, kMaxPluginArchiveEntries));
  }
  std::set<std::string> names;
  for (zip_int64_t i = 0; i < count; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(z, index, 0, &st) != 0) {
      return base::Fail("read plugin archive: " + ZipErrorText(zip_get_error(z)));
    }
    std::string name = st.name ? st.name : "";
    if (name.ends_with('/')) continue;  // folders are not recreated

    zip_uint8_t opsys = ZIP_OPSYS_DEFAULT;
    zip_uint32_t attributes = 0;
    zip_file_get_external_attributes(z, index, 0, &opsys, &attributes);
    mode_t unix_mode = opsys == ZIP_OPSYS_UNIX ? static_cast<mode_t>(attributes >> 16) : 0;
    if (S_ISLNK(unix_mode)) return base::Fail(base::Sprintf("plugin archive entry %q is a symbolic link", name));
    if ((unix_mode & S_IFMT) != 0 && S_ISDIR(unix_mode)) continue;

    size_t slash = name.rfind('/');
    std::string base_name = slash == std::string::npos ? name : name.substr(slash + 1);
    if (base_name.empty() || base_name == "." || base_name == "..") {
      return base::Fail(base::Sprintf("plugin archive entry %q has no usable file name", name));
    }
    if (!names.insert(base_name).second) {
      return base::Fail(base::Sprintf("plugin archive holds two files named %q", base_name));
    }
    uint64_t size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    if (base_name == "config.json" && size > kMaxPluginConfigBytes) {
      return base::Fail(base::Sprintf("plugin config.json is larger than %d bytes", kMaxPluginConfigBytes));
    }
    if (size > max_extracted || declared + size > max_extracted) {
      return base::Fail(base::Sprintf("plugin archive expands beyond %d bytes", max_extracted));
    }
    declared += size;
    mode_t perm = unix_mode & 0777;
    impl->files.push_back(Entry{index, std::move(name), std::move(base_name), size, perm ? perm : mode_t{0644}});
  }

  PluginArchive archive(std::move(impl));
  for (const Entry& e : archive.impl_->files) {
    if (e.base != "config.json") continue;
    std::string text;
    // Inflate refuses bytes beyond the declared size, which was bounded
    // above; the check here keeps that true whatever the entry claims.
    auto st = archive.impl_->Inflate(e, [&](std::string_view piece) -> base::Status {
      if (text.size() + piece.size() > kMaxPluginConfigBytes) {
        return base::Fail(base::Sprintf("plugin config.json is larger than %d bytes", kMaxPluginConfigBytes));
      }
      text.append(piece);
      return base::Ok();
    });
    if (!st) return base::Fail(st.error());
    archive.config_ = std::move(text);
    break;
  }
  return archive;
}

base::Status PluginArchive::ExtractTo(const std::string& dir) const {
  uint64_t total = 0;
  for (const Entry& e : impl_->files) {
    std::string path = dir + "/" + e.base;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, e.mode);
    if (fd < 0) return base::Fail(base::ErrnoError("open " + path, errno));
    auto st = impl_->Inflate(e, [&](std::string_view piece) -> base::Status {
      total += piece.size();
      if (total > impl_->max_extracted) {
        return base::Fail(base::Sprintf("plugin archive expands beyond %d bytes", impl_->max_extracted));
      }
      while (!piece.empty()) {
        ssize_t n = ::write(fd, piece.data(), piece.size());
        if (n < 0) {
          if (errno == EINTR) continue;
          return base::Fail(base::ErrnoError("write " + path, errno));
        }
        piece.remove_prefix(static_cast<size_t>(n));
      }
      return base::Ok();
    });
    if (::close(fd) != 0 && st) st = base::Fail(base::ErrnoError("close " + path, errno));
    if (!st) return st;
  }
  return base::Ok();
}

}  // namespace quillon::service
