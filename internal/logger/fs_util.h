// File-system steps the log writers and the configuration share.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/base/error.h"

namespace quillon::logger {

// Creates dir and its missing ancestors with the given permissions (before
// the umask); an existing directory is no error. Errors read
// "mkdir <path>: <reason>".
base::Status MkdirAll(const std::string& dir, mode_t mode);

// Writes all of data to fd, retrying short writes; errors read
// "write <name>: <reason>". Adds the bytes written to *written when given.
base::Status WriteAll(int fd, std::string_view data, const std::string& name, uint64_t* written = nullptr);

// The whole file; errors read "open <path>: <reason>" (not-found wraps
// base::ErrNotExist) or "read <path>: <reason>".
base::Result<std::string> ReadFile(const std::string& path);

// The directory part of a path ("" for a bare name, "/" for "/x").
std::string DirName(const std::string& path);

}  // namespace quillon::logger
