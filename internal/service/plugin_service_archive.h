// Plugin packages as ZIP archives: the entries checked from the central
// directory, the package description found, and the files extracted flat
// into one directory.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/base/error.h"

struct zip_source;

namespace quillon::service {

// Total bytes an archive may inflate to; a larger one is refused.
inline constexpr uint64_t kMaxPluginArchiveExtractedBytes = uint64_t{1} << 30;
// The package description is kept in the database and sent with every
// plugin list; a larger one is refused.
inline constexpr uint64_t kMaxPluginConfigBytes = uint64_t{1} << 20;
// Entries an archive may hold (each costs memory to check).
inline constexpr int64_t kMaxPluginArchiveEntries = 10000;

// A file without a name in dir: it is unlinked as soon as it is made, so no
// path (a failure, a cut-off upload, a crash) leaves it behind. Archives on
// their way in are kept in one instead of in memory; closed with the object.
class AnonymousFile {
 public:
  // Creates dir when it is missing.
  static base::Result<AnonymousFile> Create(const std::string& dir);
  AnonymousFile(AnonymousFile&& other) noexcept;
  AnonymousFile& operator=(AnonymousFile&& other) noexcept;
  ~AnonymousFile();

  int fd() const { return fd_; }
  // Appends all of data.
  base::Status Write(std::string_view data);

 private:
  explicit AnonymousFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

class PluginArchive {
 public:
  // Opens the archive held in bytes, which must outlive the result, and
  // checks every entry before anything is stored: at most
  // kMaxPluginArchiveEntries entries, no symbolic links, no file whose base
  // name is empty, "." or "..", no two files with the same base name (they
  // would land on one file), a config.json of at most kMaxPluginConfigBytes,
  // and at most max_extracted bytes in all as the central directory
  // declares them.
  static base::Result<PluginArchive> Open(std::string_view bytes,
                                          uint64_t max_extracted = kMaxPluginArchiveExtractedBytes);
  // The same for the archive in the file open at fd (read from its start;
  // the descriptor stays the caller's).
  static base::Result<PluginArchive> OpenFile(int fd, uint64_t max_extracted = kMaxPluginArchiveExtractedBytes);
  PluginArchive(PluginArchive&&) noexcept;
  PluginArchive& operator=(PluginArchive&&) noexcept;
  ~PluginArchive();

  // The text of the first file entry, in archive order, whose base name is
  // "config.json"; none when there is no such entry.
  const std::optional<std::string>& ConfigText() const { return config_; }

  // Writes every file entry into dir under its base name, created or
  // truncated with the entry's permission bits (0644 when the archive
  // records none). An entry that inflates beyond its declared size, or a
  // total beyond the limit, fails.
  base::Status ExtractTo(const std::string& dir) const;

 private:
  struct Impl;
  explicit PluginArchive(std::unique_ptr<Impl> impl);
  // Takes src over, also when it fails.
  static base::Result<PluginArchive> OpenSource(zip_source* src, uint64_t max_extracted);
  std::unique_ptr<Impl> impl_;
  std::optional<std::string> config_;
};

}  // namespace quillon::service
